/*
 * Encodes packed RGB frames, plus an optional mono AAC track, into a container that libavformat
 * picks from the output path. The constructor builds everything in a fixed order: output context,
 * video encoder and stream, optional audio encoder and stream, file, header, then the reused
 * frame, packet and RGB-to-YUV420P converter. write converts each frame and stamps it with a
 * running counter, and writeAudio cuts samples into encoder-sized frames. Both feed Impl::drain,
 * which muxes every packet that is ready. close flushes each encoder with a null frame and writes
 * the trailer once.
 */
#include "apps/lecli/video_writer.h"

#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace lecli {

namespace {
// Turns a negative libav error code into its message text, for the exceptions that check throws.
std::string averr(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}
// Only negative codes are failures; zero and positive results pass through.
void check(int code, const std::string& what) {
  if (code < 0) throw std::runtime_error(what + ": " + averr(code));
}
}  // namespace

// Every field starts null, so the destructor can free whatever a constructor built before it threw
// part way.
struct VideoWriter::Impl {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* enc = nullptr;
  AVStream* stream = nullptr;
  AVCodecContext* aenc = nullptr;
  AVStream* astream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  SwsContext* sws = nullptr;
  int w = 0, h = 0;
  // Next video timestamp, counted in the encoder's 1/fps ticks.
  int64_t pts = 0;
  // Set once the header is written; close clears it so the trailer is written once and later
  // writes throw.
  bool open = false;

  ~Impl() {
    sws_freeContext(sws);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
    avcodec_free_context(&aenc);
    if (fmt) {
      // The file handle is opened only for formats without AVFMT_NOFILE, so only those have one to
      // close.
      if (!(fmt->oformat->flags & AVFMT_NOFILE)) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
  }

  // Sends f to encoder c, or nullptr to flush it, then writes every packet that is ready. EAGAIN
  // means the encoder wants more input, and EOF comes once a flush has fully drained. Timestamps
  // go from the encoder's time base to the stream's, which avformat_write_header may have changed.
  void drain(AVCodecContext* c, AVStream* st, AVFrame* f) {
    check(avcodec_send_frame(c, f), "encode");
    for (;;) {
      int r = avcodec_receive_packet(c, pkt);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      check(r, "encode");
      // Every video frame lasts one tick. The encoder leaves the duration
      // unset, and the muxer then gives the last packet none: its edit list
      // cuts that frame and players decode one frame short.
      if (pkt->duration <= 0 && c == enc) pkt->duration = 1;
      av_packet_rescale_ts(pkt, c->time_base, st->time_base);
      pkt->stream_index = st->index;
      check(av_interleaved_write_frame(fmt, pkt), "write packet");
    }
  }
};

VideoWriter::VideoWriter(const std::string& path, int w, int h, int fps, int audioRate) : impl_(new Impl) {
  Impl& m = *impl_;
  m.w = w;
  m.h = h;
  // YUV420P halves both chroma dimensions, so odd sizes are rejected before any libav setup.
  if (w <= 0 || h <= 0 || (w & 1) || (h & 1))
    throw std::runtime_error("video size must be positive and even, got " + std::to_string(w) + "x" +
                             std::to_string(h));
  // The container format is guessed from the extension of path.
  check(avformat_alloc_output_context2(&m.fmt, nullptr, nullptr, path.c_str()), "output " + path);
  // Tries libx264 first, then any H.264 encoder, then MPEG-4.
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (!codec) throw std::runtime_error("no H.264 or MPEG-4 encoder in this FFmpeg");
  m.stream = avformat_new_stream(m.fmt, nullptr);
  m.enc = avcodec_alloc_context3(codec);
  if (!m.stream || !m.enc) throw std::runtime_error("out of memory");
  m.enc->width = w;
  m.enc->height = h;
  m.enc->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick per frame: at 30 fps the time base is 1/30 and frame n has pts n.
  m.enc->time_base = AVRational{1, fps};
  m.enc->framerate = AVRational{fps, 1};
  // A keyframe at least every two seconds, for example every 60 frames at 30 fps.
  m.enc->gop_size = fps * 2;
  // When the container wants global headers, the encoder must be told before avcodec_open2 so it
  // puts them in extradata.
  if (m.fmt->oformat->flags & AVFMT_GLOBALHEADER) m.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // These private options exist only on libx264; other encoders keep their defaults.
  if (std::string(codec->name) == "libx264") {
    av_opt_set(m.enc->priv_data, "preset", "veryfast", 0);
    av_opt_set(m.enc->priv_data, "crf", "18", 0);
  }
  check(avcodec_open2(m.enc, codec, nullptr), "open encoder");
  check(avcodec_parameters_from_context(m.stream->codecpar, m.enc), "stream parameters");
  // A request only; the muxer may choose another time base when it writes the header.
  m.stream->time_base = m.enc->time_base;
  if (audioRate > 0) {
    const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!ac) throw std::runtime_error("no AAC encoder in this FFmpeg");
    m.astream = avformat_new_stream(m.fmt, nullptr);
    m.aenc = avcodec_alloc_context3(ac);
    if (!m.astream || !m.aenc) throw std::runtime_error("out of memory");
    // Planar float mono, one plane of floats, which is the layout writeAudio fills.
    m.aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m.aenc->sample_rate = audioRate;
    m.aenc->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    m.aenc->bit_rate = 64000;
    // Audio pts counts samples, so writeAudio can use a sample offset as the timestamp.
    m.aenc->time_base = AVRational{1, audioRate};
    if (m.fmt->oformat->flags & AVFMT_GLOBALHEADER) m.aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(m.aenc, ac, nullptr), "open audio encoder");
    check(avcodec_parameters_from_context(m.astream->codecpar, m.aenc), "audio stream parameters");
    m.astream->time_base = m.aenc->time_base;
  }
  if (!(m.fmt->oformat->flags & AVFMT_NOFILE)) check(avio_open(&m.fmt->pb, path.c_str(), AVIO_FLAG_WRITE), "open " + path);
  check(avformat_write_header(m.fmt, nullptr), "write header");
  m.open = true;
  m.frame = av_frame_alloc();
  m.pkt = av_packet_alloc();
  if (!m.frame || !m.pkt) throw std::runtime_error("out of memory");
  m.frame->format = AV_PIX_FMT_YUV420P;
  m.frame->width = w;
  m.frame->height = h;
  check(av_frame_get_buffer(m.frame, 0), "frame buffer");
  // Both sides have the same size, so only the pixel format changes, from RGB24 to YUV420P.
  m.sws = sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!m.sws) throw std::runtime_error("no RGB -> YUV converter");
}

VideoWriter::~VideoWriter() {
  try {
    // A destructor must not throw, so errors are dropped here; call close directly to see them.
    close();
  } catch (...) {
  }
}

void VideoWriter::write(const uint8_t* rgb) {
  Impl& m = *impl_;
  if (!m.open) throw std::runtime_error("video already closed");
  // The encoder may still hold the last frame's buffers; if so, this gives the frame fresh ones
  // before they are overwritten.
  check(av_frame_make_writable(m.frame), "frame");
  const uint8_t* src[1] = {rgb};
  // Rows are packed with no padding: 3 bytes per pixel.
  int stride[1] = {m.w * 3};
  sws_scale(m.sws, src, stride, 0, m.h, m.frame->data, m.frame->linesize);
  m.frame->pts = m.pts++;
  m.drain(m.enc, m.stream, m.frame);
}

void VideoWriter::writeAudio(const int16_t* samples, size_t n) {
  Impl& m = *impl_;
  if (!m.aenc) throw std::runtime_error("this video has no audio track");
  if (!m.open) throw std::runtime_error("video already closed");
  // Uses the encoder's fixed frame size, or 1024 samples when it reports none.
  const int chunk = m.aenc->frame_size > 0 ? m.aenc->frame_size : 1024;
  AVFrame* f = av_frame_alloc();
  if (!f) throw std::runtime_error("out of memory");
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = m.aenc->sample_rate;
  f->nb_samples = chunk;
  av_channel_layout_copy(&f->ch_layout, &m.aenc->ch_layout);
  try {
    check(av_frame_get_buffer(f, 0), "audio frame");
    // For example, n = 2500 with chunk 1024 sends frames at 0, 1024 and 2048; the last one holds
    // 452 samples and 572 of silence.
    for (size_t at = 0; at < n; at += static_cast<size_t>(chunk)) {
      check(av_frame_make_writable(f), "audio frame");
      float* dst = reinterpret_cast<float*>(f->data[0]);
      for (int i = 0; i < chunk; ++i) {
        size_t k = at + static_cast<size_t>(i);
        dst[i] = k < n ? samples[k] / 32768.0f : 0.0f;  // the last frame is padded with silence
      }
      // The sample offset is the pts in the 1/audioRate time base, so audio starts at time zero
      // with video frame zero.
      f->pts = static_cast<int64_t>(at);
      m.drain(m.aenc, m.astream, f);
    }
  } catch (...) {
    // The frame is local, so it is freed before the error goes on.
    av_frame_free(&f);
    throw;
  }
  av_frame_free(&f);
}

void VideoWriter::close() {
  Impl& m = *impl_;
  if (!m.open) return;
  // Cleared before flushing, so a flush that throws is not retried by the destructor.
  m.open = false;
  m.drain(m.enc, m.stream, nullptr);
  if (m.aenc) m.drain(m.aenc, m.astream, nullptr);
  check(av_write_trailer(m.fmt), "write trailer");
}

}  // namespace lecli
