"""The a2x audio-to-motion engine: speech in, per-frame keypoints out."""
import ctypes
from typing import NamedTuple

import numpy as np

from ._arrays import f32_ptr, i32_ptr, pcmf32
from ._lib import Handle, LeError, lib, path_arg, text

KP_VALUES = 63
_STEP = 64  # frames asked for per pull


def _fail(call):
    raise LeError(text(lib().le_a2x_last_error()) or f"{call} failed")


def _check(call):
    """The a2x calls report inference failures beside a normal return value."""
    msg = text(lib().le_a2x_last_error())
    if msg:
        raise LeError(msg)


class Motion(NamedTuple):
    index: np.ndarray  # (n,) int32: driver frame of each video frame
    base: np.ndarray   # (n, 21, 3) float32: that driver frame's own keypoints
    kp: np.ndarray     # (n, 21, 3) float32: base plus the predicted offset
    wn: np.ndarray     # (n,) float32: width values (0 when the encoder has none)


def preload_w2v(path=None):
    """Loads the shared audio feature model (from $W2V_ONNX when path is None)."""
    if not lib().le_a2x_preload_w2v(path_arg(path, "path")):
        _fail("le_a2x_preload_w2v")


class A2X(Handle):
    """An a2x engine over a motion directory or bundle (le_a2x_create).
    The feature models come from $W2V_ONNX (see le/le_a2x.h). One thread at a time."""

    _what = "a2x engine"
    _destroy = "le_a2x_destroy"

    def __init__(self, bundle, threads=0):
        self._h = lib().le_a2x_create(path_arg(bundle, "bundle"), int(threads))
        if not self._h:
            _fail("le_a2x_create")
        self.nt = lib().le_a2x_nt(self._h)
        self.has_width = bool(lib().le_a2x_width(self._h))

    def push(self, samples):
        """Appends 16 kHz mono speech (float -1..1 or int16) to the current utterance."""
        pcm = pcmf32(samples)
        if pcm.size == 0:
            return
        if not lib().le_a2x_push(self.handle, f32_ptr(pcm), int(pcm.size)):
            _fail("le_a2x_push")

    def finish(self):
        """No more audio for this utterance: the last partial block is released."""
        lib().le_a2x_finish(self.handle)

    def reset(self, start=-1, direction=1, wrap=True):
        """Starts the next utterance; start < 0 continues the driver walk."""
        lib().le_a2x_reset(self.handle, int(start), int(direction), 1 if wrap else 0)

    def available(self):
        n = lib().le_a2x_avail(self.handle)
        _check("le_a2x_avail")
        return n

    @property
    def total(self):
        """Frames of the finished utterance; None before finish()."""
        t = lib().le_a2x_total(self.handle)
        return None if t < 0 else t

    def pull(self, max_frames=None):
        """Every frame ready now (or at most max_frames) as a Motion."""
        chunks = []
        left = max_frames if max_frames is not None else None
        while left is None or left > 0:
            want = _STEP if left is None else min(_STEP, left)
            idx = np.empty(want, np.int32)
            base = np.empty((want, 21, 3), np.float32)
            out = np.empty((want, 21, 3), np.float32)
            wn = np.empty(want, np.float32)
            n = lib().le_a2x_pull_wn(self.handle, i32_ptr(idx), f32_ptr(base), f32_ptr(out), f32_ptr(wn), want)
            _check("le_a2x_pull_wn")
            if n > 0:
                chunks.append((idx[:n], base[:n], out[:n], wn[:n]))
            if left is not None:
                left -= n
            if n < want:
                break
        if not chunks:
            return Motion(np.empty(0, np.int32), np.empty((0, 21, 3), np.float32),
                          np.empty((0, 21, 3), np.float32), np.empty(0, np.float32))
        return Motion(*(np.concatenate(parts) for parts in zip(*chunks)))

    def deltas(self, samples):
        """Whole-clip run: (offsets F x 21 x 3, width values F) for the clip as one
        finished utterance, F = ceil(samples / 640). The streaming state is untouched."""
        pcm = pcmf32(samples)
        frames = (pcm.size + 639) // 640
        out = np.empty((max(frames, 1), 21, 3), np.float32)
        wn = np.empty(max(frames, 1), np.float32)
        if frames == 0:
            return out[:0], wn[:0]
        if self.has_width:
            n = lib().le_a2x_deltas_wn(self.handle, f32_ptr(pcm), int(pcm.size), f32_ptr(out), f32_ptr(wn), frames)
        else:
            n = lib().le_a2x_deltas(self.handle, f32_ptr(pcm), int(pcm.size), f32_ptr(out), frames)
            wn[:] = 0
        if n < 0:
            _fail("le_a2x_deltas")
        return out[:n], wn[:n]
