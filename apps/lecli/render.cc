// lecli render: the idle drive loop through le_render_drive_rgba, written as an
// H.264 MP4 or numbered PNGs, with an optional contact sheet.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apps/lecli/commands.h"
#include "apps/lecli/image_out.h"
#include "apps/lecli/output.h"
#include "apps/lecli/video_writer.h"
#include "le/le.h"

namespace lecli {
namespace {

// Lets unique_ptr destroy the context on every return path of cmdRender.
struct CtxDeleter {
  void operator()(le_ctx* c) const { le_destroy(c); }
};

// A trailing slash always means a directory, even one that does not exist yet. Otherwise the path
// counts as a directory only if an existing directory is already there.
bool isDirTarget(const std::string& out) {
  if (!out.empty() && out.back() == '/') return true;
  struct stat st;
  return ::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A progress bar on a terminal, nothing otherwise.
class Progress {
 public:
  // Draws only when stderr is a terminal and --quiet was not given.
  Progress(int total, bool quiet) : total_(total), on_(!quiet && isatty(2)), t0_(Clock::now()) {}
  void step(int done) {
    if (!on_) return;
    double s = std::chrono::duration<double>(Clock::now() - t0_).count();
    // Fills 30 cells in proportion; for example 50 of 200 frames fills 7. The fps shown is the
    // average since the object was constructed.
    int width = 30, filled = total_ > 0 ? done * width / total_ : width;
    std::fprintf(stderr, "\r[%s%s] %d/%d frames  %.1f fps", std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), done, total_, s > 0 ? done / s : 0.0);
    if (done == total_) std::fprintf(stderr, "\n");
  }

 private:
  using Clock = std::chrono::steady_clock;
  int total_;
  bool on_;
  Clock::time_point t0_;
};

}  // namespace

int cmdRender(const Args& a) {
  const std::string out = a.get("--out");
  // Thrown as a UsageError, so main prints the render usage and exits with status 2.
  if (out.empty()) throw UsageError("render needs --out FILE.mp4 or --out DIR/");
  const bool toDir = isDirTarget(out);
  if (!toDir && !hasExtension(out, ".mp4"))
    throw UsageError("--out wants a .mp4 file or a directory (DIR/), got '" + out + "'");
  const std::string sheetPath = a.get("--sheet");
  if (!sheetPath.empty() && !hasExtension(sheetPath, ".png"))
    throw UsageError("--sheet wants a .png file, got '" + sheetPath + "'");
  const std::string model = a.get("--model", "render");
  const bool quiet = a.has("--quiet");

  // Claim the outputs first: a target that cannot be written fails in a
  // moment, not after the whole render.
  std::unique_ptr<PendingFile> videoFile, sheetFile;
  // In directory mode the directory is created up front. Each PNG is then claimed separately when
  // it is written.
  if (toDir)
    makeDirs(out);
  else
    videoFile = std::make_unique<PendingFile>(out);
  if (!sheetPath.empty()) sheetFile = std::make_unique<PendingFile>(sheetPath);

  std::unique_ptr<le_ctx, CtxDeleter> ctx(
      le_create(a.bundle.c_str(), model.c_str(), static_cast<int>(a.getInt("--threads", 0)), libraryEp(a).c_str()));
  if (!ctx) {
    std::fprintf(stderr, "lecli: %s\n", le_last_error());
    return 1;
  }
  const int W = le_width(ctx.get()), H = le_height(ctx.get());
  // A bundle without drive frames is rejected, since the frame index below is taken modulo this
  // count.
  const int loop = le_drive_frames(ctx.get());
  if (loop < 1) {
    std::fprintf(stderr, "lecli: %s has no drive frames to render\n", a.bundle.c_str());
    return 1;
  }
  // --frames may exceed the loop. With 300 frames and a 120-frame loop, frame 180 renders drive
  // frame 60.
  const int frames = static_cast<int>(a.getInt("--frames", loop));

  std::unique_ptr<VideoWriter> video;
  if (videoFile) video = std::make_unique<VideoWriter>(videoFile->path(), W, H, 25);

  // Built even without --sheet, but it only receives frames when a sheet file was claimed.
  ContactSheet sheet(frames, W, H);
  std::vector<uint8_t> rgba(static_cast<size_t>(W) * H * 4), rgb(static_cast<size_t>(W) * H * 3);
  Progress progress(frames, quiet);
  for (int f = 0; f < frames; ++f) {
    // Checked once per frame. Returning here skips every commit, so the PendingFile destructors
    // delete the unfinished video and sheet.
    if (interruptedBy()) return reportInterrupt(out);
    if (!le_render_drive_rgba(ctx.get(), f % loop, rgba.data(), rgba.size())) {
      std::fprintf(stderr, "\nlecli: frame %d: %s\n", f, le_last_error());
      return 1;
    }
    // Drops the alpha channel, because the video writer, the PNGs and the contact sheet all take
    // packed RGB.
    for (size_t i = 0, n = static_cast<size_t>(W) * H; i < n; ++i) {
      rgb[3 * i] = rgba[4 * i];
      rgb[3 * i + 1] = rgba[4 * i + 1];
      rgb[3 * i + 2] = rgba[4 * i + 2];
    }
    if (video) {
      video->write(rgb.data());
    } else {
      char name[32];
      std::snprintf(name, sizeof name, "frame_%06d.png", f);
      // Each PNG has its own pending file and is committed at once. An interrupt therefore leaves
      // only complete, numbered frames in the directory.
      PendingFile png(out + (out.back() == '/' ? "" : "/") + name);
      writePng(png.path(), rgb.data(), W, H);
      png.commit();
    }
    if (sheetFile) sheet.offer(f, rgb.data());
    progress.step(f + 1);
  }
  // The encoder is closed before the rename, so the target name only ever appears for a finished
  // MP4.
  if (video) {
    video->close();
    videoFile->commit();
  }
  if (sheetFile) {
    sheet.write(sheetFile->path());
    sheetFile->commit();
  }
  if (!quiet) std::fprintf(stderr, "lecli: wrote %d frame(s) of %dx%d to %s\n", frames, W, H, out.c_str());
  return 0;
}

}  // namespace lecli
