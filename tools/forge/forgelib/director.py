"""Director graphs: keypoints in, a face crop out, through the node patterns the renderer rewrites.

What the standard director computes, per frame (S = crop, coordinates normalised to -1..1 with
pixel centres at (2i + 1) / S - 1, keypoint rows 17..20 the lips):

1. Flow. d_k = kp_driving[k].xy - kp_source[k].xy for every row k. For output pixel p,
   disp(p) = sum_k exp(-(p.x - kd_k.x)^2 / (2 sx^2)) * exp(-(p.y - kd_k.y)^2 / (2 sy^2)) * d_k
   (sx = 0.15, sy = 0.035; centred on the driving keypoints, so the pixel at a driving keypoint
   samples its source keypoint). grid = p - disp.
2. Warp. With the source cone: P_rgb and its edge-replicated curvature maps (dxx, dyy, dxxyy)
   are concatenated into 12 channels, sampled at the grid by one GridSample (bilinear, border,
   align_corners 0) and recombined as S - ax*Sxx - ay*Syy + ax*ay*Sxxyy, with ax, ay the
   (1 - t) t / 2 weights of the sample position's fractions: a Catmull-Rom warp of P_rgb.
   Without the cone: the GridSample samples P_rgb itself (bilinear).
3. Tint. mean over 32 x 32 of pooled64 -> [64] -> MatMul "/s2/blend" with a fixed [64, 3]
   matrix (about +-0.03 per channel); C = Clip(Relu(warp) + tint, 0, 1).
4. Mouth. From the driving lip rows: the gap opens when rows 17 and 18 are further apart than
   the closed 0.036; a dark interior ellipse and an upper-teeth band are drawn at half resolution,
   upsampled by a cubic x2 Resize and turned by a 1x1 Conv into keep (3) and paint (3) channels;
   B = C * keep + paint.
5. Compose. alpha = an ellipse over the lips (padded 0.16 across, 0.13 down) times a window
   that fades near the crop border; rgb = (1 - alpha) * C + alpha * B.

The light variant (DirectorOptions.light, the demo's) draws the same picture with little work at
full resolution: the flow on a quarter lattice, a depthwise cone, and the mouth head and alpha
made inside the mouth window only (see flow_planes, light_curvature_stack, window_mouth_head).
"""
from dataclasses import dataclass

import numpy as np
from onnx import TensorProto, numpy_helper

from .onnxkit import Graph

SIGMA = (0.15, 0.035)
CLOSED_GAP = 0.036


def _centres(n):
    return ((2.0 * np.arange(n) + 1.0) / n - 1.0).astype(np.float32)


def _window(side):
    t = _centres(side)
    u, v = np.meshgrid(t, t)
    s = np.clip((0.97 - np.maximum(np.abs(u), np.abs(v))) / 0.1, 0.0, 1.0)
    return (s * s * (3 - 2 * s)).reshape(1, 1, side, side).astype(np.float32)


def _blend_matrix():
    rng = np.random.default_rng(64)
    return (rng.standard_normal((64, 3)) * 0.002).astype(np.float32)


# -- building blocks --------------------------------------------------------
def keypoint_xy(g, kp):
    return g.slice(kp, 0, 2, 2, name=f"/kp/{kp}_xy")


def flow_grid(g, kd_xy, ks_xy, side, sigma=SIGMA):
    """grid [B, side, side, 2] = pixel centres minus the Gaussian-weighted keypoint motion."""
    rows = _centres(side)
    disp = flow_displacement(g, kd_xy, ks_xy, rows, sigma)                  # [B,2,H,W]
    dispT = g.op("Transpose", [disp], perm=[0, 2, 3, 1])
    ys, xs = np.meshgrid(rows, rows, indexing="ij")
    base = np.stack([xs, ys], -1)[None].astype(np.float32)                  # [1,H,W,2]
    return g.sub(g.const(base, "flow_base_grid"), dispT, name="/flow/grid")


def flow_displacement(g, kd_xy, ks_xy, rows, sigma=SIGMA):
    """disp [B,2,n,n] at the normalised positions `rows` (both axes)."""
    side = len(rows)
    delta = g.sub(kd_xy, ks_xy, name="/flow/delta")                       # [B,K,2]

    def weights(axis, sig, hint):
        c = g.slice(kd_xy, axis, axis + 1, 2, name=f"/flow/kd_{hint}")     # [B,K,1]
        d = g.sub(g.const(rows.reshape(1, 1, side), f"flow_{hint}_centres"), c)
        return g.op("Exp", [g.scale(g.mul(d, d), -0.5 / sig ** 2)], name=f"/flow/w{hint}")  # [B,K,side]

    wx = weights(0, sigma[0], "x")
    wy = weights(1, sigma[1], "y")
    dT = g.unsqueeze(g.op("Transpose", [delta], perm=[0, 2, 1]), [3])      # [B,2,K,1]
    mw = g.mul(dT, g.unsqueeze(wx, [1]))                                    # [B,2,K,W]
    wyT = g.unsqueeze(g.op("Transpose", [wy], perm=[0, 2, 1]), [1])        # [B,1,H,K]
    return g.op("MatMul", [wyT, mw], name="/flow/sum")                      # [B,2,H,W]


def flow_planes(g, kd_xy, ks_xy, side, low, sigma=SIGMA):
    """The grid as planes [B,2,side,side], worked out on a low x low lattice that spans the pixel
    centres from the first to the last and filled in by a linear align_corners Resize. The
    pixel-centre part is affine, so it comes out exact; only the smooth displacement is
    interpolated (the lattice must stay finer than the narrow flow sigma)."""
    first, last = _centres(side)[[0, -1]]
    lattice = np.linspace(first, last, low).astype(np.float32)
    disp = flow_displacement(g, kd_xy, ks_xy, lattice, sigma)
    ys, xs = np.meshgrid(lattice, lattice, indexing="ij")
    base = np.stack([xs, ys])[None].astype(np.float32)                      # [1,2,n,n]
    coarse = g.sub(g.const(base, "flow_base_lattice"), disp, name="/flow/lattice")
    scale = side / low
    return g.op("Resize", [coarse, "", g.const([1, 1, scale, scale], "flow_up_scales")], name="/flow/planes",
                mode="linear", coordinate_transformation_mode="align_corners")


def grid_fraction_weight(g, grid, axis, side, hint):
    """(1 - t) t / 2 of the sample position ((g + 1) side - 1) / 2, as [B,1,H,W]."""
    c = g.op("Transpose", [g.slice(grid, axis, axis + 1, 3)], perm=[0, 3, 1, 2])
    pos = g.scale(g.op("Sub", [g.scale(g.offset(c, 1.0), float(side)), g.const(1.0)]), 0.5)
    t = g.sub(pos, g.op("Floor", [pos]), name=f"/warp/t{hint}")
    return g.scale(g.mul(g.sub(g.const(1.0), t), t), 0.5)


def plane_fraction_weights(g, planes, side):
    """ax, ay [B,1,H,W] of grid_fraction_weight, from the grid as planes, both axes at once."""
    pos = g.offset(g.scale(planes, side / 2.0), (side - 1) / 2.0)
    t = g.sub(pos, g.op("Floor", [pos]), name="/warp/t")
    w = g.scale(g.mul(g.sub(g.const(1.0), t), t), 0.5)
    return g.slice(w, 0, 1, 1, name="/warp/ax"), g.slice(w, 1, 2, 1, name="/warp/ay")


GS_STD = dict(mode="bilinear", padding_mode="border", align_corners=0)


def curvature_weights():
    """[9,3,3,3]: output channel k * 3 + c is dxx (k 0), dyy (k 1) or dxxyy (k 2) of input channel c."""
    k1 = np.array([1.0, -2.0, 1.0])
    kernels = [np.outer([0, 1, 0], k1), np.outer(k1, [0, 1, 0]), np.outer(k1, k1)]
    w = np.zeros((9, 3, 3, 3), np.float32)
    for k, ker in enumerate(kernels):
        for c in range(3):
            w[k * 3 + c, c] = ker
    return w


def curvature_stack(g, src="P_rgb", pads=None, aux=None):
    """The source cone: P_rgb, then dxx, dyy and dxxyy of every channel (edge replicated): 12 channels.
    `pads` may name a value (e.g. a Constant node's); `aux` is added to the curvature maps."""
    pads = pads or g.i64([0, 0, 1, 1, 0, 0, 1, 1], "cone_pads")
    pad = g.op("Pad", [src, pads], name="/cone/pad", mode="edge")
    curv = g.op("Conv", [pad, g.const(curvature_weights(), "cone_curvature_w")], name="/cone/curvature",
                outputs="cone_curvature", kernel_shape=[3, 3], pads=[0, 0, 0, 0])
    if aux is not None:
        curv = g.add(curv, aux, name="/cone/aux")
    return g.op("Concat", [src, curv], name="/cone/stack", axis=1, outputs="cone_stack")


def light_curvature_stack(g, src="P_rgb"):
    """The source cone with one depthwise Conv per curvature: the same 12 channels in the same
    order, without the dense [9,3,3,3] Conv (which the runtime runs in its blocked layout and
    reorders at full resolution)."""
    pads = g.i64([0, 0, 1, 1, 0, 0, 1, 1], "cone_pads")
    pad = g.op("Pad", [src, pads], name="/cone/pad", mode="edge")
    w = curvature_weights()
    maps = [g.op("Conv", [pad, g.const(np.stack([w[3 * k + c, c] for c in range(3)])[:, None],
                                       f"cone_curvature{k}_w")],
                 name=f"/cone/curvature{k}", kernel_shape=[3, 3], group=3, pads=[0, 0, 0, 0])
            for k in range(3)]
    return g.op("Concat", [src] + maps, name="/cone/stack", axis=1, outputs="cone_stack")


def warp_recombine(g, sampled, ax, ay, exit_name="warp_out", mixed_term=True):
    """S - Sxx ax - Syy ay + ax ay Sxxyy over the four 3-channel groups of the sampled stack
    (without the last term when not mixed_term: no longer the warp)."""
    s, sxx, syy, sxxyy = (g.slice(sampled, 3 * i, 3 * i + 3, 1, name=f"/warp/slice{i}") for i in range(4))
    if not mixed_term:
        u1 = g.sub(s, g.mul(sxx, ax, name="/warp/mxx"), name="/warp/s1")
        return g.sub(u1, g.mul(syy, ay, name="/warp/myy"), name="/warp/s2", outputs=exit_name)
    axay = g.mul(ax, ay, name="/warp/axay")
    u1 = g.sub(s, g.mul(sxx, ax, name="/warp/mxx"), name="/warp/s1")
    u2 = g.sub(u1, g.mul(syy, ay, name="/warp/myy"), name="/warp/s2")
    return g.add(g.mul(axay, sxxyy, name="/warp/mxxyy"), u2, name="/warp/out", outputs=exit_name)


def warp_block(g, grid, side, cone=True, gs_attrs=None, src="P_rgb", weights=None, depthwise=False):
    """weights: (ax, ay) worked out by the caller; depthwise: the light director's cone."""
    attrs = dict(GS_STD if gs_attrs is None else gs_attrs)
    if not cone:
        return g.op("GridSample", [src, grid], name="/warp/grid_sample", **attrs)
    stack = light_curvature_stack(g, src) if depthwise else curvature_stack(g, src)
    sampled = g.op("GridSample", [stack, grid], name="/warp/grid_sample", **attrs)
    if weights:
        ax, ay = weights
    else:
        ax = grid_fraction_weight(g, grid, 0, side, "x")
        ay = grid_fraction_weight(g, grid, 1, side, "y")
    return warp_recombine(g, sampled, ax, ay)


def pooled_tint(g, pooled, blend=True):
    """[B,3,1,1]: mean pooled features through the student blend matrix."""
    m = g.op("ReduceMean", [pooled], name="/s2/pool", axes=[2, 3], keepdims=0)        # [B,64]
    w = g.const(_blend_matrix(), "s2_blend_w")
    t = (g.op("MatMul", [m, w], name="/s2/blend") if blend
         else g.op("Gemm", [m, w], name="/s2/blend"))
    return g.unsqueeze(t, [2, 3])


def _col(g, x):
    return g.unsqueeze(x, [3])        # [B,1,1] -> [B,1,1,1]


def lip_stats(g, kd_xy):
    """Centre x, half width, upper and lower lip y, each [B,1,1,1]."""
    lips = g.slice(kd_xy, 17, 21, 1, name="/mouth/lips")
    lx, ly = g.slice(lips, 0, 1, 2), g.slice(lips, 1, 2, 2)
    xmin = g.op("ReduceMin", [lx], axes=[1], keepdims=1)
    xmax = g.op("ReduceMax", [lx], axes=[1], keepdims=1)
    cx = _col(g, g.scale(g.add(xmin, xmax), 0.5))
    hw = _col(g, g.scale(g.sub(xmax, xmin), 0.5))
    yu = _col(g, g.slice(ly, 0, 1, 1))
    yl = _col(g, g.slice(ly, 1, 2, 1))
    return cx, hw, yu, yl


def ellipse(g, cx, cy, rx, ry, side, k, hint, lattice=None):
    """Clip((1 - d^2) k, 0, 1) on a side x side grid of pixel centres, [B,1,side,side], or on the
    (xs, ys) positions of `lattice`, [B,1,len(ys),len(xs)]."""
    xs, ys = lattice or (_centres(side), _centres(side))
    gx = g.const(xs.reshape(1, 1, 1, -1), f"{hint}_gx")
    gy = g.const(ys.reshape(1, 1, -1, 1), f"{hint}_gy")
    dx = g.op("Div", [g.sub(gx, cx), rx])
    dy = g.op("Div", [g.sub(gy, cy), ry])
    d2 = g.add(g.mul(dx, dx), g.mul(dy, dy))
    return g.clip(g.scale(g.sub(g.const(1.0), d2), float(k)), 0.0, 1.0, name=f"/{hint}/clip")


def mouth_masks(g, stats, side, lattice=None, fade=False):
    """Interior gap and upper-teeth band of the driving lips, [B,1,side,side] each (or on `lattice`).
    fade: the gap fades in over the first 0.012 of opening, so closed lips show no sliver of it
    wherever a lattice row happens to fall inside the hairline ellipse."""
    cx, hw, yu, yl = stats
    opening = g.op("Relu", [g.offset(g.sub(yl, yu), -CLOSED_GAP)])
    ry = g.offset(g.scale(opening, 0.5), 0.001)
    cy = g.scale(g.add(yu, yl), 0.5)
    rx = g.scale(hw, 0.82)
    gap = ellipse(g, cx, cy, rx, ry, side, 2.0, "gap", lattice)
    if fade:
        gap = g.mul(gap, g.clip(g.scale(opening, 1 / 0.012), 0.0, 1.0), name="/gap/fade")
    cyt = g.sub(cy, g.scale(ry, 0.5))
    teeth = ellipse(g, cx, cyt, g.scale(rx, 0.8), g.offset(g.scale(ry, 0.45), 0.001), side, 2.0, "teeth",
                    lattice)
    return gap, g.mul(teeth, gap, name="/teeth/in_gap")


def _mouth_conv_weights():
    w = np.zeros((6, 2, 1, 1), np.float32)
    w[0:3, 0, 0, 0] = -0.92                     # keep = 1 - 0.92 gap
    w[3:6, 0, 0, 0] = (0.20, 0.05, 0.06)        # dark interior
    w[3:6, 1, 0, 0] = (0.62, 0.78, 0.76)        # teeth
    return w, np.array([1, 1, 1, 0, 0, 0], np.float32)


def mouth_head(g, stats, side, cubic=True):
    """keep [B,3,S,S] and paint [B,3,S,S] from the mouth masks; cubic: drawn at S/2 and upsampled."""
    if cubic:
        gap, teeth = mouth_masks(g, stats, side // 2)
        h = g.op("Concat", [gap, teeth], name="/head/masks", axis=1)
        h = g.op("Resize", [h, "", g.const([1, 1, 2, 2], "head_scales")], name="/head/Resize",
                 mode="cubic", coordinate_transformation_mode="half_pixel")
    else:
        gap, teeth = mouth_masks(g, stats, side)
        h = g.op("Concat", [gap, teeth], name="/head/masks", axis=1)
    w, b = _mouth_conv_weights()
    conv = g.op("Conv", [h, g.const(w, "head_conv_w"), g.const(b, "head_conv_b")], name="/head/conv",
                kernel_shape=[1, 1])
    return g.slice(conv, 0, 3, 1, name="/head/keep"), g.slice(conv, 3, 6, 1, name="/head/paint")


def lip_ellipse(g, stats, side, lattice=None):
    """The raw compose alpha: an ellipse over the lips, padded 0.16 across and 0.13 down."""
    cx, hw, yu, yl = stats
    return ellipse(g, cx, g.offset(g.scale(g.add(yu, yl), 0.5), 0.01), g.offset(hw, 0.16),
                   g.offset(g.scale(g.sub(yl, yu), 0.5), 0.13), side, 4.0, "alpha", lattice)


def window_mouth_head(g, stats, side):
    """keep, paint and the raw compose alpha, [B,1,S,S] each, made inside the mouth window only.

    The window is the lower middle of the crop (x -0.5 .. 0.5, y 0 .. 1, S/2 pixels a side),
    which holds the lips and their alpha ellipse with room for the head's sway. The masks are
    drawn at half its resolution, doubled by the cubic head, turned into keep (1 - 0.92 gap),
    paint (grey teeth) and alpha by a depthwise 1 x 1 Conv, and padded out to the crop: outside
    the window keep is 1 and paint and alpha are 0."""
    win, half = side // 2, side // 4
    x0, y0 = side // 4, side // 2
    xs = (2.0 * (x0 + 2 * np.arange(half) + 1) / side - 1.0).astype(np.float32)
    ys = (2.0 * (y0 + 2 * np.arange(half) + 1) / side - 1.0).astype(np.float32)
    gap, teeth = mouth_masks(g, stats, half, (xs, ys), fade=True)
    alpha = lip_ellipse(g, stats, half, (xs, ys))
    h = g.op("Concat", [gap, teeth, alpha], name="/head/masks", axis=1)
    h = g.op("Resize", [h, "", g.const([1, 1, 2, 2], "head_scales")], name="/head/Resize",
             mode="cubic", coordinate_transformation_mode="half_pixel")
    w = np.array([-0.92, 0.66, 1.0], np.float32).reshape(3, 1, 1, 1)
    conv = g.op("Conv", [h, g.const(w, "head_conv_w"), g.const([1.0, 0.0, 0.0], "head_conv_b")],
                name="/head/conv", kernel_shape=[1, 1], group=3)
    conv = g.clip(conv, 0.0, 1.0, name="/head/clip")      # the cubic's overshoot
    pads = g.i64([0, 0, y0, x0, 0, 0, side - y0 - win, side - x0 - win], "head_window_pads")

    def placed(c, fill, hint):
        part = g.slice(conv, c, c + 1, 1, name=f"/head/{hint}")
        return g.op("Pad", [part, pads, g.const(fill, f"head_{hint}_fill")], name=f"/head/{hint}_pad",
                    mode="constant")
    return placed(0, 1.0, "keep"), placed(1, 0.0, "paint"), placed(2, 0.0, "alpha")


def compose(g, alpha_raw, c, b, side, o):
    """rgb = (1 - alpha) * c + alpha * b, alpha = alpha_raw * window (the unified compose tail)."""
    if o.window_as_constant:
        window = g.op("Constant", [], name="/compose/window", outputs="compose_window_c",
                      value=numpy_helper.from_array(_window(side), "w"))
    else:
        window = g.const(_window(side), "compose_window")
    alpha = g.mul(alpha_raw, window, name="/compose/alpha", outputs="compose_alpha")
    one_value = np.asarray(o.one_value, np.float32)
    if o.one_as_constant:
        one = g.op("Constant", [], name="/compose/one", outputs="compose_one_c",
                   value=numpy_helper.from_array(one_value, "one"))
    else:
        one = g.const(one_value, "compose_one")
    inv = g.sub(one, alpha, name="/compose/inv")
    if o.swap_compose:
        m1, m2 = g.mul(c, inv, name="/compose/keep"), g.mul(b, alpha, name="/compose/gen")
        m1, m2 = m2, m1
    else:
        m1, m2 = g.mul(inv, c, name="/compose/keep"), g.mul(alpha, b, name="/compose/gen")
    out = g.add(m1, m2, name="/compose/add", outputs=None if o.out_chain else "rgb")
    for i, op in enumerate(o.out_chain):
        dst = "rgb" if i == len(o.out_chain) - 1 else None
        attrs = {"to": TensorProto.FLOAT} if op == "Cast" else {}
        out = g.op(op, [out], name=f"/out/{op.lower()}{i}", outputs=dst, **attrs)
    return out


# -- whole directors ----------------------------------------------------------
@dataclass
class DirectorOptions:
    crop: int = 64
    batch: object = 1            # an int, or a name for a symbolic batch
    kp_rows: object = 21         # 21, 22 (the refused width-row shape) or a name (symbolic rows)
    cone: bool = True            # the 12-channel source cone and its recombination
    head: bool = True            # the cubic x2 Resize feeding a Conv
    blend: bool = True           # "/s2/blend" as MatMul (False: already Gemm)
    gs_attrs: dict = None        # GridSample attributes (default bilinear / border / 0)
    out_chain: tuple = ()        # nodes between the compose Add and "rgb" ("Identity", "Cast")
    one_as_constant: bool = False   # the 1.0 of 1 - alpha from a Constant node
    one_value: object = 1.0          # that constant (0.999, or two elements, break the pattern)
    window_as_constant: bool = False  # compose window from a Constant node, not an initializer
    swap_compose: bool = False       # alpha * B + C * (1 - alpha)
    lip_input: bool = False          # an extra (unused) graph input "lip_delivery"
    light: bool = False              # the demo's light variant: flow and mouth at low resolution
    name: str = "le_forge_director"


def build_director(o=DirectorOptions()):
    g = Graph(o.name)
    S, B = o.crop, o.batch
    pooled = g.input("pooled64", [B, 64, 32, 32])
    src = g.input("P_rgb", [B, 3, S, S])
    kd = g.input("kp_driving", [B, o.kp_rows, 3])
    ks = g.input("kp_source", [B, o.kp_rows, 3])
    g.output("rgb", [B, 3, S, S])
    kd_xy, ks_xy = keypoint_xy(g, kd), keypoint_xy(g, ks)
    weights = None
    if o.light:
        planes = flow_planes(g, kd_xy, ks_xy, S, S // 4)
        grid = g.op("Transpose", [planes], name="/flow/grid", perm=[0, 2, 3, 1])
        weights = plane_fraction_weights(g, planes, S)
    else:
        grid = flow_grid(g, kd_xy, ks_xy, S)
    warped = warp_block(g, grid, S, cone=o.cone, gs_attrs=o.gs_attrs, src=src, weights=weights, depthwise=o.light)
    if o.light:
        # No Relu pass: the clip bounds the tinted image anyway.
        c = g.clip(g.add(warped, pooled_tint(g, pooled, o.blend), name="/warp/tint"), 0.0, 1.0, name="/compose/clip")
    else:
        c = g.clip(g.add(g.op("Relu", [warped], name="/warp/relu"), pooled_tint(g, pooled, o.blend)),
                   0.0, 1.0, name="/compose/clip")
    stats = lip_stats(g, kd_xy)
    if o.light:
        keep, paint, alpha_raw = window_mouth_head(g, stats, S)
        b = g.add(g.mul(c, keep, name="/mouth/keep"), paint, name="/mouth/b")
    else:
        keep, paint = mouth_head(g, stats, S, cubic=o.head)
        b = g.add(g.mul(c, keep, name="/mouth/keep"), paint, name="/mouth/b")
        alpha_raw = lip_ellipse(g, stats, S)       # after B, as the fixtures were always built
    compose(g, alpha_raw, c, b, S, o)
    if o.lip_input:
        g.input("lip_delivery", [B, 1, S, S])
    return g


def build_featsynth(crop=64, batch=1):
    """The feat-synth director: fs_red channels 0..2 hold the prior at 64 x 64; warped and tinted."""
    g = Graph("le_forge_featsynth")
    fs = g.input("fs_red", [batch, 64, 64, 64])
    pooled = g.input("pooled", [batch, 64, 32, 32])
    kd = g.input("kd", [batch, 21, 3])
    ks = g.input("ks", [batch, 21, 3])
    g.output("rgb", [batch, 3, crop, crop])
    img = g.slice(fs, 0, 3, 1, name="/fs/rgb")
    if crop != 64:
        img = g.op("Resize", [img, "", "", g.i64([batch, 3, crop, crop], "fs_sizes")], name="/fs/up",
                   mode="linear", coordinate_transformation_mode="half_pixel")
    grid = flow_grid(g, keypoint_xy(g, kd), keypoint_xy(g, ks), crop)
    warped = g.op("GridSample", [img, grid], name="/warp/grid_sample", **GS_STD)
    g.clip(g.add(g.op("Relu", [warped]), pooled_tint(g, pooled)), 0.0, 1.0, outputs="rgb")
    return g
