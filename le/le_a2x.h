/*
 * le — a2x streaming audio-to-motion engine, C interface.
 *
 * Speech audio in (16 kHz mono float, -1..1), one keypoint row per video frame
 * out (25 fps: 640 samples a frame), while the audio is still arriving:
 *
 *   setenv("W2V_ONNX", "/models/w2v.onnx", 1);         // the shared audio feature model
 *   le_a2x* a = le_a2x_create("/data/ada", 0);
 *   if (!a) { fprintf(stderr, "%s\n", le_a2x_last_error()); return; }
 *   le_a2x_push(a, pcm, n);                             // any chunk size, as often as you like
 *   int idx[8]; float base[8 * 63], kp[8 * 63];
 *   int got = le_a2x_pull(a, idx, base, kp, 8);         // whatever is ready
 *   ...
 *   le_a2x_finish(a);                                   // release the tail
 *   while ((got = le_a2x_pull(a, idx, base, kp, 8)) > 0) ...
 *   le_a2x_reset(a, -1, 1, 1);                          // next utterance, same driver walk
 *   le_a2x_destroy(a);
 *
 * Frames are released in whole blocks of 8 (320 ms) while audio is live, so
 * the frames pulled do not depend on how the audio was cut into pushes or how
 * often the caller polls: a block counts once no more than 639 of its samples
 * are missing, and only whole blocks decide what is released. A frame is
 * released once every audio feature its encoder band reaches (right context =
 * window x layers frames ahead) is final, i.e. lies look-ahead frames
 * (LE_A2X_W2V_RIGHT, plus 8 with the short-window frontend) before the
 * counted audio. With F frames of counted audio, right context R and
 * look-ahead A, that is F - A - R frames with the legacy frontend; the
 * short-window frontend featurises in blocks of 8, which can hold the release
 * back by up to a block more. For example, with window 2 and 6 layers (R 12)
 * and the default look-ahead 12:
 *
 *   whole blocks of audio      2   3   4   5   6
 *   legacy (A 12)              0   0   8  16  24
 *   short window (A 12 + 8)    0   0   4  12  20
 *
 * le_a2x_finish releases everything left: ceil(samples / 640) frames in all.
 * Each frame carries the index of the driver-video frame it belongs to, that
 * frame's base keypoints (21 rows x 3 = 63 floats, from the bundle's
 * xs_target.bin) and the base plus the predicted offset.
 *
 * The driver walk: frame t of an utterance uses position start + direction*t;
 * with wrap it is taken modulo NT (0 1 2 3 4 0 1 ... for NT 5), without wrap
 * it bounces (0 1 2 3 4 3 2 1 0 1 ...). NT below 2 always gives index 0.
 *
 * Environment read by le_a2x_create: W2V_ONNX (required: the legacy 8 s
 * feature model, input "input_values" [1,128000], output "audio_emb"
 * [12,200,768]); LE_A2X_W2V_WIN_ONNX and LE_A2X_W2V_HEAD_ONNX (the 2 s
 * short-window trunk and head; otherwise looked for beside W2V_ONNX as
 * audio_encoder_fp16_window_{trunk,head}.onnx or w2v_{trunk,head}32.onnx);
 * LE_A2X_W2V_RIGHT (audio look-ahead in frames, default 12);
 * LE_A2X_SILENCE_PRIME (frames of silence that prime the decoder, overrides
 * the bundle's value); LE_A2X_CUDA=1 (CUDA for the feature models),
 * LE_A2X_CUDA_ALL=1 (with LE_A2X_CUDA=1: also the encoder and decoder),
 * LE_A2X_CUDA_MEM_MIB (CUDA memory limit, default 3072). The feature models
 * are loaded once per process and shared by every engine: the first path
 * that loads serves all later engines.
 *
 * Conventions as in le/le.h: failures return the value each call states and
 * leave a message in this thread's le_a2x_last_error(); NULL handles are
 * accepted everywhere; no exception leaves a call. An engine serves one
 * thread at a time; different engines may run on different threads.
 */
#ifndef LE_LE_A2X_H
#define LE_LE_A2X_H

#include <stddef.h>
#include <stdint.h>

#ifndef LE_API
#define LE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_a2x le_a2x;

/* This thread's last error of the a2x family. Never NULL; empty when the last
 * a2x call succeeded. Valid until this thread's next a2x call. */
LE_API const char* le_a2x_last_error(void);

/* Creates an engine over the bundle at `bundle` (a directory or an IMX
 * container) holding a2x_meta.json, a2x_pos.f32, a2x_norm.f32, xs_target.bin,
 * a2x_enc_stream.onnx and a2x_dec.onnx. `threads` in 1 .. budget-1 is used as
 * given; anything else takes the process's thread budget. Returns NULL on
 * failure, e.g. "le_a2x_create: a2x_meta.json missing in <dir>",
 * "le_a2x_create: meta lacks causal window/left (not a streaming a2x)",
 * "le_a2x_create: pos/norm/xs_target read failed",
 * "le_a2x_create: $W2V_ONNX not set", "le_a2x_create: shared w2v load failed: PATH: reason".
 * The engine starts reset: driver walk from 0, forwards, wrapping. */
LE_API le_a2x* le_a2x_create(const char* bundle, int threads);

/* Releases the engine. NULL is ignored. */
LE_API void le_a2x_destroy(le_a2x* a);

/* Loads the shared legacy feature model from `path` (NULL or empty: from
 * $W2V_ONNX) unless one is loaded already. Returns 1 when the shared model is
 * loaded, 0 on failure ("le_a2x_preload_w2v: no path and $W2V_ONNX unset",
 * or "le_a2x_preload_w2v: " and the runtime's message). */
LE_API int le_a2x_preload_w2v(const char* path);

/* Appends `count` samples (16 kHz mono float) to the current utterance.
 * Returns 1; a count below 1 appends nothing. 0 with
 * "le_a2x_push: bad args" for a NULL handle, or NULL samples with count >= 1. */
LE_API int le_a2x_push(le_a2x* a, const float* samples, int count);

/* No more audio will come for this utterance: the last partial block is
 * released (le_a2x_total becomes ceil(samples / 640)). */
LE_API void le_a2x_finish(le_a2x* a);

/* Frames ready to pull now, computing up to one more step of them (8 frames
 * with the short-window frontend, 64 otherwise). 0 for NULL. An inference
 * failure leaves "le_a2x extend: <message>" and returns what was ready. */
LE_API int le_a2x_avail(le_a2x* a);

/* Pulls up to `max_frames` frames, computing them if nothing is ready:
 * idx[k] the driver frame, base[63k..63k+62] its base keypoints,
 * out[63k..63k+62] base plus the predicted offset. Returns the frames
 * written (0 when none are ready, or max_frames < 1). NULL idx, base or out
 * with max_frames >= 1 gives 0 and "le_a2x_pull: bad args". An inference
 * failure leaves "le_a2x extend: <message>" and returns what was ready. */
LE_API int le_a2x_pull(le_a2x* a, int* idx, float* base, float* out, int max_frames);

/* As le_a2x_pull; wn[k] (when wn is not NULL) receives frame k's width value,
 * or 0 when the encoder has no width output. */
LE_API int le_a2x_pull_wn(le_a2x* a, int* idx, float* base, float* out, float* wn, int max_frames);

/* Starts the next utterance: clears the audio and everything computed from
 * it, restores the decoder's start state (silence-primed when configured).
 * start >= 0 is the next frame's walk position; start < 0 continues the walk
 * where the last pulled frame left it. direction < 0 walks backwards, else
 * forwards; wrap != 0 wraps, 0 bounces. */
LE_API void le_a2x_reset(le_a2x* a, int start, int direction, int wrap);

/* ceil(samples / 640) once finished; -1 before (and for NULL). */
LE_API int le_a2x_total(le_a2x* a);

/* 1 when the encoder has a width output (see le_a2x_pull_wn), else 0. */
LE_API int le_a2x_width(le_a2x* a);

/* Driver frames NT (rows of xs_target.bin); 0 for NULL. */
LE_API int le_a2x_nt(le_a2x* a);

/* Stores an eagerness preference (initially -1). Nothing reads it yet; it is
 * kept so hosts written against engines that do keep working. */
LE_API void le_a2x_set_eager(le_a2x* a, int value);

/* Whole-clip run: the deltas (offsets only, 63 floats a frame) of `count`
 * samples as one finished utterance, from the decoder's start state. Does not
 * touch the streaming state. Returns the frames written (ceil(count / 640)),
 * 0 for count < 1, -2 when they exceed max_frames, -1 on error
 * ("le_a2x_deltas: <message>"). */
LE_API int le_a2x_deltas(le_a2x* a, const float* samples, int count, float* out, int max_frames);

/* As le_a2x_deltas, and wn[0 .. frames-1] receives the width values. -3 with
 * "le_a2x_deltas_wn: encoder declares no wn output" when le_a2x_width is 0. */
LE_API int le_a2x_deltas_wn(le_a2x* a, const float* samples, int count, float* out, float* wn, int max_frames);

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_A2X_H */
