/*
 * Writes packed RGB frames as PNGs and builds a contact sheet from a run. A ContactSheet picks its
 * frame indices when it is constructed, keeps a box-averaged thumbnail of each frame it is offered
 * that is one of them, and tiles the kept ones into a single PNG on write.
 */
#include "apps/lecli/image_out.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "le/driver/source.h"

namespace lecli {

void writePng(const std::string& path, const uint8_t* rgb, int w, int h) { le::writePNG(path, rgb, w, h); }

// The error code from create_directories is ignored; success is judged only by whether a directory
// exists afterwards, so a directory that already exists is fine.
void makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir)) throw std::runtime_error("cannot create directory " + dir);
}

namespace {
constexpr int kMaxThumbs = 12;
constexpr int kColumns = 4;
constexpr int kThumbWidth = 320;
}  // namespace

ContactSheet::ContactSheet(int frames, int w, int h) : frames_(frames), w_(w), h_(h) {
  // Thumbnails are at most 320 wide, never upscaled, and keep the aspect ratio. For a 1920x1080
  // frame this gives 320x180, and th_ is at least 1.
  tw_ = std::min(w, kThumbWidth);
  th_ = std::max(1, static_cast<int>(static_cast<long long>(h) * tw_ / w));
  int n = std::min(frames, kMaxThumbs);
  // Spreads up to 12 indices evenly from the first frame to the last. With 100 frames they are 0,
  // 9, 18, …, 90, 99; with 5 frames they are 0 to 4.
  for (int i = 0; i < n; ++i) picks_.push_back(n == 1 ? 0 : static_cast<int>(static_cast<long long>(i) * (frames - 1) / (n - 1)));
  picks_.erase(std::unique(picks_.begin(), picks_.end()), picks_.end());
  thumbs_.resize(picks_.size());
}

void ContactSheet::offer(int index, const uint8_t* rgb) {
  // Frames that are not picked are ignored. Offering any frame index that is not one of the picks,
  // in any order, costs only the search.
  auto it = std::find(picks_.begin(), picks_.end(), index);
  if (it == picks_.end()) return;
  auto& t = thumbs_[static_cast<size_t>(it - picks_.begin())];
  t.assign(static_cast<size_t>(tw_) * th_ * 3, 0);
  // Box average over the source pixels each thumbnail pixel covers.
  for (int y = 0; y < th_; ++y) {
    // Each thumbnail row covers source rows [y0, y1), at least one row wide. From 1080 down to 180
    // that is 6 rows per thumbnail row, and 6 columns likewise for 1920 down to 320.
    int y0 = static_cast<int>(static_cast<long long>(y) * h_ / th_);
    int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * h_ / th_));
    for (int x = 0; x < tw_; ++x) {
      int x0 = static_cast<int>(static_cast<long long>(x) * w_ / tw_);
      int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * w_ / tw_));
      for (int c = 0; c < 3; ++c) {
        long sum = 0;
        for (int yy = y0; yy < y1; ++yy)
          for (int xx = x0; xx < x1; ++xx) sum += rgb[(static_cast<size_t>(yy) * w_ + xx) * 3 + c];
        t[(static_cast<size_t>(y) * tw_ + x) * 3 + c] = static_cast<uint8_t>(sum / ((y1 - y0) * (x1 - x0)));
      }
    }
  }
}

void ContactSheet::write(const std::string& path) const {
  int n = static_cast<int>(thumbs_.size());
  // Lays the sheet out in 4 columns with 4-pixel gaps. Twelve 320x180 thumbnails give 1300x556;
  // with no picks at all the sheet is a blank 4x4 image.
  int cols = std::min(n, kColumns), rows = (n + kColumns - 1) / kColumns;
  int gap = 4, sw = cols * tw_ + (cols + 1) * gap, sh = rows * th_ + (rows + 1) * gap;
  // Every channel starts at 24, so a pick that was never offered leaves a dark empty cell.
  std::vector<uint8_t> sheet(static_cast<size_t>(sw) * sh * 3, 24);
  for (int i = 0; i < n; ++i) {
    if (thumbs_[static_cast<size_t>(i)].empty()) continue;
    int ox = gap + (i % kColumns) * (tw_ + gap), oy = gap + (i / kColumns) * (th_ + gap);
    for (int y = 0; y < th_; ++y)
      std::copy_n(&thumbs_[static_cast<size_t>(i)][static_cast<size_t>(y) * tw_ * 3], static_cast<size_t>(tw_) * 3,
                  &sheet[(static_cast<size_t>(oy + y) * sw + ox) * 3]);
  }
  writePng(path, sheet.data(), sw, sh);
}

}  // namespace lecli
