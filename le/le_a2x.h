/*
 * le — a2x streaming audio-to-motion engine, C interface.
 * Conventions as in le/le.h; this family's errors are read with le_a2x_last_error.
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

/* This thread's last error of the a2x family. Never NULL. */
LE_API const char* le_a2x_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_A2X_H */
