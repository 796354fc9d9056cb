"""Finding lible.so and declaring the C calls the binding makes.

Lookup order: $LE_LIBRARY (a path to the library), the build tree of the
repository this package sits in (<repo>/build/lible.so, or $LE_BUILD_DIR),
the prefix the package was installed into (<prefix>/lib/lible.so), then the
dynamic loader's own search (LD_LIBRARY_PATH, ldconfig).
"""
import ctypes
import ctypes.util
import os
import sys
import threading

from ctypes import (POINTER, Structure, c_char_p, c_double, c_float, c_int, c_int16, c_int32,
                    c_size_t, c_uint8, c_uint32, c_uint64, c_void_p)

_NAME = "lible.so"


class LeError(RuntimeError):
    """A failed library call; str() and .message are the library's own text."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class UttOpts(Structure):
    _fields_ = [("motion_dir", c_char_p), ("threads", c_int32), ("ep", c_char_p),
                ("steady_model", c_char_p), ("eager", c_int32), ("silence_s", c_double),
                ("end_ramp", c_int32), ("interrupt_ramp", c_int32)]


class UttFrameInfo(Structure):
    _fields_ = [("frame_no", c_uint64), ("kind", c_uint32), ("driver_index", c_uint32), ("seq", c_uint32)]


class UttStats(Structure):
    _fields_ = [("frames", c_uint64), ("speech_frames", c_uint64), ("utterances", c_uint64),
                ("first_latency_ms", c_double), ("render_ms", c_double), ("reserved", c_uint64),
                ("state", c_int32)]


def candidates():
    """Where the library is looked for, in order."""
    out = []
    env = os.environ.get("LE_LIBRARY")
    if env:
        out.append(env)
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    build = os.environ.get("LE_BUILD_DIR") or os.path.join(repo, "build")
    if os.path.isfile(os.path.join(repo, "le", "le.h")) or os.environ.get("LE_BUILD_DIR"):
        out.append(os.path.join(build, _NAME))
    for prefix in {sys.prefix, sys.base_prefix, "/usr/local"}:
        for lib in ("lib", "lib64", "lib/x86_64-linux-gnu"):
            out.append(os.path.join(prefix, lib, _NAME))
    found = ctypes.util.find_library("le")
    out.append(found or _NAME)
    return out


def _load():
    tried = []
    env = os.environ.get("LE_LIBRARY")
    for path in candidates():
        if os.sep in path and not os.path.exists(path):
            if path == env:  # an explicit choice that is wrong is an error, not a hint
                raise OSError(f"LE_LIBRARY names {path}, which does not exist")
            tried.append(path)
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            if path == env:
                raise
            tried.append(f"{path} ({e})")
    raise OSError("lible.so not found; set LE_LIBRARY to its path. Tried: " + "; ".join(tried))


_lib = None
_lock = threading.Lock()


def _declare(lib):
    u8p, f32p, i16p, i32p = POINTER(c_uint8), POINTER(c_float), POINTER(c_int16), POINTER(c_int32)
    sigs = {
        # errors
        "le_last_error": (c_char_p, []),
        "le_utt_last_error": (c_char_p, []),
        "le_a2x_last_error": (c_char_p, []),
        # context
        "le_create": (c_void_p, [c_char_p, c_char_p, c_int, c_char_p]),
        "le_destroy": (None, [c_void_p]),
        "le_nt": (c_int, [c_void_p]),
        "le_width": (c_int, [c_void_p]),
        "le_height": (c_int, [c_void_p]),
        "le_crop": (c_int, [c_void_p]),
        "le_drive_frames": (c_int, [c_void_p]),
        "le_render_kp_crop": (f32p, [c_void_p, c_int, f32p, f32p]),
        "le_render_drive_crop": (f32p, [c_void_p, c_int]),
        "le_paste_crop": (c_int, [c_void_p, c_int, f32p, u8p, c_size_t]),
        "le_render_kp_rgba": (c_int, [c_void_p, c_int, f32p, f32p, u8p, c_size_t]),
        "le_render_drive_rgba": (c_int, [c_void_p, c_int, u8p, c_size_t]),
        "le_target_frame": (u8p, [c_void_p, c_int]),
        # utterance session
        "le_utt_create": (c_void_p, [c_void_p, POINTER(UttOpts)]),
        "le_utt_ready": (c_int, [c_void_p]),
        "le_utt_push_audio": (c_int, [c_void_p, i16p, c_int]),
        "le_utt_end_utterance": (None, [c_void_p]),
        "le_utt_interrupt": (None, [c_void_p]),
        "le_utt_frames_available": (c_int, [c_void_p]),
        "le_utt_pull_frame": (c_int, [c_void_p, u8p, c_size_t, POINTER(UttFrameInfo)]),
        "le_utt_get_stats": (None, [c_void_p, POINTER(UttStats)]),
        "le_utt_render_status": (c_int, [c_void_p, c_char_p, c_int, POINTER(c_uint64)]),
        "le_utt_destroy": (None, [c_void_p]),
        # a2x engine
        "le_a2x_create": (c_void_p, [c_char_p, c_int]),
        "le_a2x_destroy": (None, [c_void_p]),
        "le_a2x_preload_w2v": (c_int, [c_char_p]),
        "le_a2x_push": (c_int, [c_void_p, f32p, c_int]),
        "le_a2x_finish": (None, [c_void_p]),
        "le_a2x_avail": (c_int, [c_void_p]),
        "le_a2x_pull_wn": (c_int, [c_void_p, i32p, f32p, f32p, f32p, c_int]),
        "le_a2x_reset": (None, [c_void_p, c_int, c_int, c_int]),
        "le_a2x_total": (c_int, [c_void_p]),
        "le_a2x_width": (c_int, [c_void_p]),
        "le_a2x_nt": (c_int, [c_void_p]),
        "le_a2x_deltas": (c_int, [c_void_p, f32p, c_int, f32p, c_int]),
        "le_a2x_deltas_wn": (c_int, [c_void_p, f32p, c_int, f32p, f32p, c_int]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    # Calls that other work on the library may add; bound when present.
    optional = {
        "le_version": (c_char_p, []),
        "le_set_log_level": (None, [c_int]),
        "le_log_level": (c_int, []),
        "le_usage_json": (c_int, [c_char_p, c_size_t]),
        "le_usage_reset": (None, []),
        "le_usage_last_error": (c_char_p, []),
    }
    for name, (res, args) in optional.items():
        fn = getattr(lib, name, None)
        if fn is not None:
            fn.restype = res
            fn.argtypes = args


def lib():
    """The loaded library with its calls declared (loaded once per process)."""
    global _lib
    with _lock:
        if _lib is None:
            handle = _load()
            _declare(handle)
            _lib = handle
        return _lib


def text(raw):
    return raw.decode("utf-8", "replace") if raw else ""


def path_arg(p, what):
    """A path or name argument as bytes; None stays None."""
    if p is None:
        return None
    if isinstance(p, bytes):
        return p
    if isinstance(p, os.PathLike):
        p = os.fspath(p)
    if not isinstance(p, str):
        raise TypeError(f"{what} must be a str or a path, not {type(p).__name__}")
    return os.fsencode(p)


class Handle:
    """Owner of one library handle: released by close(), by `with`, or when collected."""

    _what = "handle"
    _destroy = None  # name of the library call that releases the handle

    _h = None

    @property
    def handle(self):
        if not self._h:
            raise LeError(f"{self._what} is closed")
        return self._h

    def close(self):
        if self._h:
            getattr(lib(), self._destroy)(self._h)
            self._h = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
