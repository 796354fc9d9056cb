/*
 * Reads a motion directory into Members. Counts and scalars are picked out of meta.json's text by
 * key. Each float member is loaded at an exact size, and any mismatch throws with the key or the
 * path. loadMembers does this in one pass using metaNumber and readFloats.
 */
#include "le/audio/motion_members.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "le/bundle/manifest.h"
#include "le/bundle/resolve.h"

namespace le::motion {
namespace {

// Larger tables than this are no directory we could serve, and keeping the
// counts small keeps every product of them far from overflow.
constexpr double kMaxCount = 1 << 24;

int metaCount(const std::string& text, const char* key) {
  double v = 0;
  if (!metaNumber(text, key, v)) throw std::runtime_error(std::string("meta.json: missing ") + key);
  // A count must be a whole number from 1 to 2^24, so 0 and 3.5 are both refused.
  if (v < 1 || v > kMaxCount || v != std::floor(v)) throw std::runtime_error(std::string("meta.json: bad ") + key);
  return static_cast<int>(v);
}

float metaFloat(const std::string& text, const char* key, float def) {
  double v = 0;
  // An absent key takes the default; a present one must be finite and no larger than 1e30 in
  // magnitude.
  if (!metaNumber(text, key, v)) return def;
  if (!std::isfinite(v) || std::fabs(v) > 1e30) throw std::runtime_error(std::string("meta.json: bad ") + key);
  return static_cast<float>(v);
}

}  // namespace

bool metaNumber(const std::string& text, const char* key, double& out) {
  // Plain text search: the first quoted occurrence of the key anywhere in the text is used.
  const size_t at = text.find('"' + std::string(key) + '"');
  if (at == std::string::npos) return false;
  // Skips the key and its two quotes; strtod then skips whitespace after the colon itself.
  size_t pos = at + std::strlen(key) + 2;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos >= text.size() || text[pos] != ':') throw std::runtime_error(std::string("meta.json: bad ") + key);
  const char* begin = text.c_str() + pos + 1;
  char* end = nullptr;
  out = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(out)) throw std::runtime_error(std::string("meta.json: bad ") + key);
  return true;
}

std::vector<float> readFloats(const std::string& path, size_t count) {
  const std::string bytes = readFile(path);
  if (bytes.size() != count * sizeof(float)) {
    std::string found = std::to_string(bytes.size() / sizeof(float));
    // A partial float is shown as a fraction: 10 bytes reads "2.5 floats".
    if (const size_t rem = bytes.size() % sizeof(float)) found += rem == 1 ? ".25" : rem == 2 ? ".5" : ".75";
    throw std::runtime_error(path + ": " + found + " floats, expected " + std::to_string(count));
  }
  std::vector<float> v(count);
  // The bytes are copied as they are, in host byte order.
  if (count) std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

Members loadMembers(const std::string& dir) {
  Members m;
  const std::string meta = readFile(bundleMember(dir, "meta.json"));
  m.nt = metaCount(meta, "nt");
  m.nSrc = metaCount(meta, "n_src");
  m.nEmo = metaCount(meta, "n_emo");
  m.sBridge = metaFloat(meta, "s_bridge", 1.0f);
  m.deltaPitch = metaFloat(meta, "delta_pitch", 0.0f);
  // Source records are indexed by the walk position, so there must be one per driver frame.
  if (m.nSrc != m.nt) throw std::runtime_error("le_motion: n_src != nt unsupported");

  m.window = readFloats(bundleMember(dir, "hubert_stft_window.bin"), 512);
  m.binmat = readFloats(bundleMember(dir, "hubert_stft_binmat.bin"), size_t(kBins) * kBands);
  m.fmean = readFloats(bundleMember(dir, "hubert_fmean.bin"), kFeat);
  m.fstd = readFloats(bundleMember(dir, "hubert_fstd.bin"), kFeat);
  m.emo = readFloats(bundleMember(dir, "emo.bin"), size_t(m.nEmo) * kEmo);
  m.chXs = readFloats(bundleMember(dir, "ch_xs_info.bin"), kRecord);
  m.chSc = readFloats(bundleMember(dir, "ch_sc.bin"), kKp);
  m.eyeOpen = readFloats(bundleMember(dir, "ch_eye_open.bin"), 2);
  m.eyeBall = readFloats(bundleMember(dir, "ch_eye_ball.bin"), 6);
  // v_min_max.bin holds all 265 lower bounds, then all 265 upper bounds.
  const std::vector<float> bounds = readFloats(bundleMember(dir, "v_min_max.bin"), 2 * kRow);
  m.lower.assign(bounds.begin(), bounds.begin() + kRow);
  m.upper.assign(bounds.begin() + kRow, bounds.end());
  m.src = readFloats(bundleMember(dir, "src_xs_info.bin"), size_t(m.nSrc) * kRecord);
  m.xsTarget = readFloats(bundleMember(dir, "xs_target.bin"), size_t(m.nt) * kKp);
  return m;
}

}  // namespace le::motion
