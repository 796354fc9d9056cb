"""The utterance session through the binding: push speech, pull frames with their info."""
import time

import numpy as np
import pytest

from conftest import forged, mouth_box, mouth_darkness, speech


@pytest.fixture
def session(lible, ctx):
    with lible.Session(ctx, forged("a2x"), threads=1, steady_model="-") as s:
        s.wait_ready(timeout=120)
        yield s


def pull(s, timeout=60.0):
    until = time.monotonic() + timeout
    while True:
        got = s.pull()
        if got is not None:
            return got[0].copy(), got[1]
        assert time.monotonic() < until, "no frame within the timeout"
        time.sleep(0.002)


def pull_utterance(s, lible):
    """Frames until the first idle frame after the speech and its ramp."""
    frames, started = [], False
    while True:
        rgb, info = pull(s)
        frames.append((rgb, info))
        started = started or info.kind == lible.SPEECH
        if started and info.kind == lible.IDLE:
            return frames


def test_an_utterance_comes_out_numbered_and_opens_the_mouth(session, lible, ctx):
    pcm = speech(1.5)
    session.push(pcm[:5000])
    session.push(pcm[5000:].astype(np.float32) / 32768.0)  # float speech is taken as well
    session.end_utterance()
    frames = pull_utterance(session, lible)
    infos = [i for _, i in frames]
    assert [i.frame_no for i in infos] == list(range(infos[0].frame_no, infos[0].frame_no + len(infos)))
    speech_frames = [(f, i) for f, i in frames if i.kind == lible.SPEECH]
    assert [i.seq for _, i in speech_frames] == list(range(len(pcm) // 640 + (len(pcm) % 640 > 0)))
    kinds = [i.kind for i in infos]
    first_speech = kinds.index(lible.SPEECH)
    tail = kinds[first_speech + len(speech_frames):]
    assert tail == [lible.RAMP] * 6 + [lible.IDLE]
    assert all(i.seq == lible.NO_SEQ for i in infos if i.kind != lible.SPEECH)
    # The loud parts of the buzz part the lips: some speech frame shows a mouth
    # clearly darker than the idle picture of the same driver frame. The
    # session's context is its alone while it lives: the driver frames come
    # from a second context.
    with pytest.raises(lible.LeError, match="le_target_frame: this context is lent to an utterance session"):
        ctx.target_frame(0)
    bundle = forged("tiny")
    with lible.Context(bundle, threads=1) as own:
        opened = max(mouth_darkness(f, mouth_box(bundle, i.driver_index)) -
                     mouth_darkness(own.target_frame(i.driver_index), mouth_box(bundle, i.driver_index))
                     for f, i in speech_frames)
    assert opened > 10
    st = session.stats()
    assert st.utterances == 1 and st.speech_frames == len(speech_frames)
    assert session.render_status() == (False, 0, "")


def test_interrupt_drops_the_queue_and_ramps_back(session, lible):
    session.push(speech(3.0))
    while True:
        _, info = pull(session)
        if info.kind == lible.SPEECH and info.seq >= 3:
            break
    session.interrupt()
    assert session.frames_available() == 0
    kinds = [pull(session)[1].kind for _ in range(5)]
    assert kinds == [lible.RAMP] * 4 + [lible.IDLE]


def test_session_errors(lible, ctx):
    with pytest.raises(lible.LeError, match="^le_utt_create: opts.motion_dir required$"):
        lible.Session(ctx, "")
    # A motion directory without models: the engine fails in the background,
    # ready() raises its message and idle frames keep coming.
    with lible.Session(ctx, forged("tiny_canonical"), threads=1, steady_model="-") as s:
        with pytest.raises(lible.LeError, match="meta.json"):
            s.wait_ready(timeout=120)
        assert pull(s)[1].kind == lible.IDLE
        with pytest.raises(ValueError):
            s.pull(out=np.zeros((96, 160, 4), np.uint8))
        with pytest.raises(ValueError):
            s.push(np.zeros((2, 640), np.int16))
        with pytest.raises(ValueError):
            s.push(np.array([40000]))
    with pytest.raises(TypeError):
        lible.Session(object(), forged("a2x"))
