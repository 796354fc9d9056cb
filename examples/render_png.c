/*
 * The smallest host: open a bundle, render one frame of its idle loop and
 * write it as a PNG.
 *
 *   render_png BUNDLE OUT.png [FRAME]
 *
 * BUNDLE is a bundle directory or an IMX container. Exit status 0 on success,
 * 1 when the library refuses (its message goes to stderr), 2 on bad usage.
 */
#include <stdio.h>
#include <stdlib.h>

#include <le/le.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s BUNDLE OUT.png [FRAME]\n", argv[0]);
    return 2;
  }
  char* end = NULL;
  long frame = argc == 4 ? strtol(argv[3], &end, 10) : 0;
  if (argc == 4 && (*argv[3] == '\0' || *end != '\0' || frame < 0)) {
    fprintf(stderr, "%s: FRAME must be a whole number >= 0, not '%s'\n", argv[0], argv[3]);
    return 2;
  }

  printf("le %s\n", le_version());
  /* "render" names the director file model_render.onnx; 0 threads takes the
   * library's budget; NULL selects the CPU provider. */
  le_ctx* ctx = le_create(argv[1], "render", 0, NULL);
  if (!ctx) {
    fprintf(stderr, "%s\n", le_last_error());
    return 1;
  }
  if (frame >= le_drive_frames(ctx)) {
    fprintf(stderr, "%s: the idle loop has %d frames; no frame %ld\n", argv[0], le_drive_frames(ctx),
            frame);
    le_destroy(ctx);
    return 2;
  }

  const int w = le_width(ctx), h = le_height(ctx);
  const size_t bytes = (size_t)w * (size_t)h * 4;
  unsigned char* rgba = malloc(bytes);
  int ok = rgba && le_render_drive_rgba(ctx, (int)frame, rgba, bytes);
  if (!ok) fprintf(stderr, "%s\n", rgba ? le_last_error() : "out of memory");
  if (ok && !stbi_write_png(argv[2], w, h, 4, rgba, w * 4)) {
    fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    ok = 0;
  }
  if (ok) printf("%s: frame %ld, %dx%d\n", argv[2], frame, w, h);
  free(rgba);
  le_destroy(ctx);
  return ok ? 0 : 1;
}
