/*
 * le — real-time photoreal talking head, C interface.
 *
 * Usage, rendering context:
 *   le_ctx* ctx = le_create("/path/to/bundle", "render", 0, NULL);
 *   if (!ctx) { fprintf(stderr, "%s\n", le_last_error()); return; }
 *   uint8_t* rgba = malloc((size_t)le_width(ctx) * le_height(ctx) * 4);
 *   for (int f = 0; f < le_drive_frames(ctx); ++f)
 *     if (!le_render_drive_rgba(ctx, f, rgba, (size_t)le_width(ctx) * le_height(ctx) * 4)) ...
 *   le_destroy(ctx);
 *
 * Conventions shared by every call of this library:
 *  - Handles are opaque. Destroy calls accept NULL and do nothing; accessors
 *    return 0 for NULL; working calls fail on NULL with their bad-arguments text.
 *  - Failure is reported by the return value (NULL, 0 or -1 as each call states).
 *    The reason is kept in a thread-local string per call family, cleared at the
 *    start of each call and read with that family's getter (le_last_error for the
 *    context, bundle and prior calls). The pointer stays valid until the calling
 *    thread's next call into the same family.
 *  - No C++ exception ever leaves a call.
 *  - A handle serves one host thread at a time unless a call says otherwise.
 */
#ifndef LE_LE_H
#define LE_LE_H

#include <stddef.h>
#include <stdint.h>

#ifndef LE_API
#define LE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Rows of a host keypoint block: 21 rows of 3 floats (63 floats) per frame. */
enum { kHostKpRows = 21 };

/* ---- error getters ------------------------------------------------------ */

/* Last error of the context family (context, bundle and prior calls). Never NULL. */
LE_API const char* le_last_error(void);
LE_API const char* le_motion_last_error(void);
LE_API const char* le_fca_last_error(void);
LE_API const char* le_stream_last_error(void);
LE_API const char* le_utt_last_error(void);
LE_API const char* le_usage_last_error(void);

/* Number of keypoint rows (3 floats each) in a host keypoint array: 21. */
LE_API int le_host_kp_rows(void);

/* The library's version, "MAJOR.MINOR.PATCH" (this build: the release of the
 * shared library's file name, lible.so.MAJOR.MINOR.PATCH). Static storage,
 * never NULL; callable before any other call. */
LE_API const char* le_version(void);

/* ---- logging --------------------------------------------------------------- */

/* The library writes plain tagged lines ("[le] ...") on standard error, and
 * ONNX Runtime its own warnings. le_set_log_level lowers that for the whole
 * process: 2 every line (the default), 1 only the lines that warn of a
 * fallback or a switched-off behaviour (and ONNX Runtime's errors), 0 nothing
 * (ONNX Runtime: fatal errors only). Values outside 0..2 are clamped. Without
 * a call the level comes from the environment variable LE_LOG_LEVEL (0, 1, 2,
 * or off, warn, all), read once at the first line. Call it before le_create:
 * ONNX Runtime environments take the level in force when they are made.
 * Errors returned through the last-error getters are never affected.
 * Thread-safe. */
LE_API void le_set_log_level(int level);
/* The level in force (0, 1 or 2). */
LE_API int le_log_level(void);

/* ---- usage telemetry ------------------------------------------------------ */

/* Device facts and usage counters of the process as one JSON object, for the
 * host to send if and where it wants: the library never sends anything, never
 * writes it anywhere, and reads nothing that identifies the user or the
 * machine (no host name, path, address or account). Members, in this order:
 *
 *   "schema"    1; raised when a member goes away or changes meaning
 *               (members may be added without it)
 *   "library"   "version" (le_version()), "onnxruntime" (the runtime's own
 *               version string), "ffmpeg" (av_version_info()), "libavcodec"
 *               and "libavformat" ("MAJOR.MINOR.MICRO" of the loaded
 *               libraries), "highway" ("MAJOR.MINOR.PATCH" built against)
 *   "device"    "cores" (hardware threads; 0 where the platform does not
 *               say), "simd_best" (the best SIMD target of this processor),
 *               "simd_in_use" (the target the kernels run: the best one this
 *               build compiled that the processor has), "pool_threads" (the
 *               worker pool's thread budget; asking fixes it, as any first
 *               use does)
 *   "counters"  whole numbers, since the library was loaded or the last
 *               le_usage_reset:
 *     contexts_created, contexts_destroyed    rendering contexts, a stream
 *                                             session's own included
 *     frames_rendered_plain     face crops rendered one per run of the whole
 *                               director graph
 *     frames_rendered_hoisted   ... by a director whose source cone runs
 *                               ahead on its own thread
 *     frames_rendered_batch     ... by a director of batch > 1 (a session's
 *                               chunk renderer), counting only real frames
 *     frames_pasted             crops pasted into a driver frame
 *     utterance_sessions_created, stream_sessions_created
 *     frames_delivered_speech, frames_delivered_idle, frames_delivered_ramp
 *                               utterance-session frames the host pulled
 *                               (le_utt_pull_frame), by kind
 *     interrupts                le_utt_interrupt calls on a session
 *     engine_failures           audio-engine failures a session noted
 *                               (its engine not created, or failing in an
 *                               utterance)
 *     render_failures           the other failures a session noted in its
 *                               render status (render, ramp, chunk, warm-up,
 *                               paste)
 *     teeth_frames_applied, teeth_frames_skipped
 *                               frames the teeth pass gave donor teeth, or
 *                               refused ("empty-pi", "shift-out-of-range"),
 *                               in sessions and le_tessera_run alike
 *     imx_unwraps_done, imx_unwraps_reused
 *                               IMX containers unpacked, and resolutions of
 *                               a container that found it unpacked and
 *                               unchanged
 *   e.g. {"schema":1,"library":{"version":"0.1.0",...},"device":{"cores":8,
 *   ...},"counters":{"contexts_created":1,...}}
 *
 * Counters are relaxed atomics: counting costs no lock, from any thread, and
 * a document read while work runs may show one counter's increment before
 * another's.
 *
 * Writes the document, NUL-terminated, into buf (cap bytes) and returns its
 * size with the NUL. When that is more than cap nothing is written but
 * buf[0] = 0 (when cap > 0): a partial document never is. buf may be NULL
 * when cap is 0, to ask for the size. Counters grow between calls, so leave
 * room or call again while the result exceeds cap:
 *
 *   char small[1024];
 *   int n = le_usage_json(small, sizeof small);
 *   if (n > (int)sizeof small) { ...allocate n + 64 bytes and call again... }
 *
 * -1 with le_usage_last_error() set: "le_usage_json: NULL buf with cap > 0",
 * or "le_usage_json: " and the reason (out of memory). Thread-safe. */
LE_API int le_usage_json(char* buf, size_t cap);

/* Sets every counter to 0; the facts stay. Thread-safe: an increment that
 * races with it is either kept or cleared. */
LE_API void le_usage_reset(void);

/* ---- bundle members ------------------------------------------------------ */

/* Resolves a bundle path to its bundle directory and writes it, NUL-terminated,
 * into out (cap bytes). path is a bundle directory or an IMX container (given
 * as itself or without its ".imx"); a container is unpacked once into
 * "<name>.lebundle" beside it (or under $LE_IMX_UNWRAP_ROOT) and reused while
 * it is unchanged. Returns 1 on success, -1 on failure with out[0] set to 0
 * (when out is usable) and le_last_error() set, e.g.
 * "le_bundle_resolve_handle: buffer too small". Thread-safe: concurrent calls
 * unpack a container once. */
LE_API int le_bundle_resolve_handle(const char* path, char* out, size_t cap);

/* Writes the path of member `name` of the bundle at `bundle` (resolved as by
 * le_bundle_resolve_handle) into out: the path under the name asked for, or
 * under its current name when only that file exists (e.g. "P.f16" ->
 * "source_frames.f16", "drive/si.i32" -> "idle_loop/source_index.i32").
 * Returns 1 when the file can be opened for reading, 0 when it cannot (the
 * path is written all the same), -1 on failure with out[0] set to 0.
 * NULL bundle, name or out, cap 0, or a path longer than cap - 1, return -1
 * without touching le_last_error(); a failure to resolve the bundle sets it.
 * A success does not clear it either. Thread-safe. */
LE_API int le_bundle_resolve_member(const char* bundle, const char* name, char* out, size_t cap);

/* ---- warp-prior rows ------------------------------------------------------ */

/* The warp-prior video of a bundle (its "P_hevc" member, default
 * "P_hevc.mov"), decoded in place: frame i is source frame i as three planes
 * R, G, B of crop x crop half floats (IEEE binary16 in uint16_t), values 0..1.
 * A worker thread decodes `lookahead` frames ahead and keeps `history` + 1
 * delivered frames, so reading the next frame or a recent one costs no seek. */
typedef struct le_prior le_prior;

/* Opens the prior of the bundle at bundle_dir (a directory or IMX container).
 * lookahead < 1 means 2; history < 0 means 0. Returns NULL on failure with
 * le_last_error() set ("le_prior_open: NULL bundle_dir", or "le_prior_open: "
 * and the reason, e.g. a bundle without the video). Close with le_prior_close. */
LE_API le_prior* le_prior_open(const char* bundle_dir, int lookahead, int history);

/* Bytes of one prior frame: crop x crop x 6. 0 for NULL. */
LE_API size_t le_prior_row_bytes(const le_prior* prior);

/* Copies frame `index` (0 <= index < NT) into out, which holds cap bytes.
 * Returns 1 on success, 0 on failure with
 * le_last_error() set: "le_prior_row: NULL prior/out", "le_prior_row: cap N <
 * row bytes M", or "le_prior_row: " and the decoder's reason. A decode failure
 * is final: every later call on the handle fails with the same reason. One
 * thread at a time per handle. */
LE_API int le_prior_row(le_prior* prior, int index, void* out, size_t cap);

/* The decoder in use, e.g. "hevc444/libavcodec 59.37.100 hevc"; "" for NULL.
 * Owned by the handle, valid until le_prior_close. */
LE_API const char* le_prior_backend(const le_prior* prior);

/* Stops the decoder thread and frees the handle. NULL is ignored. */
LE_API void le_prior_close(le_prior* prior);

/* ---- rendering context ---------------------------------------------------- */

/* A rendering context: one bundle's manifest, identity, drive tables, director
 * session, paste compositor and driver video. Serves one host thread at a time. */
typedef struct le_ctx le_ctx;

/* Opens the bundle (a directory or an IMX container, unpacked once) and builds
 * the context with the director "model_" + model_key + ".onnx". threads <= 0
 * takes the library's thread budget; ep NULL or "" selects the ONNX Runtime CPU
 * provider ("neon", "coreml[:cpu|gpu|ane]" as documented for the renderer).
 * Returns NULL on failure (le_last_error says why); a failed create leaves
 * nothing behind. Release with le_destroy. */
LE_API le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads, const char* ep);
/* Releases the context in reverse order of construction. NULL does nothing.
 * Sessions that borrowed the context must be destroyed first. */
LE_API void le_destroy(le_ctx* ctx);

/* Bundle geometry; 0 for NULL. */
LE_API int le_nt(le_ctx* ctx);           /* source frames */
LE_API int le_width(le_ctx* ctx);        /* W, canvas width in pixels */
LE_API int le_height(le_ctx* ctx);       /* H, canvas height in pixels */
LE_API int le_crop(le_ctx* ctx);         /* side of the square face crop */
LE_API int le_drive_frames(le_ctx* ctx); /* frames of the idle drive loop */

/* Renders the face crop of source frame si (0 <= si < NT) for source keypoints
 * xs and driven keypoints xd (21 x 3 floats each). Returns crop x crop x 3
 * floats, planar R, G, B in 0 .. 1, owned by the context and valid until its
 * next render; NULL on failure. */
LE_API const float* le_render_kp_crop(le_ctx* ctx, int si, const float* xs, const float* xd);
/* As le_render_kp_crop with the idle loop's row `frame` (0 <= frame < drive frames). */
LE_API const float* le_render_drive_crop(le_ctx* ctx, int frame);
/* Copies driver frame si into out (W x H x 3 bytes RGB, out_bytes >= that) and
 * pastes crop into it with source frame si's transform. 1 on success, 0 on failure. */
LE_API int le_paste_crop(le_ctx* ctx, int si, const float* crop, uint8_t* out, size_t out_bytes);
/* Pastes the last rendered crop into driver frame si. Returns the context's
 * W x H x 3 RGB frame, valid until the next paste on this context; NULL when
 * nothing was rendered yet or on failure. */
LE_API const uint8_t* le_paste_last(le_ctx* ctx, int si);
/* Render and paste in one call, RGBA output (W x H x 4 bytes, alpha 255).
 * 1 on success, 0 on failure with le_last_error() set: the failing render's
 * message (a NULL ctx reads "le_render_kp_crop: bad args", or for the drive
 * call "le_render_drive_crop: bad frame index"), "le_render_*_rgba: out
 * buffer too small", or the paste's. */
LE_API int le_render_kp_rgba(le_ctx* ctx, int si, const float* xs, const float* xd, uint8_t* out,
                             size_t out_bytes);
/* The idle loop's frame `frame`, pasted into the driver frame its source index names. */
LE_API int le_render_drive_rgba(le_ctx* ctx, int frame, uint8_t* out, size_t out_bytes);
/* The raw driver frame si (W x H x 3 RGB), owned by the context and valid until
 * its next driver pull; NULL on failure. */
LE_API const uint8_t* le_target_frame(le_ctx* ctx, int si);

/* ---- utterance session ---------------------------------------------------- */

/* A real-time utterance session over a context (which must outlive it): push
 * 16 kHz speech whenever it arrives, pull finished W x H x 3 RGB frames at the
 * display rate. Between utterances it plays the driver video (idle frames);
 * after speech, and after an interrupt, it ramps back to the driver's own
 * keypoints. All work runs on the session's threads; the calls below only
 * touch queues and may be made from any one host thread. The session renders
 * and pastes through its context from those threads, so while it lives the
 * context is its alone: a second le_utt_create on it fails ("le_utt_create:
 * this context already serves an utterance session, ..."), and so do the
 * context's render, paste and le_target_frame calls ("<call>: this context is
 * lent to an utterance session, ..."). A second context on the same bundle
 * serves a host that needs both. */
typedef struct le_utt le_utt;

typedef struct le_utt_opts {
  const char* motion_dir;   /* audio-to-motion models; required */
  int32_t threads;          /* engine threads; < 1: the context's */
  const char* ep;           /* provider for the motion generator; NULL is "" */
  const char* steady_model; /* chunk renderer model key; NULL/"" is "b24_fp32", "-" none */
  int32_t eager;            /* >= 1 eager value; -2 hybrid; else none */
  double silence_s;         /* end of utterance after this much silence; 0: 0.6 s, < 0: never */
  int32_t end_ramp;         /* ramp frames after an utterance; < 1: 6 */
  int32_t interrupt_ramp;   /* ramp frames after an interrupt; < 1: 4 */
} le_utt_opts;

typedef struct le_utt_frame_info {
  uint64_t frame_no;     /* counts every frame the session queued, from 0 */
  uint32_t kind;         /* 0 idle, 1 speech, 2 ramp */
  uint32_t driver_index; /* driver frame the picture was built on */
  uint32_t seq;          /* speech frame index within its utterance; 0xFFFFFFFF otherwise */
} le_utt_frame_info;

typedef struct le_utt_stats {
  uint64_t frames;          /* frames delivered */
  uint64_t speech_frames;   /* speech frames delivered */
  uint64_t utterances;      /* utterances whose first speech frame was queued */
  double first_latency_ms;  /* latest utterance: first push to first speech frame queued */
  double render_ms;         /* per-frame render time, exponential average */
  uint64_t reserved;        /* 0 */
  int32_t state;            /* 0 idle, 1 speech starting, 2 speaking, 3 ramp */
} le_utt_stats;

/* Creates a session; NULL on failure ("le_utt_create: NULL ctx/opts",
 * "le_utt_create: opts.motion_dir required", ...). The engine is created in the
 * background: see le_utt_ready. Release with le_utt_destroy. */
LE_API le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts);
/* le_utt_create with every option but motion_dir left at its default. */
LE_API le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir);
/* 1 once the engine is up, 0 while it is being created, -1 if creating it
 * failed (le_utt_last_error then holds the engine's message) or for NULL. */
LE_API int le_utt_ready(le_utt* u);
/* Appends 16 kHz mono PCM. 1, or 0 with "le_utt_push_audio: bad args". Audio
 * pushed before the engine is ready is dropped. */
LE_API int le_utt_push_audio(le_utt* u, const int16_t* samples, int count);
/* No more audio for this utterance. */
LE_API void le_utt_end_utterance(le_utt* u);
/* Drops pending audio and every queued frame and ramps back to the driver. */
LE_API void le_utt_interrupt(le_utt* u);
/* Frames waiting in the output ring (at most 8); 0 for NULL. */
LE_API int le_utt_frames_available(le_utt* u);
/* Copies the oldest queued frame (W x H x 3 RGB) into buf. 1 with a frame, 0
 * when none is queued; 0 with "le_utt_pull_frame: bad args" or
 * "le_utt_pull_frame: buffer too small" (the frame stays queued). info may be NULL. */
LE_API int le_utt_pull_frame(le_utt* u, uint8_t* buf, size_t buf_bytes, le_utt_frame_info* info);
/* Writes the statistics; nothing for NULL arguments. */
LE_API void le_utt_get_stats(le_utt* u, le_utt_stats* out);
/* 0, or -1 once a fatal render failure occurred (for the rest of the session).
 * text (capacity cap) receives the latest failure description, truncated and
 * terminated; failures (may be NULL) the number of failures so far. */
LE_API int le_utt_render_status(le_utt* u, char* text, int cap, uint64_t* failures);
/* Stops and joins the session's threads and releases it. NULL does nothing. */
LE_API void le_utt_destroy(le_utt* u);

/* Teeth borrow of a session: every rendered crop passes through the teeth pass
 * before the paste and gets real donor teeth in its mouth window (one frame of
 * delay). The members come from le_tessera_members_open and its accessors; the
 * bands, in donor order, from le_tessera_members_reorder of the decoded bank
 * track. Errors go into err by the teeth calls' buffer rule (see the teeth-borrow
 * members below), not into le_utt_last_error.
 *
 * Attaches (or replaces, resetting the counters) the borrow. 0, or 1 with e.g.
 * "le_utt_tessera_attach: null session", "le_utt_tessera_attach: a required
 * member is null — ...", "le_utt_tessera_attach: n_donors <= 0",
 * "le_utt_tessera_attach: bank canvas 512x512 != this bundle's render crop 256",
 * or "le_utt_tessera_attach: " and the refusal of a member. Every argument is
 * copied; none needs to outlive the call. */
LE_API int le_utt_tessera_attach(le_utt* u, const uint8_t* bands, int n_donors, const double* cent,
                                 const double* c_canon, const double* aperture, const int32_t* stamp,
                                 const uint8_t* head_pt, size_t head_pt_len, const char* head_json,
                                 const char* manifest_json, char* err, int err_len);
/* Writes the frames that got teeth (applied) and were refused (skipped), each
 * when non-NULL, and the reason of the failure (buffer rule; "" while none).
 * Returns 0 when no borrow is attached, 1 while armed, -1 once the borrow has
 * failed: a refused frame ("empty-pi", "shift-out-of-range") or an error turns
 * it off for the rest of the session and later frames go out as rendered.
 * NULL u: 0, nothing written. */
LE_API int le_utt_tessera_stats(le_utt* u, uint64_t* applied, uint64_t* skipped, char* reason, int reason_len);
/* The blend's synth weight over the blended frames: mean of the per-frame
 * means, largest value, frames counted. 1 when a frame was blended, else 0. */
LE_API int le_utt_tessera_synth_w(le_utt* u, double* mean, double* max, uint64_t* frames);
/* 1 and the bank's corpus pi geometry ("v1", "v2" or "v3") in buf when a
 * borrow is attached; else 0 and "". */
LE_API int le_utt_tessera_geometry(le_utt* u, char* buf, int capacity);

/* ---- motion generator ------------------------------------------------------ */

/* The second audio engine: 16 kHz mono float speech in (-1..1), per video
 * frame (640 samples, 25 fps) out: the source frame to render against, that
 * driver frame's own keypoints (xs) and the driven keypoints (xd), 21 x 3
 * floats each. Failures leave their message in le_motion_last_error().
 *
 *   le_motion* m = le_motion_create("/data/ada/motion", 0, "");
 *   le_motion_reset(m, 0, 1, 1);
 *   le_motion_push(m, pcm, n);                        // as the audio arrives
 *   int si[8]; float xs[8 * 63], xd[8 * 63];
 *   int got = le_motion_pull(m, si, xs, xd, 8);       // whatever is ready
 *   le_motion_finish(m);                              // then pull until le_motion_total
 *   le_motion_destroy(m);
 *
 * The motion directory holds "meta.json" ("nt", "n_src" = nt, "n_emo"; optional
 * "s_bridge", default 1, and "delta_pitch" in degrees, default 0), the float
 * members hubert_stft_window.bin, hubert_stft_binmat.bin, hubert_fmean.bin,
 * hubert_fstd.bin, emo.bin, ch_xs_info.bin, ch_sc.bin, ch_eye_open.bin,
 * ch_eye_ball.bin, v_min_max.bin, src_xs_info.bin and xs_target.bin (each
 * exactly its size), and the networks hubert_student.onnx, lmdm.onnx and
 * stitch.onnx.
 *
 * Frames come out one speech window (5 frames) and one motion chunk (70
 * frames) at a time. Before le_motion_finish a frame is released only once
 * later audio can no longer change it, which first happens about 3.3 s into an
 * utterance; an eager value (le_motion_set_eager) releases provisional frames
 * as soon as their audio is there. Pulled frames are never pulled again. One
 * thread at a time per handle. */
typedef struct le_motion le_motion;

/* Loads motion_dir and opens its networks with `threads` intra-op threads
 * (<= 0: the library's thread budget). ep "" or NULL: the ONNX Runtime CPU
 * provider; "coreml", "coreml:cpu", "coreml:gpu", "coreml:ane": the CoreML
 * provider (compute units all, CPU only, CPU and GPU, CPU and Neural Engine),
 * which falls back to the CPU provider with a log line where it cannot be had.
 * LE_ORT_SPIN=1 lets the inference threads spin; LE_MOTION_DUMP names a
 * directory that receives the intermediate values as raw floats. Returns NULL
 * with "le_motion_create: NULL motion_dir", "le_motion_create: le_motion:
 * unknown ep '<ep>'", or "le_motion_create: " and the reason (a missing or
 * mis-sized member, a bad meta.json key, "le_motion: n_src != nt
 * unsupported"). A new handle walks the source frames from 0 upward, looping. */
LE_API le_motion* le_motion_create(const char* motion_dir, int threads, const char* ep);
/* Releases the handle. NULL does nothing. */
LE_API void le_motion_destroy(le_motion* m);
/* Appends count samples. 1, or 0 with "le_motion_push: bad args / already
 * finished" for a NULL handle or samples, a negative count, or after finish. */
LE_API int le_motion_push(le_motion* m, const float* samples, int count);
/* No more audio for this utterance: the total becomes ceil(samples / 640) and
 * every frame up to it will be released. Calling it again does nothing. */
LE_API void le_motion_finish(le_motion* m);
/* Frames of the utterance once finished; -1 before (and for NULL). */
LE_API int le_motion_total(le_motion* m);
/* Source (and driver) frames; 0 for NULL. */
LE_API int le_motion_nt(le_motion* m);
/* Frames ready to pull now, running whatever the audio so far allows. 0 with
 * "le_motion_avail: bad args" for NULL, or "le_motion_avail: " and the reason
 * when that work fails. */
LE_API int le_motion_avail(le_motion* m);
/* Writes up to max frames (63 floats each into xs_out and xd_out, one index
 * each into source_index_out unless it is NULL) and returns how many: xs is the
 * driver frame's own keypoints, xd those plus the motion. 0 with
 * "le_motion_pull: bad args" (NULL handle, xs_out or xd_out) or
 * "le_motion_pull: " and the reason; a failed pull consumes no frame. */
LE_API int le_motion_pull(le_motion* m, int* source_index_out, float* xs_out, float* xd_out, int max);
/* Starts a new utterance: audio, motion and counters are cleared, the total is
 * -1 again, and the source walk starts at start (clamped to 0..nt-1) going up
 * when direction >= 0, else down; loop != 0 wraps at the ends, 0 bounces
 * (0 1 2 1 0 1 ... for nt 3). */
LE_API void le_motion_reset(le_motion* m, int start, int direction, int loop);
/* n != 0 turns eager release on: n > 0 advances whenever the audio has grown
 * by n frames; n < 0 picks that step from what an advance costs (1 to 8). 0
 * turns it off (the default). Eager frames are provisional: later audio may
 * change the frames after them, never the ones already pulled. */
LE_API void le_motion_set_eager(le_motion* m, int n);

/* ---- fca delta engine ----------------------------------------------------- */

/* Whole-clip speech to keypoint deltas, offline: one row of 63 floats (21
 * keypoints x 3) per video frame of 640 samples (16 kHz, 25 fps), to be added
 * to the driver frames' own keypoints. Two graphs: an audio encoder
 * ("input_values" [1,128000] -> "audio_emb" [L>=10,200,768], run on 8 s
 * windows 4 s apart) and an autoregressive head ("cond" [1,5376], "prev"
 * [1,63], "h" [1,1,384] -> "m" [1,63], "hn" [1,1,384], run once per frame).
 * Every call starts from silence: no audio or state carries over.
 *
 *   le_fca* f = le_fca_create("enc.onnx", "bundle/fca_stream.onnx", 0);
 *   int frames = (n + 639) / 640;
 *   float* rows = malloc((size_t)frames * 63 * sizeof(float));
 *   if (le_fca_deltas(f, pcm, n, rows, frames) != frames) ... le_fca_last_error() ...
 *   le_fca_destroy(f);
 *
 * A handle serves one thread at a time. */
typedef struct le_fca le_fca;

/* Loads the encoder and the head. threads: the inference runtime's intra-op
 * threads; <= 0 takes the library's thread budget. NULL on failure with
 * le_fca_last_error() set: "le_fca_create: NULL encoder_path/head_path", or
 * "le_fca_create: " and the reason (a missing or unreadable model file, a
 * graph without one of the tensors above). */
LE_API le_fca* le_fca_create(const char* encoder_path, const char* head_path, int threads);

/* Turns n_samples of mono float audio into F = ceil(n_samples / 640) delta
 * rows, written to out (F x 63 floats). Returns F; 0 when n_samples <= 0
 * (nothing written); -1 on failure with le_fca_last_error() set
 * ("le_fca_deltas: bad args" for a NULL handle, pcm or out, else
 * "le_fca_deltas: " and the reason; out may then hold partial rows). When F
 * exceeds max_frames it returns -1 at once: out and le_fca_last_error() are
 * left untouched. The handle stays usable after any failure. */
LE_API int le_fca_deltas(le_fca* fca, const float* pcm, int n_samples, float* out, int max_frames);

/* Releases the sessions and the runtime environment. NULL does nothing. */
LE_API void le_fca_destroy(le_fca* fca);

/* ---- stream session --------------------------------------------------------- */

/* Renders a whole clip of speech in one call: the fca engine turns the audio
 * into delta rows, which (times delta_gain) drive the driver video's own
 * keypoints from frame 0 on, one driver frame per audio frame, looping; every
 * face crop is pasted into its driver frame and the finished frame handed to
 * the host's callback, in order. The session owns its rendering context and
 * engine. Rendering runs on a thread of the run beside the calling thread,
 * which pastes and calls back; four rendered crops at most wait for the paste,
 * so a callback that blocks stalls the renderer.
 *
 *   le_stream* s = le_stream_create("/data/ada", "enc.onnx", 0, 0, 1.0f);
 *   if (!s) { fprintf(stderr, "%s\n", le_stream_last_error()); return; }
 *   int n = le_stream_run(s, pcm, count, on_frame, encoder);
 *   le_stream_destroy(s);
 *
 * A handle serves one run at a time. */
typedef struct le_stream le_stream;

/* Called once per output frame, in order, on the thread that called
 * le_stream_run. index counts this run's output frames from 0; rgb holds
 * width x height x 3 bytes, packed RGB, rows top to bottom, and is the same
 * buffer for every frame: it is valid only during the call. */
typedef void (*le_stream_frame_fn)(void* user, int32_t index, const uint8_t* rgb, int32_t width, int32_t height);

/* Opens the bundle (a directory or an IMX container) with its director
 * "model_render.onnx", the fca engine over encoder_path and the bundle's
 * "fca_stream.onnx" head, and the driver keypoints "xs_target.bin" (NT x 63
 * floats, exactly). threads as for le_create. lead_in_frames (>= 0): audio
 * frames at the start of every run that are computed but not rendered (the
 * driver still advances over them); delta_gain scales every delta row.
 * NULL on failure with le_stream_last_error() set: "le_stream_create: NULL
 * bundle_dir/encoder_path", "le_stream_create: negative lead_in_frames",
 * "le_create: " + le_last_error(), "le_fca_create: " + le_fca_last_error(),
 * "le_stream_create: cannot read xs_target.bin (NT*63 f32)", or
 * "le_stream_create: " and another reason. */
LE_API le_stream* le_stream_create(const char* bundle_dir, const char* encoder_path, int threads,
                                   int lead_in_frames, float delta_gain);

/* Renders the clip (n_samples of 16 kHz mono float audio) and calls back
 * (callback may be NULL) with each of the ceil(n_samples / 640) -
 * lead_in_frames frames. Returns the number of frames delivered, 0 when there
 * is nothing to deliver, -1 on failure with le_stream_last_error() set:
 * "le_stream_run: bad args", "le_fca_deltas: " + le_fca_last_error(),
 * "le_stream_run: render/paste failed" (after the frames already delivered),
 * or "le_stream_run: " and another reason. The handle stays usable. */
LE_API int le_stream_run(le_stream* s, const float* pcm, int n_samples, le_stream_frame_fn callback, void* user);

/* Full frame size of the bundle; 0 for NULL. */
LE_API int le_stream_width(le_stream* s);
LE_API int le_stream_height(le_stream* s);

/* Destroys the engine, then the context. NULL does nothing. */
LE_API void le_stream_destroy(le_stream* s);

/* ---- teeth-borrow members -------------------------------------------------- */

/* The teeth borrow needs four members in a bundle, in this slot order:
 *   "bank_track"   tessera_bank.v1.mp4   donor mouths, one video frame per donor
 *   "bank_sidecar" tessera_bank.v1.json  the bank's description
 *   "head_weights" tessera_head.v1.pt    blend-head weights (a PyTorch state_dict)
 *   "head_config"  tessera_head.v1.json  serving configuration
 * The manifest's "tessera" object may rename them ("members") and restate the
 * geometry. All four present arms the borrow; any one missing refuses it.
 *
 * Unlike the other families these calls report errors into a caller buffer:
 * when err is non-NULL and err_len > 0, at most err_len - 1 bytes of the
 * message are copied, always NUL-terminated (err[err_len - 1] is always 0).
 * On success err[0] is set to 0. Different handles may be used from different
 * threads; one handle serves one thread at a time. */

/* 4. */
LE_API int le_tessera_slot_count(void);
/* Slot key i ("bank_track", "bank_sidecar", "head_weights", "head_config"),
 * static; NULL outside 0..3. */
LE_API const char* le_tessera_slot_key(int i);

/* Where a bundle's members are and which are missing. */
typedef struct le_tessera_carriage le_tessera_carriage;

/* Resolves the four slots of the bundle at bundle_dir (a directory or an IMX
 * container, unpacked once). NULL only for a NULL argument or when memory runs
 * out; any other failure (a container that cannot be unpacked) gives a
 * carriage with default names, no paths, not complete, nothing missing and
 * not declared. A missing or unreadable manifest only means default names.
 * Release with le_tessera_carriage_close. */
LE_API le_tessera_carriage* le_tessera_carriage_open(const char* bundle_dir);
/* Frees the carriage. NULL does nothing. */
LE_API void le_tessera_carriage_close(le_tessera_carriage* c);
/* 1 when all four members open for reading, else 0 (0 for NULL). */
LE_API int le_tessera_carriage_complete(const le_tessera_carriage* c);
/* 1 when the manifest carries a "tessera" object, else 0 (0 for NULL). */
LE_API int le_tessera_carriage_declared(const le_tessera_carriage* c);
/* Resolved path of a slot key. The text lives in the carriage and is valid
 * until the next call on it; "" for NULL arguments or an unknown slot. */
LE_API const char* le_tessera_carriage_path(le_tessera_carriage* c, const char* slot);
/* Number of missing slots (0 for NULL), and the i-th missing slot key in slot
 * order (owned by the carriage; NULL when i is out of range). */
LE_API int le_tessera_carriage_missing_count(const le_tessera_carriage* c);
LE_API const char* le_tessera_carriage_missing(const le_tessera_carriage* c, int i);

/* The four members read and cross-checked; immutable once open. */
typedef struct le_tessera_members le_tessera_members;

/* Reads and checks the members of the bundle at bundle_dir. NULL on failure
 * with the reason in err: "le_tessera_members_open: null bundle_dir",
 * "le_tessera_members_open: out of memory", the loader's message (e.g.
 * "missing teeth member(s): head_config (tessera_head.v1.json) — carries 3 of
 * 4. ..."), or "le_tessera_members_open: unknown failure". Nothing partial is
 * ever returned. Release with le_tessera_members_close. */
LE_API le_tessera_members* le_tessera_members_open(const char* bundle_dir, char* err, int err_len);
/* Frees the handle. NULL does nothing. */
LE_API void le_tessera_members_close(le_tessera_members* m);

/* Copies a decoded bank track (n_donors bands of band_h x band_w RGB24 in
 * track order, le_tessera_members_band_bytes() bytes) into donor order in out
 * (the same size; must not overlap track). 0 on success; 1 with
 * "le_tessera_members_reorder: null argument", the reorder's message or
 * "le_tessera_members_reorder: unknown failure" in err. */
LE_API int le_tessera_members_reorder(const le_tessera_members* m, const uint8_t* track, uint8_t* out, char* err,
                                      int err_len);

/* Accessors; 0, NULL or "" for a NULL handle. Pointers and texts are owned by
 * the handle and valid until le_tessera_members_close. */
LE_API int le_tessera_members_n_donors(const le_tessera_members* m);              /* 1..1024 */
LE_API const double* le_tessera_members_cent(const le_tessera_members* m);        /* 2 * n: x, y per donor */
LE_API const double* le_tessera_members_c_canon(const le_tessera_members* m);     /* 2: x, y */
LE_API const double* le_tessera_members_aperture(const le_tessera_members* m);    /* n */
/* Twelve ints: canvas_w, canvas_h, window_x0, window_y0, window_w, window_h,
 * pad, band_r0, band_r1, band_c0, band_c1, shift_margin. */
LE_API const int32_t* le_tessera_members_stamp(const le_tessera_members* m);
LE_API const uint8_t* le_tessera_members_head_pt(const le_tessera_members* m);    /* the weights file */
LE_API uint32_t le_tessera_members_head_pt_len(const le_tessera_members* m);
LE_API const char* le_tessera_members_head_json(const le_tessera_members* m);     /* head config text */
LE_API const char* le_tessera_members_manifest_json(const le_tessera_members* m); /* manifest text */
LE_API const char* le_tessera_members_bank_track_path(const le_tessera_members* m);
LE_API const char* le_tessera_members_bank_container(const le_tessera_members* m); /* default "mp4" */
LE_API const char* le_tessera_members_bank_codec(const le_tessera_members* m);     /* may be "" */
LE_API const char* le_tessera_members_bank_pix_fmt(const le_tessera_members* m);   /* never "" */
LE_API const char* le_tessera_members_bank_packing(const le_tessera_members* m);   /* default "rgb24_frames" */
/* Stored band size: the band plus shift_margin on each side, in pixels. */
LE_API int le_tessera_members_band_w(const le_tessera_members* m);
LE_API int le_tessera_members_band_h(const le_tessera_members* m);
/* n_donors * band_h * band_w * 3. */
LE_API uint64_t le_tessera_members_band_bytes(const le_tessera_members* m);

/* ---- teeth pass over a clip ------------------------------------------------ */

/* Runs count canvas frames through a fresh teeth pass and writes each frame's
 * composed teeth window.
 *   bands      n_donors bands in donor order (le_tessera_members_reorder), each
 *              band_h x band_w x 3 bytes as the stamp gives them
 *   cent       2 * n_donors doubles (x, y); c_canon 2; aperture n_donors
 *   stamp      the twelve stamp ints (le_tessera_members_stamp)
 *   head_pt    the head-weights file, head_pt_len bytes; head_json its config
 *   frames     count frames of canvas_w x canvas_h packed RGB, back to back
 *   masks      count mouth masks of canvas_w x canvas_h bytes
 *   out_windows  count windows of window_w x window_h x 3 bytes; a skipped
 *              frame's window is left as it was
 *   out_skipped  count ints: 1 where no teeth were placed
 * 0 on success; 1 with the reason in err (the buffer rule above), e.g.
 * "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;",
 * "le_tessera_run: bad arguments" for a null pointer or a negative count, or
 * "teeth: unknown failure". */
LE_API int le_tessera_run(const uint8_t* bands, int n_donors, const double* cent, const double* c_canon,
                          const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                          const char* head_json, const uint8_t* frames, const uint8_t* masks, int count,
                          uint8_t* out_windows, int32_t* out_skipped, char* err, int err_len);
/* le_tessera_run with a stated mouth shift per frame: shifts holds 2 ints per
 * frame (dy, dx); a dy of -10000 means "take the mask's centroid" for that
 * frame. A shift beyond +-pad skips the frame. */
LE_API int le_tessera_run_shift(const uint8_t* bands, int n_donors, const double* cent, const double* c_canon,
                                const double* aperture, const int32_t* stamp, const uint8_t* head_pt,
                                int head_pt_len, const char* head_json, const uint8_t* frames, const uint8_t* masks,
                                const int32_t* shifts, int count, uint8_t* out_windows, int32_t* out_skipped,
                                char* err, int err_len);

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_H */
