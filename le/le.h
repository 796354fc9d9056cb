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

/* Number of keypoint rows (3 floats each) in a host keypoint array: 21. */
LE_API int le_host_kp_rows(void);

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
 * NULL bundle, name or out, or cap 0, return -1 without touching
 * le_last_error(); other failures set it. Thread-safe. */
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

/* Copies frame `index` (0 <= index < NT) into out, which holds cap bytes and
 * is aligned for uint16_t. Returns 1 on success, 0 on failure with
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

/* ---- utterance session ---------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_H */
