// A bundle may come from anywhere: a member that a symbolic link inside it
// leads out of is never read, whichever loader reaches it first. Each row
// copies a forged bundle, moves one member out of it, leaves a link in its
// place, and opens the bundle through the C call a host would use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "le/le.h"
#include "le/le_a2x.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

// The error text of opening the bundle at dir, "" when it opened.
using Open = std::function<std::string(const std::string& dir)>;

std::string viaContext(const std::string& dir) {
  le_ctx* c = le_create(dir.c_str(), "render", 1, nullptr);
  if (c) {
    le_destroy(c);
    return "";
  }
  return le_last_error();
}

std::string viaA2x(const std::string& dir) {
  const le::test::ScopedEnv w2v("W2V_ONNX", le::test::forged("w2v/legacy/w2v.onnx").c_str());
  le_a2x* a = le_a2x_create(dir.c_str(), 1);
  if (a) {
    le_a2x_destroy(a);
    return "";
  }
  return le_a2x_last_error();
}

std::string viaMotion(const std::string& dir) {
  le_motion* m = le_motion_create(dir.c_str(), 1, nullptr);
  if (m) {
    le_motion_destroy(m);
    return "";
  }
  return le_motion_last_error();
}

std::string viaTeeth(const std::string& dir) {
  char err[1024] = "";
  le_tessera_members* m = le_tessera_members_open(dir.c_str(), err, sizeof err);
  if (m) {
    le_tessera_members_close(m);
    return "";
  }
  return err;
}

TEST(LinksOut, NoLoaderFollowsALinkOutOfTheBundle) {
  struct Case {
    const char* fixture;
    const char* member;
    Open open;
  } cases[] = {
      {"tiny", "manifest.json", viaContext},
      {"tiny", "model_render.onnx", viaContext},
      {"tiny", "lip_template.v1.json", viaContext},
      {"a2x", "a2x_pos.f32", viaA2x},
      {"a2x", "a2x_enc_stream.onnx", viaA2x},
      {"motion", "meta.json", viaMotion},
      {"motion", "emo.bin", viaMotion},
      {"motion", "lmdm.onnx", viaMotion},
      {"tiny_tessera", "tessera_head.v1.pt", viaTeeth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.member);
    const std::string root = le::test::scratchDir("links_out");
    const std::string dir = root + "/bundle", outside = root + "/elsewhere";
    fs::copy(le::test::forged(c.fixture), dir, fs::copy_options::recursive);
    ASSERT_EQ(c.open(dir), "") << "the untouched copy must open";

    fs::create_directory(outside);
    const std::string member = dir + "/" + c.member, moved = outside + "/" + c.member;
    fs::rename(member, moved);
    ASSERT_EQ(::symlink(moved.c_str(), member.c_str()), 0);
    const std::string refusal = std::string("this bundle's member ") + c.member + " (" + member +
                                ") leads outside the bundle through a symbolic link — REFUSING to read it";
    EXPECT_NE(c.open(dir).find(refusal), std::string::npos) << c.open(dir);
  }
}

}  // namespace
