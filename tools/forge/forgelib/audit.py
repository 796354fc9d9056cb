"""Reads a graph the way the load-time rewrites look at it and reports what each would do.

Used by check.py to confirm that every pattern graph carries (or breaks) what its index entry
says; it edits nothing. Results use the keys of patterns.Pattern.expect.
"""
from onnx import AttributeProto, numpy_helper

P_RGB = "P_rgb"
STD_DOMAINS = ("", "ai.onnx")


def _attrs(node):
    return {a.name: a for a in node.attribute}


def _s(attr):
    return attr.s.decode() if attr is not None and attr.type == AttributeProto.STRING else None


def _i(attr, default=None):
    return attr.i if attr is not None and attr.type == AttributeProto.INT else default


class View:
    def __init__(self, model):
        g = model.graph
        self.model = model
        self.nodes = list(g.node)
        self.inits = {t.name: t for t in g.initializer}
        self.inputs = [i.name for i in g.input]
        self.input_protos = {i.name: i for i in g.input}
        self.outputs = [o.name for o in g.output]
        self.producer = {}
        for idx, n in enumerate(self.nodes):
            for o in n.output:
                self.producer[o] = idx

    def readers(self, value):
        return [i for i, n in enumerate(self.nodes) if value in n.input]

    def constant(self, value):
        """The array of an initializer or Constant-node value, else None."""
        if value in self.inits:
            return numpy_helper.to_array(self.inits[value])
        p = self.producer.get(value)
        if p is not None and self.nodes[p].op_type == "Constant":
            a = _attrs(self.nodes[p]).get("value")
            return numpy_helper.to_array(a.t) if a is not None else None
        return None

    def dims(self, name):
        t = self.input_protos[name].type.tensor_type.shape.dim
        return [d.dim_value if d.HasField("dim_value") else 0 for d in t]


def gs_qualifies(n):
    a = _attrs(n)
    ac = a.get("align_corners")
    return (n.op_type == "GridSample" and n.domain in STD_DOMAINS
            and _s(a.get("mode")) in ("bilinear", "linear") and _s(a.get("padding_mode")) == "border"
            and (ac is None or ac.type != AttributeProto.INT or ac.i == 0))


def gridsample(v):
    return sum(gs_qualifies(n) for n in v.nodes)


def baked(v):
    return any(n.op_type == "GridSampleFast" and n.domain == "com.vantoral" for n in v.nodes)


def blend(v):
    return sum(n.name == "/s2/blend" and n.op_type == "MatMul" and n.domain in STD_DOMAINS
               and len(n.input) == 2 and not n.attribute for n in v.nodes)


def _cubic_ok(v, n):
    a = _attrs(n)
    if n.op_type != "Resize" or n.domain not in STD_DOMAINS or _s(a.get("mode")) != "cubic":
        return False
    if _s(a.get("coordinate_transformation_mode")) != "half_pixel":
        return False
    if any(_i(a.get(k), 0) for k in ("exclude_outside", "antialias")) or list(getattr(a.get("axes"), "ints", [])):
        return False
    if _s(a.get("keep_aspect_ratio_policy")) not in (None, "stretch"):
        return False
    if len(n.input) != 3 or n.input[1] != "" or len(n.output) != 1:
        return False
    sc = v.constant(n.input[2])
    return sc is not None and sc.size == 4 and list(sc.ravel()) == [1, 1, 2, 2]


def cubic(v):
    q = [n for n in v.nodes if _cubic_ok(v, n)]
    if len(q) != 1:
        return {"cubic": 0}
    convs = [v.nodes[i] for i in v.readers(q[0].output[0]) if v.nodes[i].op_type == "Conv"]
    if len(convs) != 1 or convs[0].input[1] not in v.inits:
        return {"cubic": 0}
    w = v.inits[convs[0].input[1]].dims
    C = w[1] * _i(_attrs(convs[0]).get("group"), 1)
    a = _attrs(q[0]).get("cubic_coeff_a")
    return {"cubic": 1, "cubic_C": C, "cubic_a": round(a.f, 6) if a is not None else -0.75}


def boundary(v):
    hits = [n for n in v.nodes if n.op_type == "Concat" and P_RGB in n.input]
    return len(hits), (hits[0].output[0] if len(hits) == 1 else None)


def source_cone(v, bnd):
    """(set of node indices, None) or (None, reason)."""
    cone, todo = set(), [v.producer[bnd]]
    while todo:
        i = todo.pop()
        if i in cone:
            continue
        cone.add(i)
        for val in v.nodes[i].input:
            if val == "" or val == P_RGB or val in v.inits:
                continue
            p = v.producer.get(val)
            if p is not None and v.nodes[p].op_type == "Constant":
                continue
            if val in v.inputs:
                return None, f"cone reads graph input '{val}'"
            if p is None:
                return None, f"cone leaf '{val}' has no producer"
            todo.append(p)
    for i, n in enumerate(v.nodes):
        if i not in cone and P_RGB in n.input:
            return None, f"P_rgb is also read outside the cone by {n.op_type}"
    for i in cone:
        for val in v.nodes[i].output:
            if val == bnd:
                continue
            for r in v.readers(val):
                if r not in cone:
                    return None, f"cone value '{val}' escapes to {v.nodes[r].op_type}"
    return cone, None


def _grid_side(v, gs, grid):
    """value -> whether it is computed from constants and the grid's own graph inputs alone."""
    sources, todo, seen = set(), [grid], set()
    while todo:
        x = todo.pop()
        if not x or x in seen or x in v.inits:
            continue
        seen.add(x)
        p = v.producer.get(x)
        if p is None:
            sources.add(x)
        elif p != gs:
            todo.extend(v.nodes[p].input)
    memo = {}

    def side(x):
        if x in memo:
            return memo[x]
        p = v.producer.get(x)
        if not x or x in v.inits:    # an omitted optional input, or a constant
            r = True
        elif p is None:
            r = x in sources
        elif p == gs:
            r = False
        elif v.nodes[p].op_type == "Constant":
            r = True
        else:
            memo[x] = False
            r = all(side(i) for i in v.nodes[p].input)
        memo[x] = r
        return r
    return side


def _recombination(v, gs):
    """(node set, exit value, None) or (node set, None, reason): the four Slices of the sampler, then
    Mul (one sampled group times a grid-side value) and Sub / Add (two folds of disjoint groups)."""
    rec = {gs}
    folds = {}    # value -> (groups, scaled groups), as bit masks
    slices = [i for i in v.readers(v.nodes[gs].output[0]) if v.nodes[i].op_type == "Slice"]
    for k, i in enumerate(slices):
        rec.add(i)
        if k < 4:
            for o in v.nodes[i].output:
                folds[o] = (1 << k, 0)
    if len(slices) != 4:
        return rec, None, f"the sampler's output feeds {len(slices)} Slices, not the 4 sampled groups"
    side = _grid_side(v, gs, v.nodes[gs].input[1] if len(v.nodes[gs].input) > 1 else "")
    grew = True
    while grew:
        grew = False
        for i, n in enumerate(v.nodes):
            if i in rec or n.op_type not in ("Mul", "Sub", "Add") or len(n.input) != 2 or len(n.output) != 1:
                continue
            a, b = folds.get(n.input[0]), folds.get(n.input[1])
            if n.op_type == "Mul":
                if (a is None) == (b is None):
                    continue
                f = a or b
                if bin(f[0]).count("1") != 1:
                    continue
                other = n.input[1] if a is not None else n.input[0]
                if not side(other):
                    return rec, None, (f"the recombination's Mul '{n.name}' scales a sampled group by '{other}', "
                                       "which is not computed from the grid")
                made = (f[0], f[0])
            else:
                if a is None or b is None or a[0] & b[0]:
                    continue
                made = (a[0] | b[0], a[1] | b[1])
            rec.add(i)
            folds[n.output[0]] = made
            grew = True
    made = {o for i in rec for o in v.nodes[i].output}
    exits = {o for o in made if o in v.outputs or any(r not in rec for r in v.readers(o))}
    if len(exits) != 1:
        return rec, None, f"the recombination has {len(exits)} exits, not 1"
    ex = next(iter(exits))
    f = folds.get(ex)
    if f is None or f[0] != 0xF or bin(f[1]).count("1") != 3:
        return rec, None, f"the recombination's exit '{ex}' does not fold the 4 sampled groups into one image"
    return rec, ex, None


def warp(v):
    count, bnd = boundary(v)
    if count != 1:
        return "not one Concat consuming P_rgb"
    gss = [i for i, n in enumerate(v.nodes) if n.op_type in ("GridSample", "GridSampleFast")
           and n.input and n.input[0] == bnd]
    if len(gss) > 1:
        return "two GridSamples on the cone's tip"
    if not gss:
        return f"no GridSample consuming '{bnd}'"
    gs = v.nodes[gss[0]]
    if gs.op_type == "GridSample" and not gs_qualifies(gs):
        return "the fused GridSample is not bilinear/border/align_corners=0"
    rec, _, reason = _recombination(v, gss[0])
    if reason:
        return reason
    if gs.input[1] not in v.producer:
        return "the grid has no producer"
    cone, reason = source_cone(v, bnd)
    if reason:
        return reason
    return len(cone) + len(rec)


def _through_identity(v, value):
    p = v.producer.get(value)
    while p is not None and v.nodes[p].op_type in ("Identity", "Cast"):
        p = v.producer.get(v.nodes[p].input[0])
    return p


def _one(v, value):
    c = v.constant(value)
    return c is not None and c.dtype.name == "float32" and c.size == 1 and float(c.ravel()[0]) == 1.0


def lip(v):
    if "lip_delivery" in v.inputs:
        return "the graph already carries an input named lip_delivery"
    no_tail = "the graph does not carry the unified compose tail"
    t = _through_identity(v, v.outputs[0])
    if t is None or v.nodes[t].op_type != "Add" or len(v.nodes[t].input) != 2:
        return no_tail
    muls = [v.producer.get(x) for x in v.nodes[t].input]
    if any(m is None or v.nodes[m].op_type != "Mul" or len(v.nodes[m].input) != 2 for m in muls):
        return no_tail
    alpha = None
    for k in (0, 1):
        a, b = (v.nodes[muls[k]].input[j] for j in (0, 1))
        for x, y in ((a, b), (b, a)):
            sp, cp = v.producer.get(x), v.producer.get(y)
            if (sp is not None and cp is not None and v.nodes[sp].op_type == "Sub" and v.nodes[cp].op_type == "Clip"
                    and len(v.nodes[sp].input) == 2 and _one(v, v.nodes[sp].input[0])):
                cand = v.nodes[sp].input[1]
                if cand in v.nodes[muls[1 - k]].input:
                    alpha = cand
    if alpha is None:
        return no_tail
    if alpha not in v.producer:
        return f"the compose alpha '{alpha}' has no producer node"
    S = 0
    for x in v.nodes[v.producer[alpha]].input:
        if x in v.inits and len(v.inits[x].dims) >= 2 and v.inits[x].dims[-1] == v.inits[x].dims[-2]:
            S = v.inits[x].dims[-1]
    if not S and P_RGB in v.inputs and len(v.dims(P_RGB)) == 4:
        S = v.dims(P_RGB)[3]
    if not S:
        return "cannot read the compose canvas off the graph"
    batch = 0
    for name in ("pooled64", "kp_driving"):
        if name in v.inputs and v.dims(name) and v.dims(name)[0] > 0:
            batch = v.dims(name)[0]
            break
    return {"canvas": S, "batch": batch}


def audit(model):
    v = View(model)
    count, bnd = boundary(v)
    out = {"gridsample": gridsample(v), "baked": baked(v), "blend": blend(v), "boundary": count,
           "warp": warp(v), "lip": lip(v)}
    out.update(cubic(v))
    out["cone"] = (source_cone(v, bnd)[1] or "ok") if bnd else None
    imports = sum(o.domain == "com.vantoral" for o in model.opset_import)
    out["vantoral_imports_after"] = imports + (1 if out["gridsample"] and not imports else 0)
    return out


def mismatches(expect, found):
    """Expected keys whose finding differs; a string expectation is a prefix of the reason."""
    bad = {}
    for k, want in expect.items():
        got = found.get(k)
        ok = got.startswith(want) if isinstance(want, str) and isinstance(got, str) else got == want
        if not ok:
            bad[k] = (want, got)
    return bad
