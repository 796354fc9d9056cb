// Where a bundle keeps its driver and warp-prior videos, and the cursors over
// them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "le/base/log.h"
#include "le/bundle/manifest.h"
#include "le/bundle/resolve.h"
#include "le/driver/cursor.h"

namespace le {
namespace {

// The manifest text, or nothing when it cannot be read: the member names then
// take their defaults.
std::string manifestText(const Manifest& m) {
  // The manifest is read again here, by itself; loadManifest's result carries no member names, so
  // this text is the only place they can come from.
  try {
    return readFile(bundleMember(m.dir, "manifest.json"));
  } catch (const std::exception&) {
    return {};
  }
}

// When optStr finds the key, its value replaces the fallback and is passed through
// checkManifestMember; otherwise the fallback is returned unchecked.
std::string memberName(const std::string& text, const char* key, const char* fallback) {
  std::string name = fallback;
  if (optStr(text, key, name)) checkManifestMember(key, name);
  return name;
}

}  // namespace

// The largest canvas a driver frame may have. The cursor's ring and the
// context's frame are sized from the manifest; a canvas beyond any real video
// is refused before they are allocated.
constexpr int64_t kMaxSide = kMaxCanvasSide;
// 8192 × 8192 is 67,108,864 pixels, so an RGB24 frame of the largest allowed canvas is about 201
// MB.
constexpr int64_t kMaxPixels = int64_t{8192} * 8192;

std::unique_ptr<DriverCursor> DriverCursor::open(const Manifest& m, int lookAhead, int history) {
  // The sides are widened to 64 bits before multiplying, so a canvas such as 50000 × 50000 is
  // compared as 2.5e9 pixels instead of overflowing int.
  if (m.W > kMaxSide || m.H > kMaxSide || int64_t{m.W} * m.H > kMaxPixels)
    throw std::runtime_error("le_driver: the manifest's canvas " + std::to_string(m.W) + "x" + std::to_string(m.H) +
                             " is larger than any driver frame can be (at most " + std::to_string(kMaxSide) +
                             " on a side and " + std::to_string(kMaxPixels) + " pixels) — refusing");
  const std::string text = manifestText(m);
  const std::string frameDir = memberName(text, "target_frames", "target_frames");
  const std::string video = memberName(text, "target_frames_mp4", "target_frames.mp4");
  const std::string framePath = m.dir + "/" + frameDir;

  // Only the last frame's file is probed, using the same name pattern JpgDirSource builds. With NT
  // = 300 this is frame_000299.jpg; a directory missing that file counts as empty.
  char last[32];
  std::snprintf(last, sizeof last, "/frame_%06d.jpg", m.NT - 1);
  const bool populated = exists(framePath + last);

  const char* prefer = std::getenv("LE_DRIVER_PREFER_MP4");
  // The MP4 is preferred only when the variable is exactly "1" and the video opens. Any other
  // value, or an unopenable video, leaves the JPEG directory first.
  const bool preferVideo = prefer && std::strcmp(prefer, "1") == 0 && canOpen(resolveMember(m.dir, video));
  if (preferVideo && populated)
    logf("[le-driver] LE_DRIVER_PREFER_MP4=1 — %s/ is populated and NOT used; %s is the member this consumer reads\n",
         frameDir.c_str(), video.c_str());
  // JPEG frames are used when they are present and the MP4 was not chosen. Every other case falls
  // through to the MP4, which must then open or the session is refused.
  if (!preferVideo && populated) {
    logf("[le-driver] %s/ (raw jpg, %d frames) — read one frame per pull\n", frameDir.c_str(), m.NT);
    return over(driver::openJpgDir(bundleMember(m.dir, frameDir), m.NT, m.W, m.H), lookAhead, history);
  }

  const std::string path = bundleMember(m.dir, video);
  if (!canOpen(path))
    throw std::runtime_error("this bundle carries neither a populated " + frameDir + "/ nor " + video + " (" + path +
                             ") — there is no driver video to play. REFUSING to create a session.");
  auto cursor = over(driver::openMp4(path, m.NT, m.W, m.H), lookAhead, history);
  // The logged look-ahead is shown raised to at least 1 and the history to at least 0.
  logf("[le-driver] %s decoded IN PLACE (%s, %d frames %dx%d, look-ahead %d, history %d) — no frame of the driver is "
       "expanded ahead of the paste\n",
       video.c_str(), cursor->name.c_str(), m.NT, m.W, m.H, std::max(lookAhead, 1), std::max(history, 0));
  return cursor;
}

// Unlike open, no canvas limit is checked here; the prior's frames are m.crop on a side, not W ×
// H.
std::unique_ptr<DriverCursor> DriverCursor::openPrior(const Manifest& m, int lookAhead, int history) {
  const std::string member = memberName(manifestText(m), "P_hevc", "P_hevc.mov");
  const std::string path = bundleMember(m.dir, member);
  if (!canOpen(path))
    throw std::runtime_error("this bundle carries neither a raw P.f16 nor " + member + " (" + path +
                             ") — there is no warp prior to play. REFUSING to create a session.");
  // Each row is crop × crop × 6 bytes of half floats, so cursor->frameBytes follows crop, not the
  // manifest's canvas.
  auto cursor = over(driver::openPriorHevc(path, m.NT, m.crop), lookAhead, history);
  logf("[le-prior] %s decoded IN PLACE (%s, %d frames %dx%d f16 CHW, look-ahead %d, history %d) — no P.f16 is "
       "expanded or mapped\n",
       member.c_str(), cursor->name.c_str(), m.NT, m.crop, m.crop, std::max(lookAhead, 1), std::max(history, 0));
  return cursor;
}

}  // namespace le
