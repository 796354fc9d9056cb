"""The a2x engine through the binding, against the forge's numpy oracle."""
import numpy as np
import pytest

from conftest import forged


def oracle():
    clip = np.fromfile(forged("a2x", "oracle", "clip.f32"), np.float32)
    deltas = np.fromfile(forged("a2x", "oracle", "deltas.f32"), np.float32).reshape(-1, 21, 3)
    wn = np.fromfile(forged("a2x", "oracle", "wn.f32"), np.float32)
    return clip, deltas, wn


def test_whole_clip_matches_the_oracle_and_streaming_ignores_push_sizes(lible):
    clip, want, want_wn = oracle()
    with lible.A2X(forged("a2x"), threads=1) as a:
        assert a.has_width and a.nt == 6
        got, wn = a.deltas(clip)
        np.testing.assert_allclose(got, want, atol=1e-5)
        np.testing.assert_allclose(wn, want_wn, atol=1e-5)

        def stream(step):
            a.reset(start=0, direction=1, wrap=True)
            parts = []
            for at in range(0, len(clip), step):
                a.push(clip[at:at + step])
                parts.append(a.pull())
            assert a.total is None
            a.finish()
            assert a.total == len(want)
            parts.append(a.pull())
            return lible.Motion(*(np.concatenate(p) for p in zip(*parts)))

        # Live frames do not depend on how the audio was cut into pushes.
        m = stream(1234)
        whole = stream(len(clip))
        assert len(m.index) == len(want)
        np.testing.assert_array_equal(m.kp, whole.kp)
        np.testing.assert_array_equal(m.wn, whole.wn)
        np.testing.assert_array_equal(m.index, np.arange(len(want)) % 6)
        base = np.fromfile(forged("a2x", "xs_target.bin"), np.float32).reshape(-1, 21, 3)
        np.testing.assert_array_equal(m.base, base[m.index])
        assert np.abs(m.kp - m.base).max() > 0.01
        # The next utterance, continuing the walk backwards and bouncing.
        a.reset(start=-1, direction=-1, wrap=False)
        a.push(np.zeros(640 * 8, np.int16))
        a.finish()
        nxt = a.pull()
        assert len(nxt.index) == 8 and nxt.index[0] != m.index[-1]


def test_narrow_encoder_and_errors(lible, tmp_path):
    clip, want, _ = oracle()
    with lible.A2X(forged("a2x_narrow"), threads=1) as a:
        assert not a.has_width
        got, wn = a.deltas(clip[:6400])
        assert got.shape == (10, 21, 3) and (wn == 0).all()
    with pytest.raises(lible.LeError, match=f"^le_a2x_create: a2x_meta.json missing in {tmp_path}"):
        lible.A2X(tmp_path)
    with pytest.raises(TypeError):
        lible.A2X(forged("a2x")).push(np.zeros(4, np.int32))
