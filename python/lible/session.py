"""The real-time utterance session: speech pushed in, finished frames pulled out."""
import ctypes
import time
from typing import NamedTuple

import numpy as np

from ._arrays import i16_ptr, out_array, pcm16, u8_ptr
from ._lib import Handle, LeError, UttFrameInfo, UttOpts, UttStats, lib, path_arg, text
from .context import Context

IDLE, SPEECH, RAMP = 0, 1, 2
NO_SEQ = 0xFFFFFFFF
SAMPLE_RATE = 16000
SAMPLES_PER_FRAME = 640  # 25 frames per second


class FrameInfo(NamedTuple):
    frame_no: int      # counts every frame the session queued, from 0
    kind: int          # IDLE, SPEECH or RAMP
    driver_index: int  # driver frame the picture was built on
    seq: int           # speech frame index within its utterance; NO_SEQ otherwise


class Stats(NamedTuple):
    frames: int
    speech_frames: int
    utterances: int
    first_latency_ms: float
    render_ms: float
    state: int  # 0 idle, 1 speech starting, 2 speaking, 3 ramp


def _fail(call):
    raise LeError(text(lib().le_utt_last_error()) or f"{call} failed")


class Session(Handle):
    """An utterance session over a Context (le_utt_create). The context must stay
    open while the session lives; the session keeps a reference to it.

    Every call only touches the session's queues; use it from one thread at a time.
    Options left at 0 or None take the library's defaults.
    """

    _what = "session"
    _destroy = "le_utt_destroy"

    def __init__(self, context, motion_dir, threads=0, ep=None, steady_model=None, eager=0,
                 silence_s=0.0, end_ramp=0, interrupt_ramp=0):
        if not isinstance(context, Context):
            raise TypeError("context must be a lible.Context")
        self._ctx = context
        self._keep = [path_arg(motion_dir, "motion_dir"), path_arg(ep, "ep"), path_arg(steady_model, "steady_model")]
        opts = UttOpts(self._keep[0], int(threads), self._keep[1], self._keep[2], int(eager), float(silence_s),
                       int(end_ramp), int(interrupt_ramp))
        self._h = lib().le_utt_create(context.handle, ctypes.byref(opts))
        if not self._h:
            _fail("le_utt_create")
        self.width, self.height = context.width, context.height
        self.frame_bytes = self.width * self.height * 3

    @property
    def context(self):
        return self._ctx

    def ready(self):
        """True once the audio engine is up, False while it is being created;
        raises LeError with the engine's message when creating it failed."""
        r = lib().le_utt_ready(self.handle)
        if r < 0:
            _fail("le_utt_ready")
        return r == 1

    def wait_ready(self, timeout=120.0):
        """Blocks until the engine is up; raises LeError on its failure or TimeoutError."""
        until = time.monotonic() + timeout
        while not self.ready():
            if time.monotonic() > until:
                raise TimeoutError(f"the audio engine did not come up in {timeout:g} s")
            time.sleep(0.005)

    def push(self, samples):
        """Appends 16 kHz mono speech: int16, or float in -1..1. Audio pushed
        before the engine is ready is dropped by the session."""
        pcm = pcm16(samples)
        if pcm.size == 0:
            return
        if not lib().le_utt_push_audio(self.handle, i16_ptr(pcm), int(pcm.size)):
            _fail("le_utt_push_audio")

    def end_utterance(self):
        lib().le_utt_end_utterance(self.handle)

    def interrupt(self):
        """Drops pending audio and every queued frame; the face ramps back to the driver."""
        lib().le_utt_interrupt(self.handle)

    def frames_available(self):
        return lib().le_utt_frames_available(self.handle)

    def pull(self, out=None):
        """The oldest queued frame as (H x W x 3 uint8, FrameInfo), or None when
        none is queued. `out`, when given, receives the pixels."""
        out = out_array(out, (self.height, self.width, 3), np.uint8)
        info = UttFrameInfo()
        if lib().le_utt_pull_frame(self.handle, u8_ptr(out), out.nbytes, ctypes.byref(info)) != 1:
            msg = text(lib().le_utt_last_error())
            if msg:
                raise LeError(msg)
            return None
        return out, FrameInfo(int(info.frame_no), int(info.kind), int(info.driver_index), int(info.seq))

    def stats(self):
        s = UttStats()
        lib().le_utt_get_stats(self.handle, ctypes.byref(s))
        return Stats(int(s.frames), int(s.speech_frames), int(s.utterances), float(s.first_latency_ms),
                     float(s.render_ms), int(s.state))

    def render_status(self):
        """(failed, failures, text): failed is True once a fatal render failure occurred."""
        buf = ctypes.create_string_buffer(1024)
        n = ctypes.c_uint64(0)
        r = lib().le_utt_render_status(self.handle, buf, len(buf), ctypes.byref(n))
        return r < 0, int(n.value), text(buf.value)
