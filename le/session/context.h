// The rendering context behind le_ctx: a bundle's manifest, identity, drive
// tables, director renderer, paste compositor and driver cursor, built in that
// order and released in reverse. Sessions borrow a context; it must outlive them.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "le/bundle/identity.h"
#include "le/bundle/manifest.h"
#include "le/driver/cursor.h"
#include "le/paste/paste.h"
#include "le/render/renderer.h"

struct le_ctx {
  // Builds every member in declaration order; a throw releases what was built.
  le_ctx(const std::string& bundleDir, const std::string& modelKey, int threads, const std::string& ep);
  ~le_ctx();
  le_ctx(const le_ctx&) = delete;
  le_ctx& operator=(const le_ctx&) = delete;

  le::Manifest manifest;
  le::Identity identity;
  le::Drive drive;
  std::unique_ptr<le::Renderer> renderer;
  std::unique_ptr<le::Paste> paste;
  int threads;
  std::string ep;
  std::unique_ptr<le::DriverCursor> driver;
  std::vector<uint8_t> frame;         // W x H x 3, the frame le_paste_last returns
  const float* lastCrop = nullptr;    // the last successful render's crop, not owned
  // Set while an utterance session borrows the context: its threads render
  // and paste through the renderer, paste and driver above, which serve one
  // caller at a time.
  std::atomic<bool> lent{false};
};

namespace le {

// The paste mask of a bundle: exactly crop x crop bytes of its mask member
// (bytes beyond are not looked at). Throws "mask read failed: " and the path.
std::vector<uint8_t> readPasteMask(const Manifest& m);

}  // namespace le
