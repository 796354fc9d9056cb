/*
 * Decodes an in-memory video track into one packed RGB24 buffer of n frames of w x h, writing the
 * i-th decoded frame into slot trackOrder[i]. The bytes are wrapped in a MemReader that
 * libavformat reads through the readMem and seekMem callbacks of a custom AVIOContext. The first
 * video stream's parameters open a single-threaded decoder, and packets are fed in read order;
 * after each packet the receive lambda drains every frame that is ready. A null packet then
 * flushes the decoder before a final drain. Any mismatch in order table, geometry or frame count
 * throws std::runtime_error through refuse rather than adapting the data.
 */
#include "le/tessera/bank_track.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <memory>
#include <stdexcept>

#include "le/driver/ffmpeg_holders.h"

namespace le::tessera {

namespace {

// Every refusal in this file goes through here, so callers see a single exception type that
// carries the message.
[[noreturn]] void refuse(const std::string& msg) { throw std::runtime_error(msg); }

// Size of the buffer handed to avio_alloc_context; libavformat pulls the track through it in
// chunks of at most this many bytes.
constexpr int kIoBuffer = 65536;

// The track bytes as a seekable stream for libavformat.
struct MemReader {
  // Not owned; it must outlive the decode.
  const uint8_t* data;
  int64_t size;
  // Read cursor; seekMem keeps it within [0, size].
  int64_t pos;
};

// Copies min(left, want) bytes and advances pos. For example, with size 100, pos 90 and want 64 it
// copies 10 bytes and the next call returns AVERROR_EOF, which is how libavformat learns that the
// stream has ended.
int readMem(void* opaque, uint8_t* buf, int want) {
  auto* m = static_cast<MemReader*>(opaque);
  const int64_t left = m->size - m->pos;
  if (left <= 0 || want <= 0) return AVERROR_EOF;
  // The count is at most want, so it fits in int.
  const int n = static_cast<int>(left < want ? left : want);
  std::memcpy(buf, m->data + m->pos, static_cast<size_t>(n));
  m->pos += n;
  return n;
}

int64_t seekMem(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<MemReader*>(opaque);
  // A size query only reports the length and leaves pos unchanged.
  if (whence & AVSEEK_SIZE) return m->size;
  int64_t base;
  // AVSEEK_FORCE is masked off, so a forced seek is handled like a plain one.
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = m->pos; break;
    case SEEK_END: base = m->size; break;
    default: return AVERROR(EINVAL);
  }
  int64_t to;
  // Overflowing sums and targets outside [0, size] are rejected. Seeking exactly to size is
  // allowed, and the next read then reports EOF.
  if (__builtin_add_overflow(base, offset, &to) || to < 0 || to > m->size) return AVERROR(EINVAL);
  m->pos = to;
  return to;
}

// The I/O context owns its buffer, which libavformat may have replaced.
struct IoFree {
  void operator()(AVIOContext* p) const {
    av_freep(&p->buffer);
    avio_context_free(&p);
  }
};
struct SwsFree {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};

}  // namespace

std::vector<uint8_t> decodeBankTrack(const uint8_t* data, size_t size, int n, int w, int h,
                                     const std::vector<int32_t>& trackOrder) {
  if (!data || size == 0) refuse("reference bank track is empty — refusing to serve");
  if (n < 1 || w < 1 || h < 1) refuse("reference bank geometry is not positive — refusing to serve");
  if (trackOrder.size() != static_cast<size_t>(n))
    refuse("reference bank sidecar track_order has " + std::to_string(trackOrder.size()) + " entries, expected " +
           std::to_string(n) + " — sidecar/track mismatch, refusing to serve");
  // With the size check above and every entry in range and unrepeated, trackOrder is a
  // permutation, so n decoded frames fill every slot exactly once.
  std::vector<char> seen(static_cast<size_t>(n), 0);
  for (int32_t d : trackOrder) {
    if (d < 0 || d >= n) refuse("reference bank track_order is out of range — refusing to serve");
    if (seen[d]) refuse("reference bank track_order is not a permutation — refusing to serve");
    seen[d] = 1;
  }
  size_t frameBytes = 0, total = 0;
  // frameBytes = w*3*h and total = frameBytes*n; for example, w 64, h 32 and n 10 give 6144 and
  // 61440. Size is also capped because MemReader stores it as int64_t.
  if (__builtin_mul_overflow(static_cast<size_t>(w) * 3, static_cast<size_t>(h), &frameBytes) ||
      __builtin_mul_overflow(frameBytes, static_cast<size_t>(n), &total) || size > INT64_MAX)
    refuse("reference bank decode: out of memory");
  std::vector<uint8_t> out(total);

  MemReader mem{data, static_cast<int64_t>(size), 0};
  auto* buf = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  if (!buf) refuse("reference bank decode: out of memory");
  // The buffer is read-only (write flag 0) and belongs to io from here on; it is freed by hand
  // only when this allocation fails.
  std::unique_ptr<AVIOContext, IoFree> io(avio_alloc_context(buf, kIoBuffer, 0, &mem, readMem, nullptr, seekMem));
  if (!io) {
    av_free(buf);
    refuse("reference bank decode: avio_alloc_context failed");
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) refuse("reference bank decode: avformat_alloc_context failed");
  raw->pb = io.get();
  // Marks pb as caller-owned, so closing the format context leaves it to io.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context itself.
  if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0)
    refuse("reference bank track is not a readable container — refusing to serve");
  // Ownership is taken only after a successful open. Because fmt is declared after io, it is
  // destroyed first, so the format context closes before the I/O context it reads from is freed.
  ff::FormatPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0)
    refuse("reference bank track carries no stream info — refusing to serve");

  // Only the first video stream is decoded; packets of every other stream are dropped below.
  int vs = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      vs = static_cast<int>(i);
      break;
    }
  if (vs < 0) refuse("reference bank track has no video stream — refusing to serve");
  const AVCodecParameters* par = fmt->streams[vs]->codecpar;
  if (par->width != w || par->height != h)
    refuse("reference bank track is " + std::to_string(par->width) + "x" + std::to_string(par->height) +
           ", the geometry stamp says " + std::to_string(w) + "x" + std::to_string(h) +
           " — geometry mismatch, refusing to serve");

  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec)
    refuse("no decoder for the reference bank track — this build must carry the h264 decoder (see "
           "build_ffmpeg_android.sh); refusing to serve");
  ff::CodecPtr dec(avcodec_alloc_context3(codec));
  if (!dec) refuse("reference bank decode: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(dec.get(), par) < 0)
    refuse("reference bank decode: avcodec_parameters_to_context failed");
  dec->thread_count = 1;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0)
    refuse("reference bank decode: could not open the decoder — refusing to serve");
  ff::PacketPtr pkt(av_packet_alloc());
  ff::FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) refuse("reference bank decode: out of memory");

  // Kept across frames: sws_getCachedContext receives the released context and reuses it when the
  // parameters match. Resetting to its result, even a null one, keeps ownership consistent.
  std::unique_ptr<SwsContext, SwsFree> sws;
  int count = 0;
  auto receive = [&] {
    while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
      if (frame->width != w || frame->height != h)
        refuse("reference bank frame changed size mid-track — refusing to serve");
      // The count is checked before trackOrder[count] is read, so the index never passes n-1.
      if (count >= n)
        refuse("bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, refusing to "
               "serve");
      SwsContext* s = sws_getCachedContext(sws.release(), w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                           AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
      sws.reset(s);
      if (!s) refuse("reference bank decode: no rgb24 conversion — refusing to serve");
      // For example, with trackOrder {2, 0, 1} the first frame lands at offset 2*frameBytes.
      uint8_t* dst[4] = {out.data() + static_cast<size_t>(trackOrder[count]) * frameBytes, nullptr, nullptr, nullptr};
      // Rows are packed at w*3 bytes with no padding, matching frameBytes.
      const int dstStride[4] = {w * 3, 0, 0, 0};
      sws_scale(s, frame->data, frame->linesize, 0, h, dst, dstStride);
      av_frame_unref(frame.get());
      ++count;
    }
  };
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == vs) {
      // A packet the decoder rejects yields no frame; the count check below
      // then names the shortfall.
      avcodec_send_packet(dec.get(), pkt.get());
      av_packet_unref(pkt.get());
      receive();
    } else {
      av_packet_unref(pkt.get());
    }
  }
  // The null packet puts the decoder in draining mode, and this receive collects the frames it
  // still holds.
  avcodec_send_packet(dec.get(), nullptr);
  receive();
  // A surplus is refused inside receive; only a shortfall can remain here.
  if (count < n)
    refuse("bank track decoded to " + std::to_string(count) + " frames, expected " + std::to_string(n) +
           " — geometry/N mismatch, refusing to serve");
  return out;
}

// The version numbers are fixed when this file is compiled, while the configuration string comes
// from the library loaded at run time.
std::string bankDecoderBuild() {
  return "libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." + std::to_string(LIBAVCODEC_VERSION_MINOR) +
         "." + std::to_string(LIBAVCODEC_VERSION_MICRO) + " / " + avcodec_configuration();
}

}  // namespace le::tessera
