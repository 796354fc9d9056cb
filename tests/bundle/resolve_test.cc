/*
 * Tests how a bundle path becomes a directory. A plain directory is used as it stands. An IMX
 * version 2 container is unpacked into a .lebundle directory, whose marker file records the
 * container's name, size, modification time and inode, so later resolutions reuse it until the
 * container changes. The tests write containers with their own small writer, then check naming,
 * member-name mapping, refusals of broken containers and bad names, which existing directories may
 * be replaced, behaviour under concurrency and repeated unpacking, and the C calls' buffer and
 * error rules.
 */
#include "le/bundle/resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "le/bundle/manifest.h"
#include "le/le.h"
#include "le/usage/counters.h"
#include "tests/bundle/thrown.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using le::test::ScopedEnv;
using le::test::thrown;
using le::test::scratchDir;
using le::test::slurp;
using le::test::spit;
using testing::HasSubstr;

// ---- a container writer -----------------------------------------------------

struct Member {
  // Member path as stored in the table; bytes is its payload.
  std::string name;
  std::string bytes;
};

// Little-endian fields, as the container stores them: le16(258) gives the bytes 0x02 0x01.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }

std::string le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Header, table of contents, then the payloads back to back in table order.
std::string imx(const std::vector<Member>& members, unsigned version = 2) {
  // Layout: an 8-byte header (IMX\0, then version and member count as 16-bit values), one table
  // entry per member (name length, name, 64-bit offset, 64-bit size), then the payloads. The first
  // payload therefore starts at 8 plus 18 plus each name's length; for a single member named a
  // that is 8 + 2 + 1 + 16 = 27.
  uint64_t offset = 8;
  for (const auto& m : members) offset += 2 + m.name.size() + 16;
  std::string head = std::string("IMX\0", 4) + le16(version) + le16(static_cast<unsigned>(members.size()));
  std::string payload;
  for (const auto& m : members) {
    // Each offset is the payload start plus the bytes of earlier payloads, so members sit back to
    // back in table order.
    head += le16(static_cast<unsigned>(m.name.size())) + m.name + le64(offset + payload.size()) + le64(m.bytes.size());
    payload += m.bytes;
  }
  return head + payload;
}

// The smallest manifest the containers carry, with tiny dimensions and a paste stamp so
// loadManifest accepts it without any environment setting.
const std::string kManifest =
    R"({"format": "le-bundle-v0", "agent": "imx", "NT": 2, "H": 8, "W": 6, "crop": 4, "amount": 1, "sigma": 1,)"
    R"( "ksize": 3, "frames": 2, "M_src_w": 6, "M_src_h": 8})";

// Covers a nested path, binary bytes with a NUL, an empty member, and a drive/ name that is
// unpacked under the name given.
std::vector<Member> sampleMembers() {
  return {{"manifest.json", kManifest},
          {"drive/xs.f32", std::string(252, '\x01')},
          {"a/b/c.bin", std::string("\0\1\2", 3)},
          {"empty", ""}};
}

// The marker text expected for a container: version tag, base name, size, modification time in
// nanoseconds and inode, all taken with lstat; a new modification time alone is enough to make it
// differ.
std::string markerOf(const std::string& container) {
  struct stat st;
  EXPECT_EQ(::lstat(container.c_str(), &st), 0);
  return "imx-unwrapped.v2 " + fs::path(container).filename().string() + " " + std::to_string(st.st_size) + " " +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ino);
}

// Sets access and modification times to the same value without following a link.
void setMtime(const std::string& path, time_t sec, long nsec) {
  const timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// Relative paths of files only, so tests compare whole trees; empty directories do not appear.
std::set<std::string> treeOf(const std::string& dir) {
  std::set<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) files.insert(fs::relative(e.path(), dir).string());
  return files;
}

// Resolves while capturing standard error; returns the result, stderr in `log`.
std::string resolveLogged(const std::string& path, std::string& log) {
  testing::internal::CaptureStderr();
  std::string dir;
  try {
    dir = le::resolveBundlePath(path);
  } catch (...) {
    // Capture is stopped before rethrowing, so on failure the log is still kept and standard error
    // released.
    log = testing::internal::GetCapturedStderr();
    throw;
  }
  log = testing::internal::GetCapturedStderr();
  return dir;
}

// ---- path helpers and member names ------------------------------------------

TEST(Paths, SplitLikePosixTools) {
  struct Case {
    std::string in, strip, base, dir;
  };
  // Trailing slashes are dropped unless only the root slash is left, an empty path has dirName
  // ".", and dirName removes only one slash before the last part, so a//b gives a/.
  const std::vector<Case> cases = {
      {"", "", "", "."},         {"/", "/", "", "/"},        {"//", "/", "", "/"},
      {"a", "a", "a", "."},      {"a/", "a", "a", "."},      {"/a", "/a", "a", "/"},
      {"/a/b//", "/a/b", "b", "/a"}, {"x/y/z.imx", "x/y/z.imx", "z.imx", "x/y"}, {"a//b", "a//b", "b", "a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.in + "'");
    EXPECT_EQ(le::rstripSlash(c.in), c.strip);
    EXPECT_EQ(le::baseName(c.in), c.base);
    EXPECT_EQ(le::dirName(c.in), c.dir);
  }
}

TEST(Paths, MkdirsAndRmTree) {
  const std::string root = scratchDir("paths");
  // mkdirs creates every missing level, accepts a trailing slash and an existing path, and returns
  // false when a file stands where a directory is needed.
  EXPECT_TRUE(le::mkdirs(root + "/a/b/c/"));
  EXPECT_TRUE(le::mkdirs(root + "/a/b/c"));  // already there
  EXPECT_TRUE(le::mkdirs("") && le::mkdirs(".") && le::mkdirs("/"));
  spit(root + "/file", "x");
  EXPECT_FALSE(le::mkdirs(root + "/file/sub"));

  // A link inside the tree is removed, never followed.
  spit(root + "/keep/precious", "p");
  spit(root + "/a/b/c/f", "f");
  fs::create_directory_symlink(root + "/keep", root + "/a/link");
  le::rmTree(root + "/a");
  EXPECT_FALSE(fs::exists(root + "/a"));
  EXPECT_EQ(slurp(root + "/keep/precious"), "p");
  // rmTree removes a plain file, and a missing path is no error.
  le::rmTree(root + "/file");
  le::rmTree(root + "/nothing");
  EXPECT_FALSE(fs::exists(root + "/file"));
}

// Legacy names map to canonical ones: model_b<N> becomes render_model.batch<N> with the rest kept,
// and drive/ becomes idle_loop/ with the known short names renamed and others kept. Names with no
// rule, such as the lowercase p.f16, pass through.
TEST(Members, CanonicalNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"P.f16", "source_frames.f16"},
      {"P_hevc.mov", "source_frames.hevc"},
      {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {"M.f32", "paste_transform.f32"},
      {"mask_512.u8", "paste_mask.u8"},
      {"pooled64.f16", "pooled_features.f16"},
      {"fs_red.f16", "feature_synth.f16"},
      {"xs_target.bin", "target_keypoints.bin"},
      {"model_b4.onnx", "render_model.batch4.onnx"},
      {"model_b4_int8.onnx", "render_model.batch4.int8.onnx"},
      {"model_b16_int8_x.onnx", "render_model.batch16.int8_x.onnx"},
      {"model_b.onnx", "model_b.onnx"},  // not longer than 12 bytes
      {"model_render.onnx", "model_render.onnx"},
      {"drive/xs.f32", "idle_loop/source_keypoints.f32"},
      {"drive/xd.f32", "idle_loop/driven_keypoints.f32"},
      {"drive/si.i32", "idle_loop/source_index.i32"},
      {"drive/si", "idle_loop/source_index"},
      {"drive/other.tar.gz", "idle_loop/other.tar.gz"},
      {"manifest.json", "manifest.json"},
      {"p.f16", "p.f16"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(le::canonicalMember(in), out) << in;
}

// resolveMember prefers the exact name, then its canonical name, and returns the exact path when
// neither file exists.
TEST(Members, ResolvePrefersTheNameAskedFor) {
  const std::string dir = scratchDir("members");
  EXPECT_EQ(le::resolveMember(dir, "P.f16"), dir + "/P.f16");  // neither exists
  spit(dir + "/source_frames.f16", "new");
  EXPECT_EQ(le::resolveMember(dir, "P.f16"), dir + "/source_frames.f16");
  spit(dir + "/P.f16", "old");
  EXPECT_EQ(le::resolveMember(dir, "P.f16"), dir + "/P.f16");

  spit(dir + "/idle_loop/source_index.i32", "si");
  EXPECT_EQ(le::resolveMember(dir, "drive/si.i32"), dir + "/idle_loop/source_index.i32");
  EXPECT_EQ(le::resolveMember(dir, "lip_template.v1.json"), dir + "/lip_template.v1.json");
}

// ---- resolution and unwrapping ----------------------------------------------

TEST(Unwrap, UnpacksOnceAndReusesWhileUnchanged) {
  ScopedEnv root("LE_IMX_UNWRAP_ROOT", nullptr);
  const std::string dir = scratchDir("imx");
  const std::string container = dir + "/b.imx";
  spit(container, imx(sampleMembers()));
  // The counters are compared as differences from these readings.
  const uint64_t done0 = le::usage::value(le::usage::Counter::imxUnwrapsDone);
  const uint64_t reused0 = le::usage::value(le::usage::Counter::imxUnwrapsReused);

  std::string log;
  const std::string target = resolveLogged(container, log);
  // The directory sits beside the container, named after it with .imx replaced by .lebundle, and
  // the marker goes beside that as b.lebundle.imx_unwrapped.
  EXPECT_EQ(target, dir + "/b.lebundle");
  EXPECT_EQ(log, "[le] unwrapped " + container + " -> " + target + "\n");
  EXPECT_EQ(treeOf(target), (std::set<std::string>{"manifest.json", "drive/xs.f32", "a/b/c.bin", "empty"}));
  EXPECT_EQ(slurp(target + "/a/b/c.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(slurp(target + "/drive/xs.f32"), std::string(252, '\x01'));
  EXPECT_EQ(slurp(target + ".imx_unwrapped"), markerOf(container));
  // loadManifest accepts the container path and reads from the unpacked directory.
  EXPECT_EQ(le::loadManifest(container).agent, "imx");

  // Unchanged: reused as is, silently. The edit below would be undone by a
  // fresh unpacking.
  spit(target + "/empty", "edited");
  EXPECT_EQ(resolveLogged(container, log), target);
  EXPECT_EQ(log, "");
  EXPECT_EQ(slurp(target + "/empty"), "edited");
  // The unwrap directory itself comes back as it is.
  EXPECT_EQ(resolveLogged(target, log), target);

  // Same bytes, new modification time: unpacked afresh, stray files gone.
  spit(target + "/stray", "s");
  struct stat st;
  ASSERT_EQ(::stat(container.c_str(), &st), 0);
  // Only the time changes, by 7 s and 123 ns, yet the marker no longer matches, so the old tree is
  // cleared: the stray file is gone and the edited member is restored.
  setMtime(container, st.st_mtim.tv_sec + 7, 123);
  EXPECT_EQ(resolveLogged(container, log), target);
  EXPECT_THAT(log, HasSubstr("[le] unwrapped"));
  EXPECT_EQ(slurp(target + "/empty"), "");
  EXPECT_FALSE(fs::exists(target + "/stray"));
  EXPECT_EQ(slurp(target + ".imx_unwrapped"), markerOf(container));

  // A marker that differs only by surrounding blanks still matches.
  spit(target + ".imx_unwrapped", " \t" + markerOf(container) + "\r\n");
  EXPECT_EQ(resolveLogged(container, log), target);
  EXPECT_EQ(log, "");

  // The usage counters saw two unpackings, and three resolutions of the
  // container (the manifest's among them) that found it unpacked.
  EXPECT_EQ(le::usage::value(le::usage::Counter::imxUnwrapsDone) - done0, 2u);
  EXPECT_EQ(le::usage::value(le::usage::Counter::imxUnwrapsReused) - reused0, 3u);
}

TEST(Unwrap, WhichPathResolvesToWhat) {
  ScopedEnv root("LE_IMX_UNWRAP_ROOT", nullptr);
  const std::string dir = scratchDir("imx");
  const std::string bytes = imx(sampleMembers());

  // A plain directory wins over a container beside it.
  spit(dir + "/plain/manifest.json", kManifest);
  spit(dir + "/plain.imx", bytes);
  // A directory holding a manifest is returned exactly as given, trailing slash included, and the
  // container beside it is not unpacked.
  EXPECT_EQ(le::resolveBundlePath(dir + "/plain"), dir + "/plain");
  EXPECT_EQ(le::resolveBundlePath(dir + "/plain/"), dir + "/plain/");
  EXPECT_FALSE(fs::exists(dir + "/plain.lebundle"));

  // The path without ".imx" finds the container.
  spit(dir + "/b.imx", bytes);
  EXPECT_EQ(le::resolveBundlePath(dir + "/b"), dir + "/b.lebundle");
  // ".lebundle.imx" is not doubled; any extension works when the bytes say IMX.
  spit(dir + "/c.lebundle.imx", bytes);
  // The target drops .imx and does not double an existing .lebundle; a container with any other
  // extension gets .lebundle appended.
  EXPECT_EQ(le::resolveBundlePath(dir + "/c.lebundle.imx"), dir + "/c.lebundle");
  spit(dir + "/d.pack", bytes);
  EXPECT_EQ(le::resolveBundlePath(dir + "/d.pack"), dir + "/d.pack.lebundle");

  // A directory left by an unpacking is re-checked against its container:
  // touching c.lebundle.imx makes the directory path unpack it again.
  spit(dir + "/c.lebundle/stray", "s");
  // A time of 1000 differs from the one in the marker, so resolving c.lebundle unpacks
  // c.lebundle.imx again.
  setMtime(dir + "/c.lebundle.imx", 1000, 0);
  EXPECT_EQ(le::resolveBundlePath(dir + "/c.lebundle"), dir + "/c.lebundle");
  EXPECT_FALSE(fs::exists(dir + "/c.lebundle/stray"));

  // Not a container at all (or version 1): the path comes back unchanged.
  spit(dir + "/v1.imx", imx(sampleMembers(), 1));
  spit(dir + "/text.imx", "hello, world");
  EXPECT_EQ(le::resolveBundlePath(dir + "/v1.imx"), dir + "/v1.imx");
  EXPECT_EQ(le::resolveBundlePath(dir + "/text.imx"), dir + "/text.imx");
  EXPECT_EQ(le::resolveBundlePath(dir + "/nowhere"), dir + "/nowhere");
  // An empty path comes back empty; only a version 2 container satisfies isImxV2File, and a
  // directory never does.
  EXPECT_EQ(le::resolveBundlePath(""), "");
  EXPECT_FALSE(le::isImxV2File(dir + "/v1.imx"));
  EXPECT_FALSE(le::isImxV2File(dir));
  EXPECT_TRUE(le::isImxV2File(dir + "/b.imx"));

  // With LE_IMX_UNWRAP_ROOT the directory goes there instead.
  const std::string cache = scratchDir("imxroot");
  // Trailing slashes on the root are not repeated in the result, and the marker is written in the
  // root as well.
  ScopedEnv env("LE_IMX_UNWRAP_ROOT", (cache + "//").c_str());
  EXPECT_EQ(le::resolveBundlePath(dir + "/b.imx"), cache + "/b.lebundle");
  EXPECT_TRUE(fs::exists(cache + "/b.lebundle.imx_unwrapped"));
}

// Sixteen members whose table entries all point at one 64 KiB payload: a
// container of about 64 KiB that would write a megabyte.
std::string amplifier() {
  const int n = 16;
  const std::string payload(65536, 'z');
  std::string head = std::string("IMX\0", 4) + le16(2) + le16(n);
  // The table takes 16 × (2 + 3 + 16) = 336 bytes, so every entry points at offset 344; the names
  // ma0 to mb5 are all three bytes, which keeps each entry the same size.
  const uint64_t offset = 8 + n * (2 + 3 + 16);
  for (int i = 0; i < n; ++i) {
    const std::string name = "m" + std::string(1, static_cast<char>('a' + i / 10)) + std::to_string(i % 10);
    head += le16(3) + name + le64(offset) + le64(payload.size());
  }
  return head + payload;
}

TEST(Unwrap, RefusesBrokenContainers) {
  ScopedEnv root("LE_IMX_UNWRAP_ROOT", nullptr);
  const std::string dir = scratchDir("imx");
  const std::string c = dir + "/x.imx";
  const std::string two = imx({{"first", "1"}, {"second", "22"}});
  // The entry for first takes 2 + 5 + 16 = 23 bytes. Each cut below ends inside a different field:
  // one byte into the second entry, three bytes into the first name, and nine bytes into the first
  // offsets.
  const size_t entry0 = 2 + 5 + 16;
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // after "<container>"
  };
  // The version is read as a full 16-bit value (258, not 2), and an offset of all ones is refused
  // as a position that cannot be sought to.
  const std::vector<Case> cases = {
      {"short header", "IMX", ": not an IMX\\0 container"},
      {"bad magic", "IMY" + std::string(5, '\0'), ": not an IMX\\0 container"},
      {"version 1", imx({{"a", "b"}}, 1), ": unsupported IMX container version 1"},
      {"version 258", imx({{"a", "b"}}, 258), ": unsupported IMX container version 258"},
      {"toc ends before member 1", two.substr(0, 8 + entry0 + 1), ": truncated TOC at member 1"},
      {"name cut", two.substr(0, 8 + 2 + 3), ": truncated member name at 0"},
      {"offsets cut", two.substr(0, 8 + 2 + 5 + 9), ": truncated TOC offsets at member first"},
      {"huge offset", imx({{"a", ""}}).substr(0, 8 + 2 + 1) + le64(~uint64_t{0}) + le64(1),
       ": cannot seek to member a"},
      {"payload past the end", two.substr(0, two.size() - 1), ": truncated payload for member second"},
      {"one payload shared by many members", amplifier(), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    spit(c, k.bytes);
    // The amplifier's refusal names the container's size, because the members may write at most
    // four times that many bytes in total.
    const std::string message =
        k.message.empty() ? ": its members would unpack to more than 4 times the container's " +
                                std::to_string(k.bytes.size()) +
                                " bytes (payloads overlapping over and over) — REFUSING to unpack it"
                          : k.message;
    EXPECT_EQ(thrown([&] { le::unwrapOnce(c); }), c + message);
    // No marker is left behind by any refusal.
    EXPECT_FALSE(fs::exists(dir + "/x.lebundle.imx_unwrapped"));
  }
  // The table is checked against the container before anything is written.
  EXPECT_EQ(treeOf(dir), (std::set<std::string>{"x.imx"}));

  // A missing container fails at stat.
  EXPECT_EQ(thrown([&] { le::unwrapOnce(dir + "/gone.imx"); }), "cannot stat container " + dir + "/gone.imx");

  // Two members sharing one payload are a container, not an amplifier.
  const std::string shared = dir + "/shared.imx";
  std::string twin = imx({{"one", "payload"}, {"two", "payload"}});
  // Offset 34 is the offset field of two and 13 is that of one, so both entries now point at one's
  // payload. Dropping the last 7 bytes removes the unreferenced copy, leaving 14 bytes to write,
  // well within four times the container.
  twin.replace(8 + 2 + 3 + 16 + 2 + 3, 8, twin.substr(8 + 2 + 3, 8));  // "two" points at "one"'s bytes
  spit(shared, twin.substr(0, twin.size() - 7));
  EXPECT_EQ(slurp(le::unwrapOnce(shared) + "/two"), "payload");
}

TEST(Unwrap, RefusesUnsafeNamesBeforeWritingAnything) {
  ScopedEnv root("LE_IMX_UNWRAP_ROOT", nullptr);
  // Each is refused: .. anywhere in the name (even inside x..y), a leading slash, a backslash, an
  // empty name and an embedded NUL.
  const std::vector<std::string> unsafe = {"../escape", "a/../../escape", "x..y", "/abs", "\\win", "",
                                           std::string("nul\0byte", 8)};
  for (const auto& bad : unsafe) {
    SCOPED_TRACE(bad);
    const std::string dir = scratchDir("unsafe");
    const std::string c = dir + "/pack/u.imx";
    // Valid members before and after the bad one show that nothing is written until every name has
    // been checked.
    spit(c, imx({{"before", "b"}, {bad, "evil"}, {"after", "a"}}));
    const std::string named = bad == unsafe.back() ? "nul\\0byte" : bad;  // a NUL byte is shown as \0
    EXPECT_EQ(thrown([&] { le::resolveBundlePath(c); }), c + ": refusing unsafe member name '" + named + "'");
    EXPECT_EQ(treeOf(dir), (std::set<std::string>{"pack/u.imx"}));
  }
}

TEST(Unwrap, SyntheticManifestIsLeftOut) {
  ScopedEnv root("LE_IMX_UNWRAP_ROOT", nullptr);
  const std::string dir = scratchDir("imx");
  const std::string c = dir + "/s.imx";
  // A manifest.json whose text marks it synthetic is left out of the tree, so loading the bundle
  // fails on the missing manifest.
  spit(c, imx({{"manifest.json", R"({"_imx_synthetic_manifest": true})"}, {"P.f16", "p"}}));
  const std::string target = le::resolveBundlePath(c);
  EXPECT_EQ(treeOf(target), (std::set<std::string>{"P.f16"}));
  EXPECT_EQ(thrown([&] { le::loadManifest(c); }), "cannot open " + target + "/manifest.json");

  // The same text in another member, or an ordinary manifest, is written out.
  spit(c, imx({{"manifest.json", kManifest}, {"notes.txt", "_imx_synthetic_manifest"}}));
  EXPECT_EQ(treeOf(le::resolveBundlePath(c)), (std::set<std::string>{"manifest.json", "notes.txt"}));
}

TEST(Unwrap, ConcurrentResolutionsUnpackOnce) {
  ScopedEnv root("LE_IMX_UNWRAP_ROOT", nullptr);
  const std::string dir = scratchDir("imx");
  const std::string c = dir + "/many.imx";
  std::vector<Member> members = sampleMembers();
  members.push_back({"big.bin", std::string((size_t{9} << 20) + 5, 'z')});  // more than one copy buffer
  spit(c, imx(members));

  testing::internal::CaptureStderr();
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      char out[4096];
      // Each thread goes through the C call, which returns 1 and fills out on success; a failure
      // is recorded as that thread's last error.
      got[i] = le_bundle_resolve_handle(c.c_str(), out, sizeof out) == 1 ? out : le_last_error();
    });
  for (auto& t : threads) t.join();
  const std::string log = testing::internal::GetCapturedStderr();

  for (const auto& g : got) EXPECT_EQ(g, dir + "/many.lebundle");
  // A single unwrapped line for eight threads shows that only one of them unpacked.
  EXPECT_EQ(log, "[le] unwrapped " + c + " -> " + dir + "/many.lebundle\n");
  EXPECT_EQ(fs::file_size(dir + "/many.lebundle/big.bin"), (size_t{9} << 20) + 5);
}

TEST(Unwrap, RefusesATargetThatIsOrHoldsTheContainer) {
  const std::string bytes = imx(sampleMembers());
  {
    // No ".imx": the target name is the container's own path.
    ScopedEnv root("LE_IMX_UNWRAP_ROOT", nullptr);
    const std::string dir = scratchDir("self");
    const std::string c = dir + "/b.lebundle";
    spit(c, bytes);
    // The refusal comes before anything is removed: the container's bytes and the directory are
    // unchanged.
    EXPECT_EQ(thrown([&] { le::resolveBundlePath(c); }),
              c + ": refusing to unwrap into " + c +
                  ", which is the container itself or holds it — nothing was removed; give the container the .imx "
                  "extension or point LE_IMX_UNWRAP_ROOT elsewhere");
    EXPECT_EQ(slurp(c), bytes);
    EXPECT_EQ(treeOf(dir), (std::set<std::string>{"b.lebundle"}));
  }
  {
    // The unwrap root puts the target on the directory the container is in.
    const std::string dir = scratchDir("holds");
    const std::string c = dir + "/foo.lebundle/foo.imx";
    spit(c, bytes);
    // A stale marker is present, which in other cases lets a target be replaced; the refusal still
    // holds and the marker stays.
    spit(dir + "/foo.lebundle.imx_unwrapped", "imx-unwrapped.v2 stale");
    ScopedEnv root("LE_IMX_UNWRAP_ROOT", dir.c_str());
    EXPECT_THAT(thrown([&] { le::resolveBundlePath(c); }), HasSubstr(": refusing to unwrap into " + dir + "/foo.lebundle,"));
    EXPECT_EQ(slurp(c), bytes);
    EXPECT_TRUE(fs::exists(dir + "/foo.lebundle.imx_unwrapped"));
  }
}

TEST(Unwrap, ReplacesOnlyWhatIsItsOwn) {
  ScopedEnv root("LE_IMX_UNWRAP_ROOT", nullptr);
  const std::vector<Member> members = {{"manifest.json", kManifest}, {"first", "1"}, {"d/second", "22"}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // files beside the container, then in the target
    bool replaced;
  };
  // An existing target without a current marker is replaced only when it looks like an unpacking:
  // a .part file among its members, an in-progress marker, or a stale marker. Matching member
  // names beside a stranger file are not enough.
  const std::vector<Case> cases = {
      {"the user's own directory", {{"b.lebundle/notes.txt", "mine"}}, false},
      {"members and a stranger", {{"b.lebundle/first", "1"}, {"b.lebundle/notes.txt", "mine"}}, false},
      {"an interrupted unwrapping: members and a .part", {{"b.lebundle/first", "1"}, {"b.lebundle/d/second.part", "2"}},
       true},
      {"marked in progress", {{"b.lebundle.imx_unwrapping", "x"}, {"b.lebundle/notes.txt", "old"}}, true},
      {"a stale marker", {{"b.lebundle.imx_unwrapped", "imx-unwrapped.v2 old"}, {"b.lebundle/notes.txt", "old"}}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = scratchDir("own");
    const std::string c = dir + "/b.imx";
    spit(c, imx(members));
    for (const auto& [path, bytes] : k.before) spit(dir + "/" + path, bytes);
    if (k.replaced) {
      EXPECT_EQ(le::resolveBundlePath(c), dir + "/b.lebundle");
      // After replacement, .imx_source sits beside the marker, and no .part or in-progress file
      // remains.
      EXPECT_EQ(treeOf(dir), (std::set<std::string>{"b.imx", "b.lebundle.imx_unwrapped", "b.lebundle.imx_source",
                                                    "b.lebundle/manifest.json", "b.lebundle/first",
                                                    "b.lebundle/d/second"}));
    } else {
      EXPECT_EQ(thrown([&] { le::resolveBundlePath(c); }),
                dir + "/b.lebundle exists and is not an unwrapping of " + c +
                    " (no b.lebundle.imx_unwrapped beside it) — REFUSING to replace it; move it away or point "
                    "LE_IMX_UNWRAP_ROOT elsewhere");
      // A refusal leaves every file as it was.
      for (const auto& [path, bytes] : k.before) EXPECT_EQ(slurp(dir + "/" + path), bytes);
    }
  }
}

TEST(Unwrap, AFailedReunwrappingLeavesTheWorkingTreeWhole) {
  ScopedEnv root("LE_IMX_UNWRAP_ROOT", nullptr);
  const std::string dir = scratchDir("keep");
  const std::string c = dir + "/b.imx";
  spit(c, imx(sampleMembers()));
  const std::string target = le::resolveBundlePath(c);
  const std::string marker = slurp(target + ".imx_unwrapped");

  // Rewritten with a member that runs past the end: refused, and the tree a
  // context may be reading stays as it was, with its marker.
  std::string broken = imx({{"manifest.json", "{}"}, {"a/b/c.bin", "xyz"}});
  // Dropping the last byte cuts the payload of a/b/c.bin, the last member.
  broken.resize(broken.size() - 1);
  spit(c, broken);
  EXPECT_EQ(thrown([&] { le::resolveBundlePath(c); }), c + ": truncated payload for member a/b/c.bin");
  // Both members named in the broken table still hold their old bytes, and no partial file is
  // left.
  EXPECT_EQ(slurp(target + "/a/b/c.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(slurp(target + "/manifest.json"), kManifest);
  EXPECT_EQ(slurp(target + ".imx_unwrapped"), marker);
  EXPECT_EQ(treeOf(dir), (std::set<std::string>{"b.imx", "b.lebundle.imx_unwrapped", "b.lebundle.imx_source",
                                                "b.lebundle/manifest.json", "b.lebundle/drive/xs.f32",
                                                "b.lebundle/a/b/c.bin", "b.lebundle/empty"}));
}

TEST(Unwrap, MembersStayReadableWhileTheContainerIsUnwrappedAgain) {
  ScopedEnv root("LE_IMX_UNWRAP_ROOT", nullptr);
  const std::string dir = scratchDir("live");
  const std::string c = dir + "/b.imx";
  spit(c, imx(sampleMembers()));
  const std::string member = le::resolveBundlePath(c) + "/a/b/c.bin";

  // A reader opening a member by path, as the frame sources do, while the
  // container is touched and unwrapped again and again.
  std::atomic<bool> done{false};
  std::atomic<int> misses{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const int fd = ::open(member.c_str(), O_RDONLY);
      if (fd < 0)
        ++misses;
      else
        ::close(fd);
      ++reads;
    }
  });
  testing::internal::CaptureStderr();
  // Every pass changes the time, so each of the 40 calls unpacks again while the reader keeps
  // opening the member.
  for (int i = 0; i < 40; ++i) {
    setMtime(c, 1000 + i, 0);
    le::resolveBundlePath(c);
  }
  testing::internal::GetCapturedStderr();
  done = true;
  reader.join();
  // A single failed open would mean the member path was missing at some moment during a
  // replacement.
  EXPECT_EQ(misses.load(), 0) << "of " << reads.load() << " opens";
  EXPECT_EQ(treeOf(dir), (std::set<std::string>{"b.imx", "b.lebundle.imx_unwrapped", "b.lebundle.imx_source",
                                                "b.lebundle/manifest.json", "b.lebundle/drive/xs.f32",
                                                "b.lebundle/a/b/c.bin", "b.lebundle/empty"}));
}

TEST(Unwrap, TwoContainersOfOneNameUnderOneRootAreReported) {
  const std::string cache = scratchDir("shared");
  const std::string a = scratchDir("one") + "/x.imx", b = scratchDir("two") + "/x.imx";
  spit(a, imx({{"manifest.json", kManifest}, {"who", "a"}}));
  spit(b, imx({{"manifest.json", kManifest}, {"who", "b"}}));
  ScopedEnv root("LE_IMX_UNWRAP_ROOT", cache.c_str());
  std::string log;
  // The first container to use the shared target gives no warning. A different container of the
  // same name logs !!! naming both paths, and its contents replace the first's.
  EXPECT_EQ(resolveLogged(a, log), cache + "/x.lebundle");
  EXPECT_THAT(log, testing::Not(HasSubstr("!!!")));
  EXPECT_EQ(resolveLogged(b, log), cache + "/x.lebundle");
  EXPECT_THAT(log, HasSubstr("[le] !!! " + a + " and " + b + " both unwrap to " + cache + "/x.lebundle"));
  EXPECT_EQ(slurp(cache + "/x.lebundle/who"), "b");
  // The same container again is no collision.
  spit(b, imx({{"manifest.json", kManifest}, {"who", "B"}}));
  EXPECT_EQ(resolveLogged(b, log), cache + "/x.lebundle");
  EXPECT_THAT(log, testing::Not(HasSubstr("!!!")));
}

// ---- the C calls ------------------------------------------------------------

TEST(BundleCApi, ResolveHandleBufferRules) {
  const std::string dir = scratchDir("capi");
  char out[512];
  ASSERT_LT(dir.size() + 1, sizeof out);

  // The buffer must hold the path and its NUL: a size of dir.size()+1 succeeds and clears the last
  // error, while dir.size() fails.
  EXPECT_EQ(le_bundle_resolve_handle(dir.c_str(), out, dir.size() + 1), 1);
  EXPECT_EQ(std::string(out), dir);
  EXPECT_STREQ(le_last_error(), "");

  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(le_bundle_resolve_handle(dir.c_str(), out, dir.size()), -1);
  // On failure the buffer is set to an empty string before -1 is returned.
  EXPECT_EQ(out[0], '\0');
  EXPECT_STREQ(le_last_error(), "le_bundle_resolve_handle: buffer too small");

  // A null path, a null buffer and a zero size each fail with a message that starts with the
  // call's name.
  EXPECT_EQ(le_bundle_resolve_handle(nullptr, out, sizeof out), -1);
  EXPECT_EQ(le_bundle_resolve_handle(dir.c_str(), nullptr, 8), -1);
  EXPECT_EQ(le_bundle_resolve_handle(dir.c_str(), out, 0), -1);
  EXPECT_THAT(le_last_error(), HasSubstr("le_bundle_resolve_handle: "));

  // A failing unpacking is reported with the call's name.
  const std::string c = dir + "/bad.imx";
  spit(c, imx({{"../up", "x"}}));
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(le_bundle_resolve_handle(c.c_str(), out, sizeof out), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(std::string(le_last_error()), "le_bundle_resolve_handle: " + c + ": refusing unsafe member name '../up'");
}

TEST(BundleCApi, ResolveMemberReportsWhetherTheFileIsThere) {
  const std::string dir = scratchDir("capi");
  spit(dir + "/idle_loop/source_index.i32", "si");
  char out[512];

  // resolve_member returns 1 when the resolved file exists and 0 when it does not, still writing
  // the path it would use; -1 means an error.
  EXPECT_EQ(le_bundle_resolve_member(dir.c_str(), "drive/si.i32", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), dir + "/idle_loop/source_index.i32");
  EXPECT_EQ(le_bundle_resolve_member(dir.c_str(), "P.f16", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir + "/P.f16");

  const std::string want = dir + "/P.f16";
  std::memset(out, 'x', sizeof out);
  // The size rule matches resolve_handle: want.size() bytes leave no room for the NUL.
  EXPECT_EQ(le_bundle_resolve_member(dir.c_str(), "P.f16", out, want.size()), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(le_bundle_resolve_member(dir.c_str(), "P.f16", out, want.size() + 1), 0);
  EXPECT_EQ(std::string(out), want);

  // Unpacking failures are recorded; bad arguments leave the text alone.
  const std::string c = dir + "/bad.imx";
  spit(c, imx({{"", "x"}}));
  // The container is unpacked first, so its empty member name fails the call.
  EXPECT_EQ(le_bundle_resolve_member(c.c_str(), "P.f16", out, sizeof out), -1);
  EXPECT_EQ(out[0], '\0');
  const std::string failure = "le_bundle_resolve_member: " + c + ": refusing unsafe member name ''";
  EXPECT_EQ(std::string(le_last_error()), failure);
  EXPECT_EQ(le_bundle_resolve_member(nullptr, "P.f16", out, sizeof out), -1);
  EXPECT_EQ(le_bundle_resolve_member(dir.c_str(), nullptr, out, sizeof out), -1);
  EXPECT_EQ(le_bundle_resolve_member(dir.c_str(), "P.f16", nullptr, 4), -1);
  EXPECT_EQ(le_bundle_resolve_member(dir.c_str(), "P.f16", out, 0), -1);
  // None of the four argument errors replaced the recorded unpacking failure.
  EXPECT_EQ(std::string(le_last_error()), failure);
}

}  // namespace
