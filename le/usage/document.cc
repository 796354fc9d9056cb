/*
 * Builds the usage document as one JSON string by appending to a single std::string through
 * Object, which writes the comma before every member but the first and quotes each key with
 * appendJsonString. document() opens the top object, then the library, device and counters objects
 * in turn. All of them share one buffer, so each nested Object must be closed before its parent
 * writes another member; only that order of calls keeps the braces balanced. Counter cells are
 * read one by one with relaxed loads, so the counters section is not one snapshot.
 */
#include "le/usage/document.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}
#include <hwy/highway.h>
#include <onnxruntime_c_api.h>

#include <cstdint>
#include <string>
#include <thread>

#include "le/le.h"
#include "le/pool/pool.h"
#include "le/simd/simd.h"
#include "le/usage/counters.h"

namespace le::usage {
namespace {

// Length of the well-formed UTF-8 sequence that starts at s[i]; 0 when none
// does (a stray continuation byte, an overlong form, a surrogate, a value
// beyond U+10FFFF, or a sequence cut short).
size_t utf8Length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  // Narrowed second-byte ranges reject the forms the header comment lists: E0 needs A0..BF (no
  // overlong), ED needs 80..9F (ED A0 80 would be surrogate U+D800), F0 needs 90..BF, F4 needs
  // 80..8F (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length check comes first so at() never reads past the end: a trailing "\xE2\x82" has 2
  // bytes left for n = 3 and yields 0.
  if (s.size() - i < n || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

// The members of one JSON object, written in the order they are given.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  void text(const char* key, std::string_view v) {
    name(key);
    appendJsonString(out_, v);
  }
  void number(const char* key, uint64_t v) {
    name(key);
    out_ += std::to_string(v);
  }
  Object object(const char* key) {
    name(key);
    // The nested object writes into the same buffer right after this key and opens its own brace;
    // close it before adding another member here.
    return Object(out_);
  }
  void close() { out_ += '}'; }

 private:
  void name(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    appendJsonString(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

std::string dotted(unsigned major, unsigned minor, unsigned micro) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

// A libav* version word as the library reports it at run time.
std::string avVersion(unsigned v) { return dotted(AV_VERSION_MAJOR(v), AV_VERSION_MINOR(v), AV_VERSION_MICRO(v)); }

const char* orNothing(const char* s) { return s ? s : ""; }

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
    } else if (const size_t n = utf8Length(s, i)) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
}

std::string document() {
  std::string out;
  out.reserve(1024);
  Object doc(out);
  doc.number("schema", kSchema);

  Object library = doc.object("library");
  library.text("version", le_version());
  // A null version string becomes empty text instead of being turned into a string_view.
  library.text("onnxruntime", orNothing(OrtGetApiBase()->GetVersionString()));
  library.text("ffmpeg", orNothing(av_version_info()));
  library.text("libavcodec", avVersion(avcodec_version()));
  library.text("libavformat", avVersion(avformat_version()));
  library.text("highway", dotted(HWY_MAJOR, HWY_MINOR, HWY_PATCH));
  library.close();

  Object device = doc.object("device");
  device.number("cores", std::thread::hardware_concurrency());  // 0 where the platform does not say
  device.text("simd_best", simd::target());
  device.text("simd_in_use", simd::dispatchTarget());
  device.number("pool_threads", static_cast<uint64_t>(pool::threads()));
  device.close();

  Object counters = doc.object("counters");
  // Members follow kCounters, whose static_assert ensures every counter appears once, in enum
  // order.
  for (const CounterName& c : kCounters) counters.number(c.json, value(c.id));
  counters.close();

  doc.close();
  return out;
}

}  // namespace le::usage
