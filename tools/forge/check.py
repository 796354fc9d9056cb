#!/usr/bin/env python3
"""Checks a fixture directory written by `forge.py fixtures OUT`:

  check.py OUT

- member sizes and manifests of the tiny bundles against the contracts;
- the warp prior video decodes (with the reader's integer BT.601) to within 2 levels of P.f16;
- every graph in OUT/graphs carries what index.json says (forgelib.audit);
- with the `onnxruntime` Python package importable (optional; not a dependency of the forge):
  the warp block equals the Catmull-Rom formula of the WarpDirector node, the cubic x2 head equals
  its Pad + depthwise Conv + DepthToSpace form, and the tiny director reproduces P_rgb (plus tint)
  for equal keypoints and opens the mouth when the lips part.
Exits non-zero on the first failed check.
"""
import json
import os
import sys

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from forgelib import audit, face, names, video  # noqa: E402


def fail(msg):
    sys.exit("check: FAILED: " + msg)


def check_bundle(d, canonical):
    m = json.load(open(os.path.join(d, "manifest.json")))
    nt = m.get("NT", m.get("frame_count"))
    crop = m.get("crop", m.get("crop_size"))
    frames = m["frames"]

    def path(name):
        return os.path.join(d, names.canonical(name) if canonical else name)

    sizes = {"pooled64.f16": nt * 131072, "M.f32": nt * 24, "mask_512.u8": crop * crop,
             "xs_target.bin": nt * 252, "drive/xs.f32": frames * 252, "drive/xd.f32": frames * 252,
             "drive/si.i32": frames * 4}
    if os.path.exists(path("P.f16")):
        sizes["P.f16"] = nt * crop * crop * 6
    if os.path.exists(path("fs_red.f16")):
        sizes["fs_red.f16"] = nt * 524288
    for name, want in sizes.items():
        got = os.path.getsize(path(name))
        if got != want:
            fail(f"{d}: {name} is {got} bytes, want {want}")
    si = np.fromfile(path("drive/si.i32"), "<i4")
    if si.min() < 0 or si.max() >= nt:
        fail(f"{d}: si out of range")
    hevc = path(m["P_hevc"]) if "P_hevc" in m else None
    if hevc:
        yuv = video.decode_yuv444(hevc, crop, crop)
        if len(yuv) != nt:
            fail(f"{d}: prior video has {len(yuv)} frames")
        return yuv
    return None


def check_prior_video(yuv, p_f16):
    rgb = video.yuv601_to_rgb(yuv[:, 0], yuv[:, 1], yuv[:, 2]).transpose(0, 3, 1, 2).astype(np.int64)
    ref = np.rint(p_f16.astype(np.float32) * 255).astype(np.int64)
    err = np.abs(rgb - ref).max()
    if err > 2:
        fail(f"prior video decodes {err} levels from P.f16")


def check_graphs(gdir):
    index = json.load(open(os.path.join(gdir, "index.json")))
    for fn, entry in sorted(index.items()):
        model = onnx.load(os.path.join(gdir, fn))
        bad = audit.mismatches(entry["expect"], audit.audit(model))
        if bad:
            fail(f"{fn}: {bad}")
    return index


# -- numeric checks in ONNX Runtime ------------------------------------------
def warp_director_ref(src, grid):
    """The WarpDirector node's formula, straight: src [3,H,W], grid [H,W,2] -> [3,H,W]."""
    _, H, W = src.shape
    out = np.zeros_like(src, dtype=np.float64)
    pe = np.pad(src.astype(np.float64), ((0, 0), (1, 1), (1, 1)), mode="edge")
    dxx = pe[:, 1:-1, :-2] - 2 * pe[:, 1:-1, 1:-1] + pe[:, 1:-1, 2:]
    dyy_cols = pe[:, :-2, :] - 2 * pe[:, 1:-1, :] + pe[:, 2:, :]     # dyy of every padded column
    dyy = dyy_cols[:, :, 1:-1]
    dxxyy = dyy_cols[:, :, :-2] - 2 * dyy_cols[:, :, 1:-1] + dyy_cols[:, :, 2:]
    for y in range(H):
        for x in range(W):
            gx, gy = grid[y, x]
            px, py = ((gx + 1) * W - 1) * 0.5, ((gy + 1) * H - 1) * 0.5
            tx, ty = px - np.floor(px), py - np.floor(py)
            ax, ay = (1 - tx) * tx * 0.5, (1 - ty) * ty * 0.5

            def taps(pos, n):
                if pos < 0:
                    return 0, 0, 0.0
                q = min(pos, n - 1)
                i0 = int(np.floor(q))
                return i0, min(i0 + 1, n - 1), q - i0
            x0, x1, fx = taps(px, W)
            y0, y1, fy = taps(py, H)
            acc = np.zeros((4, 3))
            for (yy, xx, w) in ((y0, x0, (1 - fx) * (1 - fy)), (y0, x1, fx * (1 - fy)),
                                (y1, x0, (1 - fx) * fy), (y1, x1, fx * fy)):
                acc += w * np.stack([src[:, yy, xx], dxx[:, yy, xx], dyy[:, yy, xx], dxxyy[:, yy, xx]])
            s, sxx, syy, sxxyy = acc
            out[:, y, x] = ax * ay * sxxyy + (s - sxx * ax - syy * ay)
    return out


def hc_taps(t, a):
    d = np.array([t + 1, t, 1 - t, 2 - t])
    w = np.where(d <= 1, ((a + 2) * d - (a + 3)) * d * d + 1, ((d - 5) * d + 8) * d * a - 4 * a)
    return w / w.sum()


def cubic_as_conv(x, a=-0.75):
    """Pad(edge, 2) + depthwise 5x5 + DepthToSpace(2, CRD), in numpy."""
    n, c, h, w = x.shape
    t0, t1 = np.zeros(5), np.zeros(5)
    t0[0:4], t1[1:5] = hc_taps(0.75, a), hc_taps(0.25, a)
    ph = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (2, 2), (2, 2)), mode="edge")
    out = np.zeros((n, c, 2 * h, 2 * w))
    for ry, ty in enumerate((t0, t1)):
        for rx, tx in enumerate((t0, t1)):
            k = np.outer(ty, tx)
            acc = np.zeros((n, c, h, w))
            for i in range(5):
                for j in range(5):
                    acc += k[i, j] * ph[:, :, i:i + h, j:j + w]
            out[:, :, ry::2, rx::2] = acc
    return out


def check_runtime(out, gdir, index):
    try:
        import onnxruntime as ort
    except ImportError:
        print("check: onnxruntime not importable; numeric checks skipped")
        return
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    opts.log_severity_level = 3

    def session(path):
        return ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])

    for fn, entry in index.items():
        if entry["ort"]:
            session(os.path.join(gdir, fn))
    rng = np.random.default_rng(0)
    src = rng.random((1, 3, 16, 16), dtype=np.float32)
    grid = rng.uniform(-1.15, 1.15, (1, 16, 16, 2)).astype(np.float32)
    got = session(os.path.join(gdir, "warp_ok.onnx")).run(None, {"P_rgb": src, "grid_in": grid})[0][0]
    err = np.abs(got - warp_director_ref(src[0], grid[0])).max()
    if err > 1e-5:
        fail(f"warp block differs from the WarpDirector formula by {err}")
    for fn, a in (("head_ok.onnx", -0.75), ("head_coeff05.onnx", -0.5)):
        m = onnx.load(os.path.join(gdir, fn))
        w = next(onnx.numpy_helper.to_array(t) for t in m.graph.initializer if t.name == "head_w")
        x = rng.random((1, 2, 8, 8), dtype=np.float32)
        got = session(os.path.join(gdir, fn)).run(None, {"X": x})[0]
        ref = np.einsum("oc,nchw->nohw", w[:, :, 0, 0], cubic_as_conv(x, a))
        err = np.abs(got - ref).max()
        if err > 1e-5:
            fail(f"{fn}: cubic Resize differs from its Pad+Conv+DepthToSpace form by {err}")

    tiny = os.path.join(out, "tiny")
    crop = 64
    P = np.fromfile(os.path.join(tiny, "P.f16"), "<f2").reshape(-1, 3, crop, crop).astype(np.float32)
    pooled = np.fromfile(os.path.join(tiny, "pooled64.f16"), "<f2").reshape(-1, 64, 32, 32).astype(np.float32)
    xs = np.fromfile(os.path.join(tiny, "xs_target.bin"), "<f4").reshape(-1, 21, 3)
    s = session(os.path.join(tiny, "model_render.onnx"))

    def render(i, kd):
        return s.run(None, {"pooled64": pooled[i:i + 1], "P_rgb": P[i:i + 1],
                            "kp_driving": kd[None], "kp_source": xs[i:i + 1]})[0][0]
    still = render(0, xs[0])
    if np.abs(still - P[0]).max() > 0.05:
        fail("the director with equal keypoints strays from P_rgb")
    opened = render(0, face.open_mouth(xs[0], 0.09))
    diff = np.abs(opened - still).max(axis=0)
    my, mx = int((xs[0, 17, 1] + xs[0, 18, 1] + 2) * crop / 4), crop // 2
    if diff[my - 2:my + 5, mx - 3:mx + 4].max() < 0.2 or diff[:crop // 3].max() > 0.02:
        fail("parting the lips does not open the mouth (or changes the eyes)")


def main(out):
    yuv = check_bundle(os.path.join(out, "tiny"), canonical=False)
    yuv = check_bundle(os.path.join(out, "tiny_canonical"), canonical=True)
    crop = 64
    p = np.fromfile(os.path.join(out, "tiny", "P.f16"), "<f2").reshape(-1, 3, crop, crop)
    check_prior_video(yuv, p)
    index = check_graphs(os.path.join(out, "graphs"))
    check_runtime(out, os.path.join(out, "graphs"), index)
    print("check: ok")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
