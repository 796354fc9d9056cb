/*
 * Implements the C entry points over an le_ctx: creation from a bundle, size queries, rendering a
 * crop from keypoints or from a drive-table row, and pasting a crop into a full driver frame as
 * RGB or RGBA. Most entry points run their body through guard with the value they return on
 * failure. A render stores the renderer's crop pointer in lastCrop, which le_paste_last and the
 * rgba calls later composite into the context's frame buffer, so pasting the last crop needs a
 * successful render first. Every call that renders or pastes refuses a context lent to an
 * utterance session.
 */
#include "le/session/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "le/base/capi.h"
#include "le/base/export.h"
#include "le/bundle/resolve.h"
#include "le/le.h"
#include "le/pool/pool.h"
#include "le/usage/counters.h"

namespace le {

std::vector<uint8_t> readPasteMask(const Manifest& m) {
  // One byte per crop pixel: a crop of 512 needs 262144 bytes.
  const size_t n = static_cast<size_t>(m.crop) * static_cast<size_t>(m.crop);
  // The message starts with the fixed text hosts match on, then names the file.
  const std::string path = bundleMember(m.dir, "mask_512.u8");
  // Shared by the size check and a read that ends early; a 1000-byte file with crop 512 reports
  // "holds 1000 of the 262144 bytes a 512x512 mask needs".
  const auto shortBy = [&](uint64_t got) {
    return std::runtime_error("mask read failed: " + path + " holds " + std::to_string(got) + " of the " +
                              std::to_string(n) + " bytes a " + std::to_string(m.crop) + "x" +
                              std::to_string(m.crop) + " mask needs");
  };
  // A regular file at least crop x crop bytes long, checked before the mask
  // is allocated; opened without blocking, so a FIFO is refused, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("mask read failed: cannot open " + path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("mask read failed: cannot open " + path);
  }
  // A longer file passes, and only its first n bytes are read.
  if (static_cast<uint64_t>(st.st_size) < n) {
    ::close(fd);
    throw shortBy(static_cast<uint64_t>(st.st_size));
  }
  std::vector<uint8_t> mask(n);
  size_t got = 0;
  // read may return fewer bytes than asked, so it loops; EINTR retries, while end of file (the
  // file shrank after fstat) or an error ends the loop and falls to the short-read throw below.
  while (got < n) {
    const ssize_t r = ::read(fd, mask.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != n) throw shortBy(got);
  return mask;
}

}  // namespace le

// Members initialise in declaration order, and identity, drive, renderer, paste and driver all
// read manifest, which is declared first; the counter is bumped only after every member is built,
// so a failed construction is not counted.
le_ctx::le_ctx(const std::string& bundleDir, const std::string& modelKey, int threads_, const std::string& ep_)
    : manifest(le::loadManifest(bundleDir)),
      identity(manifest),
      drive(le::loadDrive(manifest)),
      renderer(std::make_unique<le::Renderer>(manifest, identity, modelKey, threads_, ep_)),
      paste(std::make_unique<le::Paste>(le::readPasteMask(manifest), manifest.crop, manifest.unsharp)),
      threads(threads_),
      ep(ep_),
      driver(le::DriverCursor::open(manifest, 2, 11)),
      frame(static_cast<size_t>(manifest.W) * static_cast<size_t>(manifest.H) * 3, 0) {
  le::usage::add(le::usage::Counter::contextsCreated);
}

le_ctx::~le_ctx() { le::usage::add(le::usage::Counter::contextsDestroyed); }

using le::capi::ArgError;
using le::capi::Family;
using le::capi::guard;

namespace {

// Source frames are indexed 0 .. NT-1.
bool validSource(const le_ctx* ctx, int si) { return si >= 0 && si < ctx->manifest.NT; }

// A context lent to an utterance session renders for that session only.
void notLent(const le_ctx* ctx) {
  if (ctx->lent.load())
    throw std::runtime_error("this context is lent to an utterance session, which renders and pastes through it — "
                             "use a context of its own");
}

size_t rgbBytes(const le_ctx* ctx) {
  return static_cast<size_t>(ctx->manifest.W) * static_cast<size_t>(ctx->manifest.H) * 3;
}

// Composites the last crop into driver frame si of the context's frame buffer.
const uint8_t* pasteLast(le_ctx* ctx, int si) {
  // pullAt writes driver frame si into frame, then the last crop is blended over it with that
  // source frame's matrix; lastCrop points into the renderer's buffer, so it reflects the most
  // recent render.
  ctx->driver->pullAt(si, ctx->frame.data());
  ctx->paste->composite(ctx->lastCrop, 255.0f, ctx->identity.M(si), ctx->frame.data(), ctx->manifest.W,
                        ctx->manifest.H);
  return ctx->frame.data();
}

// The RGBA paste shared by the two rgba calls, after their render succeeded.
int pasteRgba(le_ctx* ctx, int si, uint8_t* out, size_t outBytes) {
  const size_t pixels = static_cast<size_t>(ctx->manifest.W) * static_cast<size_t>(ctx->manifest.H);
  // out receives 4 bytes per pixel: a 1920x1080 frame needs 8294400 bytes.
  if (!out || outBytes < pixels * 4) {
    le::capi::setError(Family::ctx, "le_render_*_rgba: out buffer too small");
    return 0;
  }
  // le_paste_last records its own error when it fails.
  const uint8_t* rgb = le_paste_last(ctx, si);
  if (!rgb) return 0;
  // Expands the RGB frame to RGBA with every alpha byte 255.
  for (size_t i = 0; i < pixels; ++i) {
    out[4 * i] = rgb[3 * i];
    out[4 * i + 1] = rgb[3 * i + 1];
    out[4 * i + 2] = rgb[3 * i + 2];
    out[4 * i + 3] = 255;
  }
  return 1;
}

}  // namespace

extern "C" {

LE_API le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads, const char* ep) {
  return guard(Family::ctx, "le_create", static_cast<le_ctx*>(nullptr), [&] {
    if (!bundle_dir || !model_key) throw ArgError("le_create: NULL bundle_dir/model_key");
    // A non-positive thread count is replaced here, before the renderer sees it; a null ep becomes
    // "", the ORT CPU provider.
    if (threads <= 0) threads = le::pool::threads();
    return new le_ctx(bundle_dir, model_key, threads, ep ? ep : "");
  });
}

// Deleting a null context does nothing.
LE_API void le_destroy(le_ctx* ctx) { delete ctx; }

// The size queries answer 0 for a null context and record no error.
LE_API int le_nt(le_ctx* ctx) { return ctx ? ctx->manifest.NT : 0; }
LE_API int le_width(le_ctx* ctx) { return ctx ? ctx->manifest.W : 0; }
LE_API int le_height(le_ctx* ctx) { return ctx ? ctx->manifest.H : 0; }
LE_API int le_crop(le_ctx* ctx) { return ctx ? ctx->manifest.crop : 0; }
LE_API int le_drive_frames(le_ctx* ctx) { return ctx ? ctx->manifest.frames : 0; }

LE_API const float* le_render_kp_crop(le_ctx* ctx, int si, const float* xs, const float* xd) {
  return guard(Family::ctx, "le_render_kp_crop", static_cast<const float*>(nullptr), [&] {
    if (!ctx || !xs || !xd || !validSource(ctx, si)) throw ArgError("le_render_kp_crop: bad args");
    notLent(ctx);
    // One frame: &si is a one-element index array, and the returned crop stays valid only until
    // the next render on this context.
    const float* crop = ctx->renderer->render(&si, xs, xd, 1);
    ctx->lastCrop = crop;
    return crop;
  });
}

LE_API const float* le_render_drive_crop(le_ctx* ctx, int frame) {
  // Not run through guard, so it validates the frame and records the error itself.
  if (!ctx || frame < 0 || frame >= ctx->drive.frames) {
    le::capi::setError(Family::ctx, "le_render_drive_crop: bad frame index");
    return nullptr;
  }
  // 21 keypoints x 3 floats per frame: frame 2 starts at float 126.
  const size_t row = static_cast<size_t>(frame) * 63;
  return le_render_kp_crop(ctx, ctx->drive.si[frame], &ctx->drive.xs[row], &ctx->drive.xd[row]);
}

// Writes into the caller's buffer, not the context's frame, and leaves lastCrop unchanged.
LE_API int le_paste_crop(le_ctx* ctx, int si, const float* crop, uint8_t* out, size_t out_bytes) {
  return guard(Family::ctx, "le_paste_crop", 0, [&] {
    if (!ctx || !crop || !out || !validSource(ctx, si) || out_bytes < rgbBytes(ctx))
      throw ArgError("le_paste_crop: bad args / out too small");
    notLent(ctx);
    ctx->driver->pullAt(si, out);
    ctx->paste->composite(crop, 255.0f, ctx->identity.M(si), out, ctx->manifest.W, ctx->manifest.H);
    return 1;
  });
}

LE_API const uint8_t* le_paste_last(le_ctx* ctx, int si) {
  return guard(Family::ctx, "le_paste_last", static_cast<const uint8_t*>(nullptr), [&] {
    // lastCrop is null until a render has succeeded.
    if (!ctx || !ctx->lastCrop || !validSource(ctx, si)) throw ArgError("le_paste_last: bad args / no prior render");
    notLent(ctx);
    return pasteLast(ctx, si);
  });
}

// A null context fails inside the crop render, which records its bad-args
// message: the rgba calls never return 0 with an earlier failure's text.
LE_API int le_render_kp_rgba(le_ctx* ctx, int si, const float* xs, const float* xd, uint8_t* out, size_t out_bytes) {
  if (!le_render_kp_crop(ctx, si, xs, xd)) return 0;
  return pasteRgba(ctx, si, out, out_bytes);
}

LE_API int le_render_drive_rgba(le_ctx* ctx, int frame, uint8_t* out, size_t out_bytes) {
  if (!le_render_drive_crop(ctx, frame)) return 0;
  // drive.si[frame] is read only after the render accepted the frame, so frame is in range.
  return pasteRgba(ctx, ctx->drive.si[frame], out, out_bytes);
}

LE_API const uint8_t* le_target_frame(le_ctx* ctx, int si) {
  return guard(Family::ctx, "le_target_frame", static_cast<const uint8_t*>(nullptr), [&] {
    if (!ctx || !validSource(ctx, si)) throw ArgError("le_target_frame: bad args");
    notLent(ctx);
    int got = 0;
    // Returns the driver frame as pullAt gives it, with no crop composited.
    return ctx->driver->pullAt(si, &got);
  });
}

}  // extern "C"
