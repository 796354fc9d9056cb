// FFmpeg-decoded sources: the driver video to packed RGB24 and the 4:4:4 warp
// prior to planar half floats. Seeking is frame-exact by decoding forward from
// the current position or from the start; keyframe seeking would hand out a
// neighbouring frame, which for a paste is a wrong face on the right body.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "le/base/log.h"
#include "le/driver/ffmpeg_holders.h"
#include "le/driver/source.h"
#include "le/simd/simd.h"

namespace le {

namespace {

// Gives the libavcodec version this code was compiled against, taken from the header macros rather
// than from the loaded library.
std::string builtAvcodecVersion() {
  return std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
         std::to_string(LIBAVCODEC_VERSION_MICRO);
}

}  // namespace

std::string movieDecoderBuild() { return "libavcodec " + builtAvcodecVersion() + " / " + avcodec_configuration(); }

}  // namespace le

namespace le::driver {
namespace {

// The hardware decoder is tried only for a driver video whose codec is H.264. Any failure falls
// back to the software decoder.
constexpr const char* kHwDecoder = "h264_cuvid";

std::string avError(int err) { return ff::errorText(err); }

std::string pixFmtName(int fmt) {
  const char* n = av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt));
  return n ? n : "?";
}

using ff::CodecPtr;

// The containers a bundle video may come in. Anything else is refused before
// its demuxer runs: a playlist, a concat list or an image-sequence pattern
// would read other files than the member.
constexpr const char* kBundleFormats = "mov,matroska,h264,hevc,mpegts";

// The demuxer for a bundle video, chosen from its first bytes with only the
// file protocol available. Throws for anything outside kBundleFormats.
const AVInputFormat* probeBundleVideo(const std::string& path) {
  // Only a regular file: a FIFO or a device would block or never end.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("le_driver: " + path + " is not a readable container");
  AVDictionary* opts = nullptr;
  // Only the file protocol is allowed for this read. The "file:" prefix stops a name containing a
  // colon from being taken as another protocol.
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  AVIOContext* pb = nullptr;
  const int opened = avio_open2(&pb, ("file:" + path).c_str(), AVIO_FLAG_READ, nullptr, &opts);
  av_dict_free(&opts);
  if (opened < 0) throw std::runtime_error("le_driver: " + path + " is not a readable container");
  const AVInputFormat* format = nullptr;
  // Guesses the demuxer from the first bytes. This probe context is closed right after, and
  // openAll opens the file again.
  const int score = av_probe_input_buffer2(pb, &format, path.c_str(), nullptr, 0, 0);
  avio_closep(&pb);
  if (score < 0 || !format) throw std::runtime_error("le_driver: " + path + " is not a readable container");
  // Refuses any demuxer that kBundleFormats does not list.
  if (av_match_list(format->name, kBundleFormats, ',') <= 0)
    throw std::runtime_error("le_driver: " + path + " is a " + format->name +
                             " stream, and a bundle video is one of mov/mp4, matroska, raw h264/hevc or mpegts — "
                             "REFUSING to open it (its demuxer may read other files than the member)");
  return format;
}

enum class Mode { driver, prior };

class FfSource final : public Source {
 public:
  // Opens the container and decoder in the constructor, so a missing, foreign or mismatched file
  // throws here.
  FfSource(Mode mode, std::string path, int nt, int w, int h) : mode_(mode), path_(std::move(path)), NT_(nt), W_(w), H_(h) {
    if (mode_ == Mode::prior) {
      // lut_ maps each 8-bit channel value v to v/255 as a half float, so 0 gives 0.0 and 255
      // gives 1.0. Only prior mode uses it.
      for (int v = 0; v < 256; ++v) lut_[v] = le::f32ToF16(static_cast<float>(v) / 255.0f);
    }
    openAll();
  }

  int NT() const override { return NT_; }
  int W() const override { return W_; }
  int H() const override { return H_; }
  // Driver frames are packed RGB24 at 3 bytes a pixel. Prior frames are three planes of 2-byte
  // halves at 6 bytes a pixel, so a 256x256 prior is 393216 bytes.
  size_t frameBytes() const override {
    return static_cast<size_t>(W_) * H_ * (mode_ == Mode::prior ? 6 : 3);
  }
  std::string name() const override { return name_; }

  bool next(uint8_t* out) override {
    // Only after a failed reopen is there no decoder.
    if (!dec_) throw std::runtime_error("le_driver: " + path_ + " is not a readable container");
    for (;;) {
      // A frame already buffered in the decoder is taken first. EAGAIN means the decoder needs
      // input, so one packet is read and, if it belongs to the video stream, sent.
      int r = avcodec_receive_frame(dec_.get(), frame_.get());
      if (r == 0) break;
      if (r == AVERROR_EOF) return false;
      if (r != AVERROR(EAGAIN))
        throw std::runtime_error("le_driver: " + path_ + " decode fault at frame " + std::to_string(decoded_) + " (" +
                                 avError(r) + ")");
      // After the flush packet nothing more can be read, so a decoder that still wants input means
      // the stream is finished.
      if (draining_) return false;
      r = av_read_frame(fmt_.get(), pkt_.get());
      if (r < 0) {
        if (r != AVERROR_EOF) throw std::runtime_error("le_driver: " + path_ + " read fault (" + avError(r) + ")");
        // At end of file a null packet switches the decoder to draining. The frames it still
        // holds, several with frame threading, then come out before AVERROR_EOF.
        avcodec_send_packet(dec_.get(), nullptr);
        draining_ = true;
        continue;
      }
      if (pkt_->stream_index == videoStream_) {
        // Tracks the largest packet for residentBytes. Relaxed atomics suffice because the value
        // is only an estimate read from another thread.
        if (pkt_->size > maxPacket_.load(std::memory_order_relaxed))
          maxPacket_.store(pkt_->size, std::memory_order_relaxed);
        r = avcodec_send_packet(dec_.get(), pkt_.get());
        if (r < 0 && r != AVERROR(EAGAIN)) {
          av_packet_unref(pkt_.get());
          throw std::runtime_error("le_driver: " + path_ + " packet refused (" + avError(r) + ")");
        }
      }
      av_packet_unref(pkt_.get());
    }

    // Releases the decoded frame's buffers on every exit, including the throws below, so the next
    // receive starts with an empty frame.
    struct Unref {
      AVFrame* f;
      ~Unref() { av_frame_unref(f); }
    } unref{frame_.get()};
    const AVFrame* f = frame_.get();
    if (f->width != W_ || f->height != H_)
      throw std::runtime_error("le_driver: " + path_ + " changed size mid-stream — refusing");
    if (mode_ == Mode::prior)
      toPlanarHalf(f, reinterpret_cast<uint16_t*>(out));
    else
      toRgb24(f, out);
    ++decoded_;
    return true;
  }

  void rewind() override {
    // Rewinds the demuxer to the start and flushes the decoder, so no frame from the old position
    // comes out. decoded_ restarts at 0, so it stays the index of the next frame next() returns.
    if (fmt_ && av_seek_frame(fmt_.get(), videoStream_, 0, AVSEEK_FLAG_BACKWARD) >= 0) {
      avcodec_flush_buffers(dec_.get());
      draining_ = false;
      decoded_ = 0;
      return;
    }
    // A container that cannot seek is read again from its first byte.
    closeAll();
    // If openAll throws here, dec_ stays reset and next() reports the container as unreadable.
    openAll();
  }

  void seek(int f) override {
    if (f < 0 || f >= NT_) throw std::runtime_error("le_driver: seek outside the member");
    // Seeking is frame-exact by decoding forward. Example: at decoded_ 10, seek(4) rewinds and
    // decodes frames 0 to 3 into scratch, while seek(12) decodes only 10 and 11.
    if (decoded_ > f) rewind();
    if (decoded_ == f) return;
    std::vector<uint8_t> scratch(frameBytes());
    while (decoded_ < f) {
      if (!next(scratch.data()))
        throw std::runtime_error("le_driver: " + path_ + " ended at frame " + std::to_string(decoded_) +
                                 " while seeking to " + std::to_string(f));
    }
  }

  size_t residentBytes() const override {
    // Estimates one decoded picture at W*H*3/2 bytes for 4:2:0 or W*H*3 for 4:4:4, times the
    // decoder threads plus 5 (6 with no decoder open), plus the largest packet. A 1920x1080 driver
    // on 4 threads gives 3110400 * 9 bytes plus that packet.
    const size_t base = mode_ == Mode::prior ? static_cast<size_t>(W_) * H_ * 3 : static_cast<size_t>(W_) * H_ * 3 / 2;
    const int threads = decoderThreads_.load(std::memory_order_relaxed);
    const size_t frames = threads >= 0 ? static_cast<size_t>(std::max(threads, 1)) + 5 : 6;
    return static_cast<size_t>(maxPacket_.load(std::memory_order_relaxed)) + base * frames;
  }

 private:
  void openAll() {
    AVFormatContext* fc = nullptr;
    // The probe fixes the demuxer. The whitelists are passed again so the opened context stays
    // limited to these formats and to plain files.
    const AVInputFormat* format = probeBundleVideo(path_);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kBundleFormats, 0);
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&fc, ("file:" + path_).c_str(), format, &opts);
    av_dict_free(&opts);
    if (opened < 0) throw std::runtime_error("le_driver: " + path_ + " is not a readable container");
    fmt_.reset(fc);
    if (avformat_find_stream_info(fmt_.get(), nullptr) < 0)
      throw std::runtime_error("le_driver: " + path_ + " carries no stream info");

    videoStream_ = -1;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
      if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        videoStream_ = static_cast<int>(i);
        break;
      }
    }
    if (videoStream_ < 0) throw std::runtime_error("le_driver: " + path_ + " has no video stream");
    const AVStream* st = fmt_->streams[videoStream_];
    const AVCodecParameters* par = st->codecpar;
    if (par->width != W_ || par->height != H_)
      throw std::runtime_error("le_driver: " + path_ + " is " + std::to_string(par->width) + "x" +
                               std::to_string(par->height) + ", the manifest says " + std::to_string(W_) + "x" +
                               std::to_string(H_) + " — refusing to rescale the driver");
    // nb_frames is 0 when the container states no count, so only a stated count is compared with
    // NT. A shorter stream is caught when next() ends early in the cursor's worker.
    if (st->nb_frames > 0 && st->nb_frames != NT_)
      throw std::runtime_error("le_driver: " + path_ + " carries " + std::to_string(st->nb_frames) +
                               " frames, the manifest says NT=" + std::to_string(NT_) +
                               " — member/manifest mismatch, refusing");

    const AVCodec* codec = chooseDecoder(par);

    pkt_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!pkt_ || !frame_) throw std::runtime_error("le_driver: out of memory");
    draining_ = false;
    decoded_ = 0;
    // By this point chooseDecoder has set dec_, and its thread count feeds residentBytes.
    decoderThreads_.store(dec_->thread_count, std::memory_order_relaxed);
    name_ = std::string(mode_ == Mode::prior ? "hevc444/libavcodec " : "mp4/libavcodec ") + builtAvcodecVersion() +
            " " + codec->name;
  }

  // decoderThreads_ is reset first so that residentBytes, read from another thread, falls back to
  // its 6-frame estimate. The decoder is freed before the demuxer.
  void closeAll() {
    decoderThreads_.store(-1, std::memory_order_relaxed);
    frame_.reset();
    pkt_.reset();
    dec_.reset();
    fmt_.reset();
    videoStream_ = -1;
  }

  static CodecPtr contextFor(const AVCodec* codec, const AVCodecParameters* par) {
    CodecPtr c(avcodec_alloc_context3(codec));
    if (!c) throw std::runtime_error("le_driver: avcodec_alloc_context3 failed");
    if (avcodec_parameters_to_context(c.get(), par) < 0)
      throw std::runtime_error("le_driver: avcodec_parameters_to_context failed");
    return c;
  }

  // Sets dec_ and returns the decoder it runs.
  const AVCodec* chooseDecoder(const AVCodecParameters* par) {
    // Only the exact value "0" disables the hardware attempt. Leaving it unset or setting any
    // other value allows it for an H.264 driver.
    const char* env = std::getenv("LE_DRIVER_HWDEC");
    if (env && std::strcmp(env, "0") == 0) {
      logf("[le-driver] LE_DRIVER_HWDEC=0 — %s not attempted; the software decoder is the one decoder on this fleet "
           "(same samples)\n",
           kHwDecoder);
    } else if (mode_ == Mode::driver && par->codec_id == AV_CODEC_ID_H264) {
      if (const AVCodec* hw = avcodec_find_decoder_by_name(kHwDecoder)) {
        CodecPtr c = contextFor(hw, par);
        // A single thread here makes residentBytes count 6 frames for the hardware decoder.
        c->thread_count = 1;
        if (avcodec_open2(c.get(), hw, nullptr) == 0) {
          dec_ = std::move(c);
          return hw;
        }
        c.reset();
        logf("[le-driver] %s refused %s — falling back to the software h264 decoder (same samples, more CPU)\n",
             kHwDecoder, path_.c_str());
      }
    }
    const AVCodec* sw = avcodec_find_decoder(par->codec_id);
    if (!sw)
      throw std::runtime_error("le_driver: no decoder for " + path_ + " (codec id " +
                               std::to_string(static_cast<int>(par->codec_id)) + ")");
    CodecPtr c = contextFor(sw, par);
    // With four frame threads, several frames are in flight, so output lags input and the draining
    // at end of file returns the last ones.
    c->thread_count = 4;
    c->thread_type = FF_THREAD_FRAME;
    if (avcodec_open2(c.get(), sw, nullptr) < 0)
      throw std::runtime_error("le_driver: could not open the decoder for " + path_);
    dec_ = std::move(c);
    return sw;
  }

  void toRgb24(const AVFrame* f, uint8_t* out) const {
    int step;
    // step is the distance between chroma samples in the U row. It is 1 for yuv420p's separate
    // planes and 2 for nv12, where V is the byte after each U.
    if (f->format == AV_PIX_FMT_YUV420P)
      step = 1;
    else if (f->format == AV_PIX_FMT_NV12)
      step = 2;
    else
      throw std::runtime_error("le_driver: " + path_ + " decoded to " + pixFmtName(f->format) +
                               ", not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) — "
                               "refusing rather than pasting onto a different pixel domain");
    const size_t rowBytes = static_cast<size_t>(W_) * 3;
    for (int y = 0; y < H_; ++y) {
      const uint8_t* luma = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
      // Rows 2k and 2k+1 share chroma row k, so row 5 reads chroma row 2.
      const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y / 2) * f->linesize[1];
      // Each chroma plane is addressed with its own line size; decoders are
      // free to pad U and V differently.
      const uint8_t* v = step == 2 ? u + 1 : f->data[2] + static_cast<ptrdiff_t>(y / 2) * f->linesize[2];
      le::simd::yuv420RowToRgb24(luma, u, v, W_, step, out + y * rowBytes);
    }
  }

  void toPlanarHalf(const AVFrame* f, uint16_t* out) const {
    if (f->format != AV_PIX_FMT_YUV444P)
      throw std::runtime_error("le_driver: " + path_ + " decoded to " + pixFmtName(f->format) +
                               ", not the yuv444p a warp prior is authored in — a subsampled prior is a different "
                               "mouth, refusing");
    // The output is three full planes in R, G, B order, each holding W*H halves.
    const size_t plane = static_cast<size_t>(W_) * H_;
    uint16_t* R = out;
    uint16_t* G = out + plane;
    uint16_t* B = out + 2 * plane;
    for (int y = 0; y < H_; ++y) {
      const uint8_t* Yr = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
      const uint8_t* Ur = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
      const uint8_t* Vr = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
      const size_t row = static_cast<size_t>(y) * W_;
      for (int x = 0; x < W_; ++x) {
        // Uses fixed point with 16 fractional bits, where +32768 rounds before the shift. Example:
        // Y 235 with U and V at 128 gives (219*76312 + 32768) >> 16 = 255 on every channel, which
        // is 1.0. Y 16 gives 0.
        const int32_t yy = (Yr[x] - 16) * 76312;
        const int32_t u = Ur[x] - 128;
        const int32_t v = Vr[x] - 128;
        R[row + x] = lut_[clamp8((yy + 104600 * v + 32768) >> 16)];
        G[row + x] = lut_[clamp8((yy - 25672 * u - 53280 * v + 32768) >> 16)];
        B[row + x] = lut_[clamp8((yy + 132200 * u + 32768) >> 16)];
      }
    }
  }

  static int clamp8(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

  const Mode mode_;
  const std::string path_;
  const int NT_, W_, H_;
  uint16_t lut_[256] = {};
  ff::FormatPtr fmt_;
  CodecPtr dec_;
  ff::PacketPtr pkt_;
  ff::FramePtr frame_;
  int32_t videoStream_ = -1;
  bool draining_ = false;
  // Counts frames returned since the last open or rewind, so it is the index of the next frame.
  int32_t decoded_ = 0;
  // Read by residentBytes() from the consumer's thread while the worker decodes.
  std::atomic<int32_t> maxPacket_{0};
  std::atomic<int> decoderThreads_{-1};
  std::string name_;
};

}  // namespace

std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H) {
  return std::make_unique<FfSource>(Mode::driver, path, NT, W, H);
}

std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop) {
  return std::make_unique<FfSource>(Mode::prior, path, NT, crop, crop);
}

}  // namespace le::driver
