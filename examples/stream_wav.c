/*
 * A streaming host: speech in, finished video frames out, through an
 * utterance session.
 *
 *   stream_wav BUNDLE MOTION_DIR SPEECH.wav [OUT.rgb]
 *
 * SPEECH.wav is 16 kHz mono 16-bit PCM (e.g. `sox in.wav -r 16000 -c 1 -b 16
 * SPEECH.wav`). MOTION_DIR holds the audio-to-motion models (often the bundle
 * itself). The audio is pushed in 40 ms chunks, as a live host receives it,
 * and frames are pulled as they come; a live host would also pace both by its
 * clock at 25 frames per second. Every pulled frame (W x H x 3 RGB) is
 * appended to OUT.rgb when given, e.g. for
 *   ffmpeg -f rawvideo -pix_fmt rgb24 -s WxH -r 25 -i OUT.rgb -i SPEECH.wav out.mp4
 * The last line counts the frames by kind. Exit status 0 on success, 1 on any
 * failure (the library's message goes to stderr), 2 on bad usage.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <le/le.h>

enum { kRate = 16000, kChunk = 640 /* one video frame of audio: 40 ms */ };

static void sleepMs(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static double nowS(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static uint32_t le32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Reads a 16 kHz mono 16-bit PCM WAV whole. Returns the sample count, or -1
 * with a message on stderr. Every chunk length is checked against the file. */
static long readWav(const char* path, int16_t** out) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "cannot open %s\n", path);
    return -1;
  }
  unsigned char* buf = NULL;
  long size = -1, n = -1;
  if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 12 && fseek(f, 0, SEEK_SET) == 0 &&
      (buf = malloc((size_t)size)) && fread(buf, 1, (size_t)size, f) == (size_t)size &&
      !memcmp(buf, "RIFF", 4) && !memcmp(buf + 8, "WAVE", 4)) {
    int fmt_ok = 0;
    for (long at = 12; at + 8 <= size;) {
      uint32_t len = le32(buf + at + 4);
      if (len > (uint64_t)(size - at - 8)) break;
      const unsigned char* body = buf + at + 8;
      if (!memcmp(buf + at, "fmt ", 4) && len >= 16)
        fmt_ok = (body[0] | body[1] << 8) == 1 && (body[2] | body[3] << 8) == 1 &&
                 le32(body + 4) == kRate && (body[14] | body[15] << 8) == 16;
      if (!memcmp(buf + at, "data", 4) && fmt_ok) {
        n = (long)(len / 2);
        *out = malloc((size_t)(n ? n : 1) * sizeof(int16_t));
        if (!*out) break;
        for (long i = 0; i < n; ++i) (*out)[i] = (int16_t)(body[2 * i] | body[2 * i + 1] << 8);
        break;
      }
      at += 8 + (long)len + (len & 1);
    }
  }
  if (n < 0) fprintf(stderr, "%s: not a 16 kHz mono 16-bit PCM WAV file\n", path);
  free(buf);
  fclose(f);
  return n;
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: %s BUNDLE MOTION_DIR SPEECH.wav [OUT.rgb]\n", argv[0]);
    return 2;
  }
  int16_t* pcm = NULL;
  long samples = readWav(argv[3], &pcm);
  if (samples < 0) return 1;

  int rc = 1;
  FILE* out = NULL;
  uint8_t* frame = NULL;
  le_utt* utt = NULL;
  le_ctx* ctx = le_create(argv[1], "render", 0, NULL);
  if (!ctx) {
    fprintf(stderr, "%s\n", le_last_error());
    goto done;
  }
  utt = le_utt_open(ctx, argv[2]);
  if (!utt) {
    fprintf(stderr, "%s\n", le_utt_last_error());
    goto done;
  }
  if (argc == 5 && !(out = fopen(argv[4], "wb"))) {
    fprintf(stderr, "cannot write %s\n", argv[4]);
    goto done;
  }
  const size_t bytes = (size_t)le_width(ctx) * (size_t)le_height(ctx) * 3;
  if (!(frame = malloc(bytes))) goto done;

  /* The engine comes up in the background; audio pushed before is dropped. */
  int ready = 0;
  for (double t0 = nowS(); (ready = le_utt_ready(utt)) == 0 && nowS() - t0 < 120;) sleepMs(10);
  if (ready != 1) {
    fprintf(stderr, "%s\n", ready < 0 ? le_utt_last_error() : "the engine did not come up in 120 s");
    goto done;
  }

  unsigned long counts[3] = {0, 0, 0};
  uint64_t next_no = 0;
  int spoke = 0, in_order = 1;
  long pushed = 0;
  for (double t0 = nowS(); nowS() - t0 < 300;) {
    if (pushed < samples) {
      int n = samples - pushed < kChunk ? (int)(samples - pushed) : kChunk;
      le_utt_push_audio(utt, pcm + pushed, n);
      if ((pushed += n) == samples) le_utt_end_utterance(utt);
    }
    le_utt_frame_info info;
    int got = 0;
    while (le_utt_pull_frame(utt, frame, bytes, &info) == 1) {
      got = 1;
      if (info.frame_no != next_no) in_order = 0;
      next_no = info.frame_no + 1;
      if (info.kind < 3) ++counts[info.kind];
      spoke |= info.kind != 0;
      if (out && fwrite(frame, 1, bytes, out) != bytes) {
        fprintf(stderr, "cannot write %s\n", argv[4]);
        goto done;
      }
      /* The utterance is over once idle frames follow its speech and ramp. */
      if (spoke && info.kind == 0 && pushed == samples) goto finished;
    }
    char why[256];
    if (le_utt_render_status(utt, why, sizeof why, NULL) < 0) {
      fprintf(stderr, "render failure: %s\n", why);
      goto done;
    }
    if (!got && pushed == samples) sleepMs(5);
  }
  fprintf(stderr, "the session did not finish the utterance in 300 s\n");
  goto done;

finished:
  printf("frames %lu: speech %lu, ramp %lu, idle %lu; frame numbers %s\n",
         counts[0] + counts[1] + counts[2], counts[1], counts[2], counts[0],
         in_order ? "in order" : "OUT OF ORDER");
  rc = in_order ? 0 : 1;

done:
  if (out && fclose(out) != 0 && rc == 0) {
    fprintf(stderr, "cannot write %s\n", argv[4]);
    rc = 1;
  }
  le_utt_destroy(utt);
  le_destroy(ctx);
  free(frame);
  free(pcm);
  return rc;
}
