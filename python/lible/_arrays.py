"""numpy arrays handed to the C calls: checked contiguous buffers and their pointers."""
import ctypes

import numpy as np

KP_ROWS = 21


def u8_ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8))


def f32_ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


def i16_ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_int16))


def i32_ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_int32))


def keypoints(kp):
    """21 x 3 float32, C-contiguous (from anything with 63 values)."""
    a = np.ascontiguousarray(kp, dtype=np.float32)
    if a.size != KP_ROWS * 3:
        raise ValueError(f"keypoints need {KP_ROWS} x 3 values, got shape {a.shape}")
    return a.reshape(KP_ROWS, 3)


def out_array(out, shape, dtype):
    """A fresh array, or the caller's one when it has exactly this shape and type and is writable."""
    if out is None:
        return np.empty(shape, dtype)
    if out.shape != shape or out.dtype != dtype or not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError(f"out must be a writable C-contiguous {np.dtype(dtype).name} array of shape {shape}")
    return out


def pcm16(samples):
    """16 kHz mono speech as int16. Float input (-1..1) is scaled and clipped; ints must fit int16."""
    a = np.asarray(samples)
    if a.ndim != 1:
        raise ValueError(f"audio must be one channel (1-D), got shape {a.shape}")
    if a.dtype == np.int16:
        return np.ascontiguousarray(a)
    if np.issubdtype(a.dtype, np.floating):
        return np.ascontiguousarray(np.clip(np.rint(a * 32768.0), -32768, 32767).astype(np.int16))
    if np.issubdtype(a.dtype, np.integer):
        if a.size and (a.min() < -32768 or a.max() > 32767):
            raise ValueError("integer audio must fit 16 bits")
        return np.ascontiguousarray(a.astype(np.int16))
    raise TypeError(f"audio must be int16 or float samples, not {a.dtype}")


def pcmf32(samples):
    """16 kHz mono speech as float32 in -1..1 (int16 input is scaled by 2^-15)."""
    a = np.asarray(samples)
    if a.ndim != 1:
        raise ValueError(f"audio must be one channel (1-D), got shape {a.shape}")
    if a.dtype == np.int16:
        return (a.astype(np.float32) * np.float32(1.0 / 32768.0))
    if np.issubdtype(a.dtype, np.floating):
        return np.ascontiguousarray(a, dtype=np.float32)
    raise TypeError(f"audio must be float or int16 samples, not {a.dtype}")
