#include "le/bundle/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "le/base/capi.h"
#include "le/base/log.h"
#include "le/le.h"

namespace le {
namespace {

constexpr size_t kCopyBuffer = size_t{8} << 20;
constexpr uint64_t kSyntheticManifestMax = uint64_t{4} << 20;
constexpr char kMagic[4] = {'I', 'M', 'X', '\0'};
constexpr char kMarkerSuffix[] = ".imx_unwrapped";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool readExact(std::FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

uint64_t le64(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool seekTo(std::FILE* f, uint64_t offset) {
  return offset <= static_cast<uint64_t>(INT64_MAX) && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Whole small text file; empty when it cannot be read.
std::string readMarker(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  std::string text;
  if (!f) return text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  return text;
}

struct TocEntry {
  std::string name;
  uint64_t offset;
  uint64_t size;
};

// A member name as messages show it: a NUL byte would cut the text short, so
// it is written as the two characters \0.
std::string shown(const std::string& name) {
  std::string s;
  for (char c : name) {
    if (c == '\0')
      s += "\\0";
    else
      s += c;
  }
  return s;
}

bool unsafeName(const std::string& name) {
  return name.empty() || name[0] == '/' || name[0] == '\\' || name.find("..") != std::string::npos ||
         name.find('\0') != std::string::npos;
}

// A manifest the packer put in only to satisfy tools that insist on one; the
// real bundle must not see it.
bool isSyntheticManifest(std::FILE* f, const TocEntry& e) {
  if (e.name != "manifest.json" || e.size < 1 || e.size > kSyntheticManifestMax) return false;
  std::string bytes(static_cast<size_t>(e.size), '\0');
  if (!seekTo(f, e.offset) || !readExact(f, bytes.data(), bytes.size())) return false;
  return bytes.find("_imx_synthetic_manifest") != std::string::npos;
}

std::vector<TocEntry> readToc(std::FILE* f, const std::string& container) {
  unsigned char head[8];
  if (!readExact(f, head, sizeof head) || std::memcmp(head, kMagic, 4) != 0)
    throw std::runtime_error(container + ": not an IMX\\0 container");
  const unsigned version = static_cast<unsigned>(le64(head + 4, 2));
  if (version != 2) throw std::runtime_error(container + ": unsupported IMX container version " + std::to_string(version));
  const unsigned count = static_cast<unsigned>(le64(head + 6, 2));

  std::vector<TocEntry> toc;
  for (unsigned i = 0; i < count; ++i) {
    unsigned char len[2];
    if (!readExact(f, len, 2)) throw std::runtime_error(container + ": truncated TOC at member " + std::to_string(i));
    TocEntry e;
    e.name.resize(static_cast<size_t>(le64(len, 2)));
    if (!readExact(f, e.name.data(), e.name.size()))
      throw std::runtime_error(container + ": truncated member name at " + std::to_string(i));
    unsigned char where[16];
    if (!readExact(f, where, sizeof where))
      throw std::runtime_error(container + ": truncated TOC offsets at member " + shown(e.name));
    e.offset = le64(where, 8);
    e.size = le64(where + 8, 8);
    toc.push_back(std::move(e));
  }
  return toc;
}

void materialise(std::FILE* in, const TocEntry& e, const std::string& container, const std::string& target,
                 char* buf) {
  const std::string path = target + "/" + e.name;
  const std::string parent = dirName(path);
  if (!mkdirs(parent)) throw std::runtime_error("cannot create " + parent);
  if (!seekTo(in, e.offset)) throw std::runtime_error(container + ": cannot seek to member " + e.name);
  // Written aside and renamed into place, so no reader ever sees half a member.
  const std::string part = path + ".part";
  File out(std::fopen(part.c_str(), "wb"));
  if (!out) throw std::runtime_error("cannot write " + part);
  for (uint64_t left = e.size; left > 0;) {
    const size_t want = left < kCopyBuffer ? static_cast<size_t>(left) : kCopyBuffer;
    const size_t got = std::fread(buf, 1, want, in);
    if (got == 0) throw std::runtime_error(container + ": truncated payload for member " + e.name);
    if (std::fwrite(buf, 1, got, out.get()) != got) throw std::runtime_error("short write materialising " + path);
    left -= got;
  }
  const bool flushed = std::fflush(out.get()) == 0;
  const bool closed = std::fclose(out.release()) == 0;
  if (!flushed || !closed) throw std::runtime_error("flush failed materialising " + path);
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    throw std::runtime_error("cannot place member " + path);
  }
}

void writeMarker(const std::string& marker, const std::string& text) {
  File f(std::fopen(marker.c_str(), "wb"));
  if (!f) throw std::runtime_error("cannot write unwrap marker " + marker);
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
  const bool flushed = std::fflush(f.get()) == 0;
  const bool closed = std::fclose(f.release()) == 0;
  if (!wrote || !flushed || !closed) throw std::runtime_error("short write on unwrap marker " + marker);
}

std::mutex& unwrapMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

bool isImxV2File(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  File f(std::fopen(path.c_str(), "rb"));
  unsigned char head[8];
  if (!f || !readExact(f.get(), head, sizeof head)) return false;
  return std::memcmp(head, kMagic, 4) == 0 && le64(head + 4, 2) == 2;
}

std::string unwrapOnce(const std::string& container) {
  std::string name = baseName(container);
  if (endsWith(name, ".imx")) name.resize(name.size() - 4);
  if (!endsWith(name, ".lebundle")) name += ".lebundle";
  const char* env = std::getenv("LE_IMX_UNWRAP_ROOT");
  const std::string root = rstripSlash((env && *env) ? std::string(env) : dirName(container));
  const std::string target = root + "/" + name;
  const std::string marker = target + kMarkerSuffix;

  std::lock_guard<std::mutex> lock(unwrapMutex());

  struct stat st;
  if (::lstat(container.c_str(), &st) != 0) throw std::runtime_error("cannot stat container " + container);
  const long long mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const std::string expected = "imx-unwrapped.v2 " + baseName(container) + " " +
                               std::to_string(static_cast<long long>(st.st_size)) + " " + std::to_string(mtimeNs) +
                               " " + std::to_string(static_cast<unsigned long long>(st.st_ino));

  if (isDir(target) && trimmed(readMarker(marker)) == expected) return target;

  ::unlink(marker.c_str());
  rmTree(target);
  if (!mkdirs(target)) throw std::runtime_error("cannot create unwrap dir " + target);

  File in(std::fopen(container.c_str(), "rb"));
  if (!in) throw std::runtime_error("cannot open container " + container);
  const std::vector<TocEntry> toc = readToc(in.get(), container);

  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (const TocEntry& e : toc) {
    if (unsafeName(e.name)) throw std::runtime_error(container + ": refusing unsafe member name '" + shown(e.name) + "'");
    if (isSyntheticManifest(in.get(), e)) continue;
    materialise(in.get(), e, container, target, buf.get());
  }
  in.reset();

  writeMarker(marker, expected);
  logf("[le] unwrapped %s -> %s\n", container.c_str(), target.c_str());
  return target;
}

std::string resolveBundlePath(const std::string& path) {
  if (path.empty()) return path;
  const std::string bare = rstripSlash(path);
  // A plain directory wins; one that an unpacking left behind is re-checked
  // against the container it came from.
  if (isDir(path) && !exists(bare + kMarkerSuffix)) return path;
  if (endsWith(path, ".imx") && isImxV2File(path)) return unwrapOnce(path);
  if (isImxV2File(bare + ".imx")) return unwrapOnce(bare + ".imx");
  if (isImxV2File(path)) return unwrapOnce(path);
  return path;
}

std::string canonicalMember(const std::string& name) {
  static const struct {
    const char* old;
    const char* now;
  } kRenames[] = {
      {"P.f16", "source_frames.f16"},
      {"P_hevc.mov", "source_frames.hevc"},
      {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {"M.f32", "paste_transform.f32"},
      {"mask_512.u8", "paste_mask.u8"},
      {"pooled64.f16", "pooled_features.f16"},
      {"fs_red.f16", "feature_synth.f16"},
      {"xs_target.bin", "target_keypoints.bin"},
  };
  for (const auto& r : kRenames)
    if (name == r.old) return r.now;

  const std::string model = "model_b", onnx = ".onnx";
  if (name.size() > model.size() + onnx.size() && name.compare(0, model.size(), model) == 0 && endsWith(name, onnx)) {
    const std::string middle = name.substr(model.size(), name.size() - model.size() - onnx.size());
    const size_t us = middle.find('_');
    const std::string batch = middle.substr(0, us);
    const std::string variant = us == std::string::npos ? "" : middle.substr(us + 1);
    return "render_model.batch" + batch + (variant.empty() ? "" : "." + variant) + onnx;
  }

  const std::string drive = "drive/";
  if (name.compare(0, drive.size(), drive) == 0) {
    const std::string rest = name.substr(drive.size());
    const size_t dot = rest.find('.');
    std::string stem = rest.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : rest.substr(dot);
    if (stem == "xs") stem = "source_keypoints";
    else if (stem == "xd") stem = "driven_keypoints";
    else if (stem == "si") stem = "source_index";
    return "idle_loop/" + stem + ext;
  }
  return name;
}

std::string resolveMember(const std::string& dir, const std::string& name) {
  const std::string canonical = canonicalMember(name);
  const std::string asked = dir + "/" + name;
  if (canonical == name || canOpen(asked)) return asked;
  const std::string renamed = dir + "/" + canonical;
  return canOpen(renamed) ? renamed : asked;
}

}  // namespace le

using le::capi::ArgError;
using le::capi::Family;

namespace {

// Copies s and its NUL into out when they fit; otherwise leaves out empty and
// throws `tooSmall`.
void copyOut(const std::string& s, char* out, size_t cap, const char* tooSmall) {
  if (s.size() + 1 > cap) throw ArgError(tooSmall);
  std::memcpy(out, s.c_str(), s.size() + 1);
}

}  // namespace

extern "C" {

LE_EXPORT int le_bundle_resolve_handle(const char* path, char* out, size_t cap) {
  return le::capi::guard(Family::ctx, "le_bundle_resolve_handle", -1, [&]() -> int {
    if (!out || cap == 0 || !path) throw ArgError("le_bundle_resolve_handle: NULL path or out, or zero cap");
    out[0] = '\0';
    copyOut(le::resolveBundlePath(path), out, cap, "le_bundle_resolve_handle: buffer too small");
    return 1;
  });
}

LE_EXPORT int le_bundle_resolve_member(const char* bundle, const char* name, char* out, size_t cap) {
  // Unlike the other calls, bad arguments return before the last error is
  // cleared: the text of the previous failure stays readable.
  if (!bundle || !name || !out || cap == 0) return -1;
  return le::capi::guard(Family::ctx, "le_bundle_resolve_member", -1, [&]() -> int {
    out[0] = '\0';
    const std::string path = le::resolveMember(le::resolveBundlePath(bundle), name);
    copyOut(path, out, cap, "le_bundle_resolve_member: buffer too small");
    return le::canOpen(path) ? 1 : 0;
  });
}

}  // extern "C"
