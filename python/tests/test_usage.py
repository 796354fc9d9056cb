"""lible.usage(): the library's usage document, parsed, counting this process's work."""

RENDERED = ("frames_rendered_plain", "frames_rendered_hoisted", "frames_rendered_batch")


def test_usage_counts_the_renders_and_pastes_of_this_process(lible, ctx):
    before = lible.usage()
    assert list(before) == ["schema", "library", "device", "counters"]
    assert before["schema"] == 1
    assert before["library"]["version"] == lible.version()
    assert before["device"]["pool_threads"] >= 1 and before["device"]["simd_in_use"]
    assert all(isinstance(v, int) and v >= 0 for v in before["counters"].values())

    ctx.render_drive(0)  # a render and a paste each
    ctx.render_drive(1)
    ctx.paste(0, ctx.render_crop(0, [0.0] * 63, [0.0] * 63))
    now = lible.usage()["counters"]
    was = before["counters"]
    assert sum(now[k] - was[k] for k in RENDERED) == 3
    assert now["frames_pasted"] - was["frames_pasted"] == 3

    lible.usage_reset()
    zero = lible.usage()["counters"]
    assert sum(zero[k] for k in RENDERED) == 0 and zero["frames_pasted"] == 0 and zero["contexts_created"] == 0
