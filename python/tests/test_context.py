"""The rendering context through the binding: frames as numpy arrays, failures as LeError."""
import numpy as np
import pytest

from conftest import forged


def drive_tables():
    d = forged("tiny", "drive")
    si = np.fromfile(f"{d}/si.i32", np.int32)
    xs = np.fromfile(f"{d}/xs.f32", np.float32).reshape(-1, 21, 3)
    xd = np.fromfile(f"{d}/xd.f32", np.float32).reshape(-1, 21, 3)
    return si, xs, xd


def test_geometry_and_idle_loop_rows_equal_explicit_renders(ctx):
    assert (ctx.width, ctx.height, ctx.crop, ctx.nt, ctx.drive_frames) == (160, 96, 64, 6, 10)
    si, xs, xd = drive_tables()
    for f in (0, 4, 9):
        row = ctx.render_drive(f)
        assert row.shape == (96, 160, 4) and row.dtype == np.uint8
        assert (row[..., 3] == 255).all()
        np.testing.assert_array_equal(row, ctx.render(si[f], xs[f], xd[f].ravel()))


def test_render_is_crop_then_paste_and_equal_keypoints_give_the_driver_frame(ctx):
    si, xs, xd = drive_tables()
    crop = ctx.render_crop(si[3], xs[3], xd[3])
    assert crop.shape == (3, 64, 64) and crop.dtype == np.float32
    out = np.zeros((96, 160, 3), np.uint8)
    assert ctx.paste(si[3], crop, out=out) is out
    np.testing.assert_array_equal(out, ctx.render(si[3], xs[3], xd[3])[..., :3])
    # The crop is a copy: a later render does not change it.
    before = crop.copy()
    ctx.render_drive(7)
    np.testing.assert_array_equal(crop, before)
    # Unmoved keypoints reproduce the driver frame up to resampling.
    base = np.fromfile(forged("tiny", "xs_target.bin"), np.float32).reshape(-1, 21, 3)
    still = ctx.render(2, base[2], base[2])[..., :3].astype(int)
    target = ctx.target_frame(2).astype(int)
    assert np.abs(still - target).mean() < 6


@pytest.mark.parametrize("call, message", [
    (lambda c: c.render_drive(10), "le_render_drive_crop: bad frame index"),
    (lambda c: c.render(6, np.zeros(63), np.zeros(63)), "le_render_kp_crop: bad args"),
    (lambda c: c.target_frame(-1), "le_target_frame: bad args"),
    (lambda c: c.paste(6, np.zeros((3, 64, 64), np.float32)), "le_paste_crop: bad args / out too small"),
])
def test_library_failures_raise_with_its_message(ctx, lible, call, message):
    with pytest.raises(lible.LeError) as e:
        call(ctx)
    assert str(e.value) == message == e.value.message


def test_argument_errors_are_caught_before_the_library(ctx, lible, tmp_path):
    with pytest.raises(ValueError):
        ctx.render(0, np.zeros(62), np.zeros(63))
    with pytest.raises(ValueError):
        ctx.render_drive(0, out=np.zeros((96, 160, 3), np.uint8))
    with pytest.raises(ValueError):
        ctx.paste(0, np.zeros((3, 32, 32), np.float32))
    with pytest.raises(lible.LeError, match=f"cannot open {tmp_path}/manifest.json"):
        lible.Context(tmp_path)
    closed = lible.Context(forged("tiny"), threads=1)
    closed.close()
    closed.close()
    with pytest.raises(lible.LeError, match="closed"):
        closed.render_drive(0)
