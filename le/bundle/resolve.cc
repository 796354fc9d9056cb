#include "le/bundle/resolve.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "le/base/capi.h"
#include "le/base/log.h"
#include "le/le.h"
#include "le/usage/counters.h"

namespace le {
namespace {

constexpr size_t kCopyBuffer = size_t{8} << 20;
// How many times its own size a container may unpack to (payloads may share bytes).
constexpr uint64_t kMaxUnpackFactor = 4;
constexpr uint64_t kSyntheticManifestMax = uint64_t{4} << 20;
constexpr char kMagic[4] = {'I', 'M', 'X', '\0'};
constexpr char kMarkerSuffix[] = ".imx_unwrapped";
// Beside the target while an unwrapping runs: what is at the target is ours
// even when a crash left it without a marker.
constexpr char kInProgressSuffix[] = ".imx_unwrapping";
// The container the target was last unwrapped from, as an absolute path.
constexpr char kSourceSuffix[] = ".imx_source";
// Staging directory of one process: target + this + its pid.
constexpr char kStagingSuffix[] = ".imx_staging.";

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

std::string absolutePath(const std::string& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) return p;
  std::string out(real);
  std::free(real);
  return out;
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

// A small side file next to the target; best effort, unlike the marker.
void writeText(const std::string& path, const std::string& text) {
  File f(std::fopen(path.c_str(), "wb"));
  if (f) std::fwrite(text.data(), 1, text.size(), f.get());
}

std::mutex& unwrapMutex() {
  static std::mutex mu;
  return mu;
}

// Every member lies inside the container, so nothing is written for one
// whose table points past its end, and no name can escape the target.
void checkToc(std::FILE* f, const std::vector<TocEntry>& toc, const std::string& container) {
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0) throw std::runtime_error("cannot stat container " + container);
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  for (const TocEntry& e : toc) {
    if (unsafeName(e.name)) throw std::runtime_error(container + ": refusing unsafe member name '" + shown(e.name) + "'");
    if (e.offset > fileSize) throw std::runtime_error(container + ": cannot seek to member " + e.name);
    if (e.size > fileSize - e.offset) throw std::runtime_error(container + ": truncated payload for member " + e.name);
  }
  // Payloads may share bytes, so the table alone could have a small container
  // write many times its size to disk. Sharing beyond a few copies is not a
  // bundle but an amplifier.
  const uint64_t limit = kMaxUnpackFactor * fileSize;
  uint64_t total = 0;
  for (const TocEntry& e : toc) {
    total += e.size;  // each size is at most fileSize: no overflow before the check
    if (total > limit)
      throw std::runtime_error(container + ": its members would unpack to more than " +
                               std::to_string(kMaxUnpackFactor) + " times the container's " +
                               std::to_string(fileSize) +
                               " bytes (payloads overlapping over and over) — REFUSING to unpack it");
  }
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the target path is the container or one of the directories above
// it, links followed.
bool targetHoldsContainer(const std::string& target, const std::string& container) {
  struct stat t, c;
  if (::stat(target.c_str(), &t) != 0 || ::stat(container.c_str(), &c) != 0) return false;
  if (sameFile(t, c)) return true;
  if (!S_ISDIR(t.st_mode)) return false;
  std::string up = absolutePath(container);
  for (;;) {
    const std::string parent = dirName(up);
    if (parent == up) return false;
    struct stat p;
    if (::stat(parent.c_str(), &p) == 0 && sameFile(p, t)) return true;
    up = parent;
  }
}

// A tree an interrupted unwrapping left behind, before unwrappings were
// marked as in progress: regular files that are all members of this
// container (or their ".part" files), and directories.
bool onlyMembers(const std::string& target, const std::vector<TocEntry>& toc) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::set<std::string> names;
  for (const TocEntry& e : toc) {
    names.insert(e.name);
    names.insert(e.name + ".part");
  }
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    DIR* d = ::opendir((target + "/" + rel).c_str());
    if (!d) return false;
    bool ok = true;
    while (const dirent* ent = ::readdir(d)) {
      const std::string n = ent->d_name;
      if (n == "." || n == "..") continue;
      const std::string child = rel.empty() ? n : rel + "/" + n;
      struct stat cs;
      if (::lstat((target + "/" + child).c_str(), &cs) != 0) {
        ok = false;
      } else if (S_ISDIR(cs.st_mode)) {
        pending.push_back(child);
      } else if (!S_ISREG(cs.st_mode) || !names.count(child)) {
        ok = false;
      }
      if (!ok) break;
    }
    ::closedir(d);
    if (!ok) return false;
  }
  return true;
}

// Two containers of one base name under one unwrap root take turns at the
// same directory; whichever unwrapped last is what every context reads.
void warnIfSharedTarget(const std::string& target, const std::string& container) {
  const std::string previous = trimmed(readMarker(target + kSourceSuffix));
  const std::string current = absolutePath(container);
  if (previous.empty() || previous == current || !isImxV2File(previous)) return;
  logf("[le] !!! %s and %s both unwrap to %s: each unwrapping replaces the other's members, and a context still "
       "reading %s now reads those of %s. Give the containers distinct names or distinct LE_IMX_UNWRAP_ROOTs.\n",
       previous.c_str(), current.c_str(), target.c_str(), previous.c_str(), current.c_str());
}

// Staging directories of unwrappings whose process is gone.
void removeAbandonedStaging(const std::string& root, const std::string& name) {
  const std::string prefix = name + kStagingSuffix;
  DIR* d = ::opendir(root.c_str());
  if (!d) return;
  std::vector<std::string> dead;
  while (const dirent* ent = ::readdir(d)) {
    const std::string n = ent->d_name;
    if (n.compare(0, prefix.size(), prefix) != 0 || n.size() == prefix.size()) continue;
    std::string pid = n.substr(prefix.size());
    if (endsWith(pid, ".old")) pid.resize(pid.size() - 4);
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
    const long p = std::strtol(pid.c_str(), nullptr, 10);
    if (p == ::getpid() || (::kill(static_cast<pid_t>(p), 0) != 0 && errno == ESRCH)) dead.push_back(root + "/" + n);
  }
  ::closedir(d);
  for (const std::string& p : dead) rmTree(p);
}

// Puts the staged tree at target. An existing target is exchanged in one
// step where the system can, so the path never goes missing; the displaced
// tree is left at staging.
void swapInto(const std::string& staging, const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (::rename(staging.c_str(), target.c_str()) != 0) throw std::runtime_error("cannot place unwrap dir " + target);
    return;
  }
#ifdef RENAME_EXCHANGE
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return;
#endif
  const std::string aside = staging + ".old";
  rmTree(aside);
  if (::rename(target.c_str(), aside.c_str()) != 0) throw std::runtime_error("cannot place unwrap dir " + target);
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    ::rename(aside.c_str(), target.c_str());
    throw std::runtime_error("cannot place unwrap dir " + target);
  }
  ::rename(aside.c_str(), staging.c_str());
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

  // Replacing the target would remove the container itself (a container
  // named "<x>.lebundle" unwraps onto its own path) or the directory that
  // holds it.
  if (targetHoldsContainer(target, container))
    throw std::runtime_error(container + ": refusing to unwrap into " + target +
                             ", which is the container itself or holds it — nothing was removed; give the container "
                             "the .imx extension or point LE_IMX_UNWRAP_ROOT elsewhere");

  if (isDir(target) && trimmed(readMarker(marker)) == expected) {
    usage::add(usage::Counter::imxUnwrapsReused);
    return target;
  }

  File in(std::fopen(container.c_str(), "rb"));
  if (!in) throw std::runtime_error("cannot open container " + container);
  const std::vector<TocEntry> toc = readToc(in.get(), container);
  checkToc(in.get(), toc, container);

  // Whatever sits at the target is replaced only when it is an unwrapping of
  // ours: marked, marked as in progress, or holding nothing but members.
  const std::string inProgress = target + kInProgressSuffix;
  const bool wasInProgress = exists(inProgress);
  if (exists(target) && !exists(marker) && !wasInProgress && !onlyMembers(target, toc))
    throw std::runtime_error(target + " exists and is not an unwrapping of " + container + " (no " +
                             baseName(marker) + " beside it) — REFUSING to replace it; move it away or point "
                             "LE_IMX_UNWRAP_ROOT elsewhere");
  warnIfSharedTarget(target, container);

  if (!mkdirs(root)) throw std::runtime_error("cannot create unwrap dir " + target);
  removeAbandonedStaging(root, name);
  writeText(inProgress, expected);

  // Unpacked beside the target and swapped in whole: a context reading the
  // old tree by path finds every member until the swap, and the new one
  // after it.
  const std::string staging = target + kStagingSuffix + std::to_string(::getpid());
  rmTree(staging);
  try {
    if (!mkdirs(staging)) throw std::runtime_error("cannot create unwrap dir " + target);
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    for (const TocEntry& e : toc) {
      if (isSyntheticManifest(in.get(), e)) continue;
      materialise(in.get(), e, container, staging, buf.get());
    }
    in.reset();
    swapInto(staging, target);
  } catch (...) {
    rmTree(staging);
    // The target is untouched; it keeps whatever made it recognisably ours.
    if (!wasInProgress) ::unlink(inProgress.c_str());
    throw;
  }
  rmTree(staging);  // the tree the swap displaced

  writeMarker(marker, expected);
  writeText(target + kSourceSuffix, absolutePath(container));
  ::unlink(inProgress.c_str());
  logf("[le] unwrapped %s -> %s\n", container.c_str(), target.c_str());
  usage::add(usage::Counter::imxUnwrapsDone);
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

std::string bundleMember(const std::string& dir, const std::string& name) {
  const std::string path = resolveMember(dir, name);
  if (!within(dir, path))
    throw std::runtime_error("this bundle's member " + name + " (" + path +
                             ") leads outside the bundle through a symbolic link — REFUSING to read it");
  return path;
}

void checkManifestMember(const std::string& key, const std::string& name) {
  if (unsafeName(name))
    throw std::runtime_error("this bundle's manifest names its " + key + " member '" + shown(name) +
                             "', which is not a path inside the bundle — REFUSING to read it");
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
  // Unlike the other calls this one never clears the last error: bad
  // arguments and successes leave the text of an earlier failure readable,
  // only a failure of its own replaces it.
  if (!bundle || !name || !out || cap == 0) return -1;
  out[0] = '\0';
  return le::capi::recordFailure(Family::ctx, "le_bundle_resolve_member: ", -1, [&]() -> int {
    const std::string path = le::resolveMember(le::resolveBundlePath(bundle), name);
    if (path.size() + 1 > cap) return -1;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return le::canOpen(path) ? 1 : 0;
  });
}

}  // extern "C"
