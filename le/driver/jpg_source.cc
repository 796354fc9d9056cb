// The per-frame JPEG directory source, and the image file helpers offered to
// hosts. stb is compiled static here so that no other copy in a host or a
// module can clash with ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "le/bundle/paths.h"
#include "le/driver/source.h"

namespace le {

std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h) {
  int iw = 0, ih = 0, n = 0;
  stbi_uc* px = stbi_load(path.c_str(), &iw, &ih, &n, 3);
  if (!px) throw std::runtime_error("decode failed: " + path);
  std::vector<uint8_t> out(px, px + static_cast<size_t>(iw) * ih * 3);
  stbi_image_free(px);
  if (w) *w = iw;
  if (h) *h = ih;
  return out;
}

void writePNG(const std::string& path, const uint8_t* rgb, int w, int h) {
  if (!rgb || w <= 0 || h <= 0 || !stbi_write_png(path.c_str(), w, h, 3, rgb, w * 3))
    throw std::runtime_error("png write failed: " + path);
}

}  // namespace le

namespace le::driver {
namespace {

class JpgDirSource final : public Source {
 public:
  // Frame 0's header is read here, so the cursor sizes its ring from a frame
  // that exists rather than from the manifest alone.
  JpgDirSource(std::string dir, int nt, int w, int h) : dir_(std::move(dir)), NT_(nt), W_(w), H_(h) {
    checkHeader(framePath(0));
  }

  int NT() const override { return NT_; }
  int W() const override { return W_; }
  int H() const override { return H_; }

  bool next(uint8_t* out) override {
    if (cur_ >= NT_) return false;
    const std::string path = framePath(cur_);
    checkHeader(path);
    int w = 0, h = 0;
    std::vector<uint8_t> rgb = loadImageRGB(path, &w, &h);
    if (w != W_ || h != H_) throw wrongSize(path, w, h);
    std::memcpy(out, rgb.data(), frameBytes());
    ++cur_;
    return true;
  }

  void rewind() override { cur_ = 0; }

  void seek(int f) override {
    if (f < 0 || f >= NT_) throw std::runtime_error("le_driver: seek outside the member");
    cur_ = f;
  }

  std::string name() const override { return "jpg/stb"; }
  // One frame is decoded per call and released before it returns.
  size_t residentBytes() const override { return 0; }

 private:
  // The size a frame file declares, checked before anything is decoded: a
  // header may claim any size, and decoding it would allocate that much.
  // A frame must be a regular file in the frame directory: a FIFO would block
  // the decoder, and a link out of the directory would read another file.
  void checkHeader(const std::string& path) const {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("decode failed: " + path);
    if (!within(dir_, path))
      throw std::runtime_error("le_driver: " + path + " leads outside " + dir_ +
                               " through a symbolic link — REFUSING to read it");
    int w = 0, h = 0, n = 0;
    if (!stbi_info(path.c_str(), &w, &h, &n)) throw std::runtime_error("decode failed: " + path);
    if (w != W_ || h != H_) throw wrongSize(path, w, h);
  }

  std::runtime_error wrongSize(const std::string& path, int w, int h) const {
    return std::runtime_error("le_driver: " + path + " is " + std::to_string(w) + "x" + std::to_string(h) +
                              ", the manifest says " + std::to_string(W_) + "x" + std::to_string(H_) + " — refusing");
  }

  // Not cut to a fixed buffer: a truncated path would name some other file.
  std::string framePath(int f) const {
    char num[32];
    std::snprintf(num, sizeof num, "%06d", f);
    return dir_ + "/frame_" + num + ".jpg";
  }

  std::string dir_;
  int NT_, W_, H_;
  int32_t cur_ = 0;
};

}  // namespace

std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H) {
  return std::make_unique<JpgDirSource>(dir, NT, W, H);
}

}  // namespace le::driver
