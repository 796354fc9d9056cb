// The motion directory readers over arbitrary input. The input up to its first
// NUL byte is meta.json; each byte after it shapes one float member, in the
// order they are read: the size its role needs (taken from the counts the
// text states, when that stays small), absent, one float short, or a few
// stray bytes. A directory that disagrees must be refused with a
// std::runtime_error; one that loads holds exactly the sizes its counts say.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "le/audio/motion_members.h"

namespace {

namespace m = le::motion;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/le-fuzz-motion-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    for (const char* name : kNames) std::remove((path + "/" + name).c_str());
    std::remove((path + "/meta.json").c_str());
    ::rmdir(path.c_str());
  }
  static constexpr const char* kNames[] = {
      "hubert_stft_window.bin", "hubert_stft_binmat.bin", "hubert_fmean.bin", "hubert_fstd.bin",
      "emo.bin",                "ch_xs_info.bin",         "ch_sc.bin",        "ch_eye_open.bin",
      "ch_eye_ball.bin",        "v_min_max.bin",          "src_xs_info.bin",  "xs_target.bin"};
};

void put(const std::string& path, const void* bytes, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || (size && std::fwrite(bytes, 1, size, f) != size)) std::abort();
  std::fclose(f);
}

// A count the text states, or 1 when it states none the reader would take.
size_t stated(const std::string& meta, const char* key) {
  double v = 0;
  try {
    if (!m::metaNumber(meta, key, v)) return 1;
  } catch (const std::runtime_error&) {
    return 1;
  }
  return v >= 1 && v <= 4096 ? static_cast<size_t>(v) : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TempDir dir;
  // An empty input may come as a null pointer, which memchr must not see.
  const auto* nul = size ? static_cast<const uint8_t*>(std::memchr(data, 0, size)) : nullptr;
  const size_t metaLen = nul ? size_t(nul - data) : size;
  const std::string meta(reinterpret_cast<const char*>(data), metaLen);
  put(dir.path + "/meta.json", meta.data(), meta.size());

  const size_t nt = stated(meta, "nt"), nSrc = stated(meta, "n_src"), nEmo = stated(meta, "n_emo");
  const size_t need[] = {512, size_t(m::kBins) * m::kBands, m::kFeat, m::kFeat, nEmo * m::kEmo, m::kRecord,
                         m::kKp, 2, 6, 2 * m::kRow, nSrc * m::kRecord, nt * m::kKp};
  const uint8_t* shape = nul ? nul + 1 : data + size;
  static std::vector<uint8_t> bytes;
  for (size_t i = 0; i < std::size(need); ++i) {
    const uint8_t s = shape < data + size ? *shape++ : 0;
    const std::string path = dir.path + "/" + TempDir::kNames[i];
    size_t n = need[i] * sizeof(float);
    switch (s & 3) {
      case 0: break;
      case 1: std::remove(path.c_str()); continue;
      case 2: n -= sizeof(float); break;
      case 3: n = s >> 2; break;
    }
    if (bytes.size() < n) bytes.resize(n, 0x3f);
    put(path, bytes.data(), n);
  }

  try {
    const m::Members got = m::loadMembers(dir.path);
    if (got.nt != got.nSrc || got.nt < 1 || got.nEmo < 1) std::abort();
    if (got.src.size() != size_t(got.nSrc) * m::kRecord || got.xsTarget.size() != size_t(got.nt) * m::kKp ||
        got.emo.size() != size_t(got.nEmo) * m::kEmo || got.lower.size() != size_t(m::kRow) ||
        got.upper.size() != size_t(m::kRow))
      std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
