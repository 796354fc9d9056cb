"""Small graphs that carry (or deliberately break) one load-time rewrite pattern each.

Every entry of `PATTERNS` is (file stem, builder, what it is for, expected outcome). The expected
outcome names the rewrite and its result: a node count, or the refusal reason text. `checker`
False marks graphs that onnx.checker rejects (attributes or arity no schema allows) and `ort`
False those ONNX Runtime cannot load; both still parse as ONNX for the byte-level rewrites.
`needs_domain` marks the ones among the latter that load once the com.vantoral domain is registered.
"""
from dataclasses import dataclass, field
from functools import partial

import numpy as np
from onnx import numpy_helper

from . import director
from .director import DirectorOptions, GS_STD
from .onnxkit import Graph

S = 16     # spatial side of the mini graphs


def _case(build, stem, arg, expect, what, **kw):
    return Pattern(stem, partial(build, arg), what, expect, **kw)


@dataclass
class Pattern:
    stem: str
    build: object
    what: str
    expect: dict
    checker: bool = True
    ort: bool = True
    needs_domain: bool = False
    extra: dict = field(default_factory=dict)


# -- GridSample -------------------------------------------------------------
def gs_graph(attrs, domain=None, op="GridSample", imports=()):
    g = Graph("gs")
    x = g.input("X", [1, 3, S, S])
    grid = g.input("grid", [1, S, S, 2])
    g.output("Y", [1, 3, S, S])
    g.op(op, [x, grid], outputs="Y", name="/gs", domain=domain, **attrs)
    g.extra_opsets.extend(imports)
    return g


def gs_mixed():
    """Three qualifying GridSamples and two that are not, side by side."""
    g = Graph("gs_mixed")
    x = g.input("X", [1, 3, S, S])
    grid = g.input("grid", [1, S, S, 2])
    variants = [GS_STD, dict(mode="bilinear", padding_mode="border"), GS_STD,
                dict(GS_STD, align_corners=1), dict(GS_STD, padding_mode="zeros")]
    ys = [g.op("GridSample", [x, grid], name=f"/gs{i}", **a) for i, a in enumerate(variants)]
    total = ys[0]
    for y in ys[1:]:
        total = g.add(total, y)
    g.op("Identity", [total], outputs="Y")
    g.output("Y", [1, 3, S, S])
    return g


VANTORAL = ("com.vantoral", 1)


def _gs(stem, attrs, expect, what, **kw):
    domain = kw.pop("domain", None)
    op = kw.pop("op", "GridSample")
    imports = kw.pop("imports", ())
    return Pattern(stem, lambda: gs_graph(attrs, domain, op, imports), what, expect, **kw)


GS = [
    _gs("gs_std", GS_STD, {"gridsample": 1}, "bilinear / border / align_corners 0: rewritten"),
    _gs("gs_no_align", dict(mode="bilinear", padding_mode="border"), {"gridsample": 1},
        "align_corners absent: rewritten"),
    _gs("gs_align1", dict(GS_STD, align_corners=1), {"gridsample": 0}, "align_corners 1: kept"),
    _gs("gs_zeros", dict(GS_STD, padding_mode="zeros"), {"gridsample": 0}, "padding zeros: kept"),
    _gs("gs_reflection", dict(GS_STD, padding_mode="reflection"), {"gridsample": 0}, "padding reflection: kept"),
    _gs("gs_nearest", dict(GS_STD, mode="nearest"), {"gridsample": 0}, "mode nearest: kept"),
    _gs("gs_bicubic", dict(GS_STD, mode="bicubic"), {"gridsample": 0}, "mode bicubic: kept"),
    _gs("gs_no_mode", dict(padding_mode="border", align_corners=0), {"gridsample": 0},
        "no mode attribute (the default would be bilinear): kept"),
    _gs("gs_no_padding", dict(mode="bilinear", align_corners=0), {"gridsample": 0},
        "no padding_mode attribute: kept"),
    _gs("gs_linear", dict(GS_STD, mode="linear"), {"gridsample": 1},
        "mode \"linear\": rewritten (opset 17 runtimes refuse the mode itself)", ort=False),
    _gs("gs_domain_ai_onnx", GS_STD, {"gridsample": 1}, "domain \"ai.onnx\" spelled out: rewritten",
        domain="ai.onnx", checker=False),
    _gs("gs_other_domain", GS_STD, {"gridsample": 0}, "a GridSample of domain com.example: kept",
        domain="com.example", imports=(("com.example", 1),), checker=False, ort=False),
    _gs("gs_align_float", dict(mode="bilinear", padding_mode="border", align_corners=0.0), {"gridsample": 1},
        "align_corners present as a float (no integer value): rewritten", checker=False, ort=False),
    _gs("gs_imports_vantoral", GS_STD, {"gridsample": 1, "vantoral_imports_after": 1},
        "already imports com.vantoral: rewritten, no second import", imports=(VANTORAL,)),
    _gs("gs_baked", {}, {"gridsample": 0, "baked": True},
        "com.vantoral::GridSampleFast already in the graph (needs the custom domain to load)",
        op="GridSampleFast", domain="com.vantoral", imports=(VANTORAL,), checker=False, ort=False,
        needs_domain=True),
    Pattern("gs_mixed", gs_mixed, "three qualifying GridSamples, one align_corners 1, one zeros",
            {"gridsample": 3}),
]


# -- warp block and source cone ---------------------------------------------
def warp_mini(variant="ok"):
    """P_rgb [1,3,S,S] and a grid input -> the 12-channel cone, one GridSample, the recombination.
    Variant "crop512" is the same block at the director's crop, for benchmarks."""
    g = Graph("warp_" + variant)
    side = 512 if variant == "crop512" else S
    src = g.input("P_rgb", [1, 3, side, side])
    grid_in = g.input("grid_in", [1, side, side, 2])
    grid = grid_in if variant == "grid_input" else g.op("Identity", [grid_in], name="/grid", outputs="grid")
    if variant == "no_concat":
        g.op("GridSample", [src, grid], name="/warp/grid_sample", outputs="warped", **GS_STD)
        g.output("warped", [1, 3, side, side])
        return g
    pads = aux = None
    if variant == "reads_input":
        aux = g.input("aux_in", [1, 9, side, side])
    if variant == "const_node":
        pads = g.op("Constant", [], name="/cone/pads", outputs="cone_pads_c",
                    value=numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "p"))
    stack_name = director.curvature_stack(g, src, pads, aux)
    attrs = dict(GS_STD, align_corners=1) if variant == "align1" else GS_STD
    op, domain = ("GridSampleFast", "com.vantoral") if variant == "baked" else ("GridSample", None)
    if variant == "baked":
        attrs = {}
        g.extra_opsets.append(VANTORAL)
    if variant == "no_gs":
        sampled = g.op("Conv", [stack_name, g.const(np.zeros((12, 12, 1, 1), np.float32))],
                       name="/warp/not_a_sampler", kernel_shape=[1, 1])
    else:
        sampled = g.op(op, [stack_name, grid], name="/warp/grid_sample", domain=domain, **attrs)
    if variant == "two_gs":
        other = g.op("GridSample", [stack_name, grid], name="/warp/grid_sample2", **GS_STD)
        g.op("ReduceMean", [other], outputs="aux_out", axes=[1, 2, 3], keepdims=0)
        g.output("aux_out", [1])
    ax = director.grid_fraction_weight(g, grid, 0, side, "x")
    ay = director.grid_fraction_weight(g, grid, 1, side, "y")
    if variant == "weight_input":
        ax = g.input("ax_in", [1, 1, side, side])
    out = director.warp_recombine(g, sampled, ax, ay, exit_name="warped", mixed_term=variant != "three_terms")
    # Arithmetic on the warped image is the graph's own, not the block's.
    if variant == "then_mul":
        out = g.mul(out, g.const(2.0, "after_two"), name="/after/mul", outputs="after")
    if variant == "then_add_input":
        out = g.add(out, g.input("after_in", [1, 3, side, side]), name="/after/add", outputs="after")
    if variant == "then_sub":
        out = g.sub(g.const(0.25, "after_quarter"), out, name="/after/sub", outputs="after")
    if variant == "p_outside":
        g.op("ReduceMean", [src], outputs="p_mean", name="/outside/p_mean", axes=[1, 2, 3], keepdims=0)
        g.output("p_mean", [1])
    if variant == "escape":
        g.op("ReduceMean", ["cone_curvature"], outputs="curv_mean", name="/outside/curv_mean",
             axes=[1, 2, 3], keepdims=0)
        g.output("curv_mean", [1])
    if variant == "two_exits":
        s1 = [n for n in g.nodes if n.name == "/warp/s1"][0].output[0]
        g.op("Relu", [s1], outputs="side_exit", name="/outside/side_exit")
        g.output("side_exit", [1, 3, side, side])
    if variant == "two_concats":
        g.op("Concat", [src, src], name="/other/concat", axis=1, outputs="p_twice")
        g.output("p_twice", [1, 6, side, side])
    g.output(out, [1, 3, side, side])
    return g


WARP_REMOVED = 14    # Pad, Conv, Concat, GridSample, 4 Slice, 3 Mul, 2 Sub, 1 Add




WARP = [
    _case(warp_mini, "warp_ok", "ok", {"boundary": 1, "cone": "ok", "warp": WARP_REMOVED},
          "the warp block: Concat on P_rgb -> 12 channels -> GridSample -> Slice/Mul/Sub/Add; grid from a node"),
    _case(warp_mini, "warp_512", "crop512", {"boundary": 1, "cone": "ok", "warp": WARP_REMOVED},
          "the warp block at crop 512 (benchmarks: the block in ORT against the WarpDirector node)"),
    _case(warp_mini, "warp_const_pads", "const_node", {"boundary": 1, "cone": "ok", "warp": WARP_REMOVED},
          "the cone's Pad reads a Constant node (a leaf, kept by the prep graph too)"),
    _case(warp_mini, "warp_baked", "baked", {"boundary": 1, "warp": WARP_REMOVED, "baked": True},
          "the fused sampler is already com.vantoral::GridSampleFast (needs the custom domain)",
          checker=False, ort=False, needs_domain=True),
    _case(warp_mini, "warp_then_mul", "then_mul", {"boundary": 1, "cone": "ok", "warp": WARP_REMOVED},
          "the warped image times 2 after the block: the Mul stays"),
    _case(warp_mini, "warp_then_add_input", "then_add_input", {"boundary": 1, "cone": "ok", "warp": WARP_REMOVED},
          "a graph input added to the warped image after the block: the Add stays"),
    _case(warp_mini, "warp_then_sub", "then_sub", {"boundary": 1, "cone": "ok", "warp": WARP_REMOVED},
          "0.25 minus the warped image after the block: the Sub stays"),
    _case(warp_mini, "warp_weight_input", "weight_input",
          {"boundary": 1, "cone": "ok",
           "warp": "the recombination's Mul '/warp/mxx' scales a sampled group by 'ax_in', which is not computed "
                   "from the grid"},
          "a curvature weight comes from a graph input, not from the grid"),
    _case(warp_mini, "warp_three_terms", "three_terms",
          {"boundary": 1, "cone": "ok",
           "warp": "the recombination's exit 'warped' does not fold the 4 sampled groups into one image"},
          "the recombination leaves out the mixed curvature term: not the warp"),
    _case(warp_mini, "warp_align1", "align1",
          {"boundary": 1, "warp": "the fused GridSample is not bilinear/border/align_corners=0"},
          "the fused GridSample has align_corners 1"),
    _case(warp_mini, "warp_two_exits", "two_exits", {"boundary": 1, "warp": "the recombination has 2 exits, not 1"},
          "a recombination value also leaves the block"),
    _case(warp_mini, "warp_two_gs", "two_gs", {"boundary": 1, "warp": "two GridSamples on the cone's tip"},
          "two GridSamples read the cone's tip"),
    _case(warp_mini, "warp_no_gs", "no_gs", {"boundary": 1, "warp": "no GridSample consuming 'cone_stack'"},
          "the cone's tip feeds a Conv, not a GridSample"),
    _case(warp_mini, "warp_grid_input", "grid_input", {"boundary": 1, "warp": "the grid has no producer"},
          "the grid is a graph input"),
    _case(warp_mini, "warp_no_concat", "no_concat", {"boundary": 0, "warp": "not one Concat consuming P_rgb"},
          "a plain GridSample on P_rgb: no source cone"),
    _case(warp_mini, "warp_two_concats", "two_concats", {"boundary": 2, "warp": "not one Concat consuming P_rgb"},
          "a second Concat reads P_rgb"),
    _case(warp_mini, "cone_reads_input", "reads_input", {"boundary": 1, "cone": "cone reads graph input 'aux_in'"},
          "the source cone reads a second graph input"),
    _case(warp_mini, "cone_p_outside", "p_outside",
          {"boundary": 1, "cone": "P_rgb is also read outside the cone by ReduceMean"},
          "a node outside the cone reads P_rgb"),
    _case(warp_mini, "cone_escape", "escape",
          {"boundary": 1, "cone": "cone value 'cone_curvature' escapes to "},
          "a value inside the cone (the curvature maps) is read outside it"),
]


# -- head cubic x2 ----------------------------------------------------------
def head_mini(variant="ok"):
    """X [1,C,8,8] -> Resize cubic x2 -> Conv -> Y."""
    g = Graph("head_" + variant)
    C = 4 if variant == "grouped" else 2
    x = g.input("X", [1, C, 8, 8])
    attrs = dict(mode="cubic", coordinate_transformation_mode="half_pixel")
    scales = [1, 1, 2, 2]
    if variant == "coeff05":
        attrs["cubic_coeff_a"] = -0.5
    if variant == "align_corners":
        attrs["coordinate_transformation_mode"] = "align_corners"
    if variant == "exclude_outside":
        attrs["exclude_outside"] = 1
    if variant == "linear":
        attrs["mode"] = "linear"
    if variant == "scales23":
        scales = [1, 1, 2, 3]
    if variant == "scales_constant":
        sc = g.op("Constant", [], name="/head/scales", outputs="head_scales_c",
                  value=numpy_helper.from_array(np.array(scales, np.float32), "s"))
    else:
        sc = g.const(scales, "head_scales")
    inputs = [x, "", sc]
    if variant == "sizes":
        inputs = [x, "", "", g.i64([1, C, 16, 16], "head_sizes")]
    up = g.op("Resize", inputs, name="/head/Resize", **attrs)
    rng = np.random.default_rng(5)
    if variant == "no_conv":
        y = g.op("Relu", [up], name="/head/relu")
    elif variant == "grouped":
        w = rng.standard_normal((C, 1, 3, 3)).astype(np.float32) * 0.3
        y = g.op("Conv", [up, g.const(w, "head_w")], name="/head/conv", kernel_shape=[3, 3],
                 pads=[1, 1, 1, 1], group=C)
    else:
        w = rng.standard_normal((3, C, 1, 1)).astype(np.float32)
        y = g.op("Conv", [up, g.const(w, "head_w")], name="/head/conv", kernel_shape=[1, 1])
    if variant == "two_convs":
        y2 = g.op("Conv", [up, g.const(w, "head_w2")], name="/head/conv2", kernel_shape=[1, 1])
        y = g.add(y, y2)
    if variant == "two":
        x2 = g.op("Resize", [x, "", g.const([1, 1, 2, 2], "head_scales2")], name="/head/Resize2",
                  mode="cubic", coordinate_transformation_mode="half_pixel")
        y = g.add(y, g.op("Conv", [x2, g.const(w, "head_w3")], kernel_shape=[1, 1]))
    g.op("Identity", [y], outputs="Y")
    out_w = 24 if variant == "scales23" else 16
    g.output("Y", [1, C if variant in ("grouped", "no_conv") else 3, 16, out_w])
    return g




HEAD = [
    _case(head_mini, "head_ok", "ok", {"cubic": 1, "cubic_C": 2, "cubic_a": -0.75},
          "cubic x2 (half_pixel) feeding a 1x1 Conv, C = 2"),
    _case(head_mini, "head_grouped", "grouped", {"cubic": 1, "cubic_C": 4, "cubic_a": -0.75},
          "feeding a depthwise Conv [4,1,3,3] group 4: C = 1 x 4"),
    _case(head_mini, "head_coeff05", "coeff05", {"cubic": 1, "cubic_C": 2, "cubic_a": -0.5},
          "cubic_coeff_a -0.5: rewritten with a = -0.5"),
    _case(head_mini, "head_scales_constant", "scales_constant", {"cubic": 1, "cubic_C": 2, "cubic_a": -0.75},
          "scales from a Constant node"),
    _case(head_mini, "head_two", "two", {"cubic": 0}, "two qualifying cubic Resizes: neither"),
    _case(head_mini, "head_scales23", "scales23", {"cubic": 0}, "scales 1,1,2,3"),
    _case(head_mini, "head_align_corners", "align_corners", {"cubic": 0}, "align_corners coordinates"),
    _case(head_mini, "head_exclude_outside", "exclude_outside", {"cubic": 0}, "exclude_outside 1"),
    _case(head_mini, "head_linear", "linear", {"cubic": 0}, "a linear Resize"),
    _case(head_mini, "head_sizes", "sizes", {"cubic": 0}, "a cubic Resize given sizes (4 inputs)"),
    _case(head_mini, "head_no_conv", "no_conv", {"cubic": 0}, "the Resize output feeds a Relu, no Conv"),
    _case(head_mini, "head_two_convs", "two_convs", {"cubic": 0}, "the Resize output feeds two Convs"),
]


# -- student blend -----------------------------------------------------------
def blend_mini(variant="ok"):
    g = Graph("blend_" + variant)
    a = g.input("A", [1, 64])
    w = g.const(np.random.default_rng(3).standard_normal((64, 3)).astype(np.float32), "blend_w")
    name = "/s2/blend_1" if variant == "other_name" else "/s2/blend"
    op = "Gemm" if variant == "gemm" else "MatMul"
    inputs = [a, w]
    attrs = {}
    if variant == "attr":
        attrs = {"transB": 0}
    if variant == "three_inputs":
        inputs = [a, w, g.const(np.zeros(3, np.float32), "blend_c")]
    g.op(op, inputs, outputs="Y", name=name, **attrs)
    g.output("Y", [1, 3])
    return g




BLEND = [
    _case(blend_mini, "blend_ok", "ok", {"blend": 1}, "MatMul \"/s2/blend\", 2-D inputs: becomes Gemm"),
    _case(blend_mini, "blend_other_name", "other_name", {"blend": 0}, "MatMul \"/s2/blend_1\": kept"),
    _case(blend_mini, "blend_gemm", "gemm", {"blend": 0}, "already a Gemm"),
    _case(blend_mini, "blend_attr", "attr", {"blend": 0}, "MatMul \"/s2/blend\" with an attribute: kept",
           checker=False, ort=False),
    _case(blend_mini, "blend_three_inputs", "three_inputs", {"blend": 0},
          "MatMul \"/s2/blend\" with three inputs: kept",
           checker=False, ort=False),
]


# -- whole directors: compose tail, cone, batch ------------------------------


_D = director.build_director
_FULL = {"gridsample": 1, "blend": 1, "cubic": 1, "cubic_C": 2, "cubic_a": -0.75, "boundary": 1,
         "cone": "ok", "warp": WARP_REMOVED, "lip": {"canvas": 64, "batch": 1}}
_NO_TAIL = "the graph does not carry the unified compose tail"

DIRECTORS = [
    _case(_D, "director_b1", DirectorOptions(), _FULL, "the tiny director (crop 64, batch 1): every pattern"),
    _case(_D, "director_b4", DirectorOptions(batch=4), dict(_FULL, lip={"canvas": 64, "batch": 4}),
              "the tiny director at batch 4 (the hoist refuses: batch-1 lever)"),
    _case(_D, "director_plain", DirectorOptions(cone=False, head=False, blend=False),
              {"gridsample": 1, "blend": 0, "cubic": 0, "boundary": 0,
               "warp": "not one Concat consuming P_rgb", "lip": {"canvas": 64, "batch": 1}},
              "no source cone (GridSample on P_rgb), no cubic head, blend already Gemm"),
    _case(_D, "kp22", DirectorOptions(kp_rows=22), dict(_FULL),
              "kp_driving / kp_source declare 22 rows: refused by the host keypoint contract"),
    _case(_D, "kp_symbolic", DirectorOptions(kp_rows="kp_rows"), dict(_FULL),
              "keypoint rows symbolic (\"kp_rows\"): loads, fed 21 rows"),
    _case(_D, "compose_chain", DirectorOptions(out_chain=("Identity", "Cast", "Identity")), dict(_FULL),
              "Identity, Cast, Identity between the compose Add and \"rgb\": binds the same"),
    _case(_D, "compose_constant_one", DirectorOptions(one_as_constant=True), dict(_FULL),
              "the 1.0 of 1 - alpha comes from a Constant node"),
    _case(_D, "compose_0999", DirectorOptions(one_value=0.999), dict(_FULL, lip=_NO_TAIL),
              "the Sub's constant is 0.999"),
    _case(_D, "compose_two_elems", DirectorOptions(one_value=(1.0, 1.0)), dict(_FULL, lip=_NO_TAIL),
              "the Sub's constant has two elements (shapes no longer agree: not loadable)", ort=False),
    _case(_D, "compose_symbolic_batch", DirectorOptions(batch="N"),
              dict(_FULL, lip={"canvas": 64, "batch": 0}),
              "symbolic batch on every input: lip_delivery gets a symbolic batch"),
    _case(_D, "compose_has_lip_delivery", DirectorOptions(lip_input=True),
              dict(_FULL, lip="the graph already carries an input named lip_delivery"),
              "already has a graph input \"lip_delivery\""),
    _case(_D, "compose_window_constant", DirectorOptions(window_as_constant=True), dict(_FULL),
              "the compose window is a Constant node: the canvas comes from P_rgb"),
    _case(_D, "compose_swapped", DirectorOptions(swap_compose=True), dict(_FULL),
              "rgb = alpha * B + C * (1 - alpha): operands in the other order"),
    _case(_D, "director_light", DirectorOptions(light=True),
          dict(_FULL, cubic_C=3, warp=WARP_REMOVED + 2),
          "the demo's light director at crop 64: flow on a quarter lattice, depthwise cone (3 Convs), "
          "windowed mouth head with a depthwise Conv; every pattern"),
]


def featsynth_pattern():
    return Pattern("featsynth", lambda: director.build_featsynth(64, 1),
                   "feat-synth director: fs_red [1,64,64,64], pooled, kd, ks -> rgb",
                   {"gridsample": 1, "blend": 1, "boundary": 0})


PATTERNS = GS + WARP + HEAD + BLEND + DIRECTORS + [featsynth_pattern()]
