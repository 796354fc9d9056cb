"""Python binding of lible.so, the le talking-head library.

    import lible
    with lible.Context("bundle/") as ctx:
        rgba = ctx.render_drive(0)                    # H x W x 4 uint8
        with lible.Session(ctx, "bundle/") as s:      # the bundle as its motion directory
            s.wait_ready()
            s.push(pcm16k)                            # int16 or float, 16 kHz mono
            s.end_utterance()
            got = s.pull()                            # (H x W x 3 uint8, FrameInfo) or None

Every failure of a library call raises LeError carrying the library's message.
"""
import ctypes
import json

from ._lib import LeError, candidates as library_candidates, lib as _lib, text as _text
from .a2x import A2X, Motion, preload_w2v
from .context import Context
from .session import IDLE, NO_SEQ, RAMP, SAMPLE_RATE, SAMPLES_PER_FRAME, SPEECH, FrameInfo, Session, Stats

__all__ = ["LeError", "Context", "Session", "FrameInfo", "Stats", "A2X", "Motion", "preload_w2v", "IDLE",
           "SPEECH", "RAMP", "NO_SEQ", "SAMPLE_RATE", "SAMPLES_PER_FRAME", "library_path", "version",
           "set_log_level", "log_level", "usage", "usage_reset"]


def library_path():
    """The file the library was loaded from."""
    return _lib()._name


def version():
    """The library's version string, or None when this build has no le_version()."""
    fn = getattr(_lib(), "le_version", None)
    if fn is None:
        return None
    raw = fn()
    return raw.decode() if raw else ""


def set_log_level(level):
    """How much the library (and ONNX Runtime through it) writes on standard error,
    for the whole process: 2 every line (the default), 1 warnings only, 0 nothing.
    Call it before opening a Context. Errors raised as LeError are not affected."""
    fn = getattr(_lib(), "le_set_log_level", None)
    if fn is None:
        raise LeError("this lible.so has no le_set_log_level")
    fn(int(level))


def log_level():
    """The library's log level in force (0, 1 or 2)."""
    fn = getattr(_lib(), "le_log_level", None)
    if fn is None:
        raise LeError("this lible.so has no le_log_level")
    return fn()


def usage():
    """The library's usage document as a dict: "schema", "library" (versions),
    "device" (SIMD targets, cores, thread budget) and "counters" (work done by
    this process since the library was loaded or usage_reset()). The library
    sends and stores none of it; le_usage_json in le/le.h describes every member."""
    L = _lib()
    fn = getattr(L, "le_usage_json", None)
    if fn is None:
        raise LeError("this lible.so has no le_usage_json")
    cap = 2048
    while True:  # the counters may grow between a call that says the size and the next
        buf = ctypes.create_string_buffer(cap)
        need = fn(buf, cap)
        if need < 0:
            raise LeError(_text(L.le_usage_last_error()) or "le_usage_json failed")
        if need <= cap:
            return json.loads(buf.value.decode("utf-8"))
        cap = need + 64


def usage_reset():
    """Sets the library's usage counters to 0 (the facts stay)."""
    fn = getattr(_lib(), "le_usage_reset", None)
    if fn is None:
        raise LeError("this lible.so has no le_usage_reset")
    fn()
