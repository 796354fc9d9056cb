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

/* ---- warp-prior rows ------------------------------------------------------ */

/* ---- rendering context ---------------------------------------------------- */

/* ---- utterance session ---------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_H */
