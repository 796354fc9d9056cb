/*
 * Reads a whole WAV file into memory, walks its RIFF chunks for the format and the sample data,
 * and returns the samples as 16 kHz mono 16-bit. readWhole loads the bytes, and toFloat decodes
 * each supported PCM width or 32-bit float to floats. The channels of each frame are then
 * averaged, and libswresample changes rate and format in one pass followed by a flush.
 */
#include "apps/lecli/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace lecli {
namespace {

// Reads little-endian values; the top byte is widened to unsigned first so the shift by 24 cannot
// reach the sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Values from the fmt chunk; a tag of 0 means no fmt chunk was found.
struct Format {
  int tag = 0, channels = 0, rate = 0, bits = 0;
};

// Decodes the interleaved samples of the data chunk to float, -1 .. 1.
std::vector<float> toFloat(const uint8_t* d, size_t bytes, const Format& f) {
  const size_t width = static_cast<size_t>(f.bits / 8), n = bytes / width;
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i, d += width) {
    // Tag 3 is IEEE float, copied as is.
    if (f.tag == 3 && f.bits == 32) {
      float v;
      std::memcpy(&v, d, 4);
      out[i] = v;
    } else if (f.bits == 8) {
      // 8-bit WAV is unsigned with 128 as silence: 0 maps to -1.0 and 255 to about 0.99.
      out[i] = (static_cast<int>(d[0]) - 128) / 128.0f;
    } else if (f.bits == 16) {
      out[i] = static_cast<int16_t>(le16(d)) / 32768.0f;
    } else if (f.bits == 24) {
      // Puts the three bytes in the top of an int32, then shifts right to extend the sign: bytes
      // 00 00 80 give -8388608, which is -1.0.
      int32_t v = static_cast<int32_t>((d[0] << 8) | (d[1] << 16) | (static_cast<uint32_t>(d[2]) << 24)) >> 8;
      out[i] = v / 8388608.0f;
    } else {
      // Only 32-bit integer PCM is left here, since the caller checks the format.
      out[i] = static_cast<int32_t>(le32(d)) / 2147483648.0f;
    }
  }
  return out;
}

// The whole file; throws naming it (a directory, a missing or unreadable file).
std::vector<uint8_t> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> b;
  struct stat st;
  // Directories and devices are rejected before reading, so the error states the cause.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("cannot read " + path + ": not a regular file");
  }
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::runtime_error("cannot read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    b.insert(b.end(), buf, buf + n);
  }
  ::close(fd);
  return b;
}

}  // namespace

std::vector<int16_t> readSpeech16k(const std::string& path) {
  std::vector<uint8_t> b = readWhole(path);
  auto bad = [&](const std::string& why) { return std::runtime_error(path + ": " + why); };
  // The 12-byte RIFF header must be there before any chunk is walked.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
    throw bad("not a RIFF/WAVE file");
  Format f;
  const uint8_t* data = nullptr;
  size_t dataBytes = 0;
  // Each chunk has a 4-byte id and a 4-byte size, then a body padded to even length; chunks with
  // other ids are skipped.
  for (size_t off = 12; off + 8 <= b.size();) {
    uint32_t size = le32(&b[off + 4]);
    size_t body = off + 8, avail = b.size() - body;
    if (!std::memcmp(&b[off], "fmt ", 4) && size >= 16 && avail >= 16) {
      f.tag = le16(&b[body]);
      f.channels = le16(&b[body + 2]);
      f.rate = static_cast<int>(le32(&b[body + 4]));
      f.bits = le16(&b[body + 14]);
      // The extensible format keeps its real tag in the first two bytes of its subformat GUID, 24
      // bytes into the body.
      if (f.tag == 0xFFFE && size >= 40 && avail >= 40) f.tag = le16(&b[body + 24]);  // extensible
    } else if (!std::memcmp(&b[off], "data", 4)) {
      data = &b[body];
      dataBytes = std::min<size_t>(size, avail);  // a streamed WAV may state 0 or too much
      // A size of 0 or all ones marks an unknown length, so the rest of the file is taken.
      if (size == 0 || size == 0xFFFFFFFFu) dataBytes = avail;
    }
    // A chunk that runs past the end of the file stops the walk.
    if (size > avail) break;
    // For example, a size of 17 moves to body + 18, skipping the pad byte.
    off = body + size + (size & 1);
  }
  if (!f.tag) throw bad("no fmt chunk");
  if (!data) throw bad("no data chunk");
  const bool pcm = f.tag == 1 && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
  const bool flt = f.tag == 3 && f.bits == 32;
  if (!pcm && !flt) throw bad("unsupported sample format (tag " + std::to_string(f.tag) + ", " + std::to_string(f.bits) + " bits)");
  if (f.channels < 1 || f.channels > 16) throw bad("unsupported channel count " + std::to_string(f.channels));
  if (f.rate < 4000 || f.rate > 384000) throw bad("unsupported sample rate " + std::to_string(f.rate));

  // Mix down to mono, then resample to 16 kHz with libswresample.
  std::vector<float> all = toFloat(data, dataBytes - dataBytes % (static_cast<size_t>(f.bits / 8) * f.channels), f);
  // A frame is one sample from each channel; the data was already trimmed to whole frames.
  const size_t frames = all.size() / static_cast<size_t>(f.channels);
  std::vector<float> mono(frames);
  for (size_t i = 0; i < frames; ++i) {
    float s = 0;
    for (int c = 0; c < f.channels; ++c) s += all[i * f.channels + c];
    mono[i] = s / static_cast<float>(f.channels);
  }
  SwrContext* swr = nullptr;
  AVChannelLayout layout = AV_CHANNEL_LAYOUT_MONO;
  if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, 16000, &layout, AV_SAMPLE_FMT_FLT, f.rate, 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    swr_free(&swr);
    throw bad("cannot set up resampling to 16 kHz");
  }
  // Room for the resampled length plus slack for the filter's delay: 44100 frames at 44100 Hz
  // gives 16000 + 256.
  const size_t cap = frames * 16000 / static_cast<size_t>(f.rate) + 256;
  std::vector<int16_t> out(cap);
  const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(mono.data())};
  uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data())};
  int got = swr_convert(swr, dst, static_cast<int>(cap), src, static_cast<int>(frames));
  // Calling with no input flushes the samples the resampler holds back for its filter.
  if (got >= 0) {  // drain what the filter still holds
    uint8_t* rest[1] = {reinterpret_cast<uint8_t*>(out.data() + got)};
    int flushed = swr_convert(swr, rest, static_cast<int>(cap) - got, nullptr, 0);
    if (flushed > 0) got += flushed;
  }
  swr_free(&swr);
  // The context is freed first, so it is not leaked on this error.
  if (got < 0) throw bad("resampling failed");
  out.resize(static_cast<size_t>(got));
  return out;
}

}  // namespace lecli
