#!/usr/bin/env python3
"""The teeth-borrow members: a donor bank and a blend head for a forged bundle.

    python3 tools/forge/tessera.py OUT      (or forge(OUT) from forge.py)

copies OUT/tiny to OUT/tiny_tessera and adds

    tessera_bank.v1.mp4    one frame per donor band (20 x 12), H.264 RGB (libx264rgb, lossless:
                           decoded as gbrp it gives the band bytes back exactly), in track order
    tessera_bank.v1.json   format, geometry stamp, n_donors, track_order, cent, aperture, c_canon, codec
    tessera_head.v1.pt     a BlendHead(16) state_dict in the file layout torch.save writes (a stored
                           ZIP with data.pkl and one storage per tensor), written without torch
    tessera_head.v1.json   the serving configuration
    manifest.json          gains the "tessera" block (members, planes, the same geometry, bank formats)

and beside it the oracles

    tiny_tessera_bands.rgb the bands in donor order (n x 12 x 20 x 3 bytes): what decoding the track
                           and reordering it must give
    tiny_tessera_head.f32  the ten head tensors, concatenated in the reader's order (little-endian)

and OUT/tessera160, a tiny-style bundle at crop 160 with the members, the a2x members and its own
xs_target.bin (it is its own motion directory). At 64 pixels the corpus pi geometries lie 1.9 px
apart, too close for a bank to name one, so a session can only arm a borrow on a larger canvas.

add_members(bundle_dir, crop) puts the members into any bundle with a square crop of 64 or more.

OUT/tiny_tessera_pass holds the teeth pass's oracle (PassOracle below, see write_pass_oracle).
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import zipfile

import numpy as np

import a2x

N_DONORS = 6
TRACK_ORDER = [3, 0, 5, 1, 4, 2]  # track frame i holds donor TRACK_ORDER[i]

HEAD_TENSORS = [
    ("cand.0.weight", (16, 7, 3, 3)), ("cand.0.bias", (16,)),
    ("cand.2.weight", (16, 16, 3, 3)), ("cand.2.bias", (16,)),
    ("cand.4.weight", (1, 16, 3, 3)), ("cand.4.bias", (1,)),
    ("syn.0.weight", (16, 3, 3, 3)), ("syn.0.bias", (16,)),
    ("syn.2.weight", (1, 16, 3, 3)), ("syn.2.bias", (1,)),
]

SERVE_CONFIG = {"arch": "BlendHead(16)",
                "retrieval": {"kshort": 4, "aperture_tol": 0.35, "cut": 4, "K": 2},
                "temporal": {"hysteresis": 1, "lookahead": 1}}

STAMP_KEYS = ("canvas_w", "canvas_h", "window_x0", "window_y0", "window_w", "window_h", "pad",
              "band_r0", "band_r1", "band_c0", "band_c1", "shift_margin")


def stamp(crop):
    """At crop 64 a 32 x 16 window around the forged face's mouth (y = 0.40 of the normalised crop),
    a band of 8 rows x 16 columns inside it and 2 pixels of margin: stored bands of 20 x 12. Larger
    crops scale it all by crop // 64, the shift range (pad) included, as the mouth moves further."""
    k = max(crop // 64, 1)
    my = int(round((0.40 + 1) * crop / 2))
    vals = (crop, crop, crop // 2 - 16 * k, my - 8 * k, 32 * k, 16 * k, 4 * k, 4 * k, 12 * k, 8 * k, 24 * k, 2 * k)
    return dict(zip(STAMP_KEYS, vals))


def band_size(s):
    return (s["band_c1"] - s["band_c0"] + 2 * s["shift_margin"],
            s["band_r1"] - s["band_r0"] + 2 * s["shift_margin"])


def donor_bands(w, h, n):
    """Dark mouth interior with a row of teeth whose height grows with the donor's aperture; a
    gap between teeth moves with the donor index, so every band differs."""
    bands = np.empty((n, h, w, 3), np.uint8)
    aperture = [round(0.2 + 0.8 * i / max(n - 1, 1), 4) for i in range(n)]
    for i in range(n):
        b = bands[i]
        b[:] = (52, 14, 16)
        rows = 2 + int(round(aperture[i] * 4))
        b[2:2 + rows, 2:w - 2] = (236, 232, 222)
        b[2:2 + rows, 3 + 2 * i] = (150, 140, 130)
    return bands, aperture


def write_track(path, track_frames, fps=25):
    n, h, w, _ = track_frames.shape
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                    "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}", "-r", str(fps), "-i", "-",
                    "-c:v", "libx264rgb", "-qp", "0", "-preset", "medium", "-g", "1", "-bf", "0",
                    "-threads", "1", "-fflags", "+bitexact", "-flags:v", "+bitexact", "-map_metadata", "-1",
                    "-f", "mp4", path], input=track_frames.tobytes(), check=True)


# -- a state_dict file as torch.save lays it out ------------------------------------------------

def _pstr(s):
    b = s.encode()
    return b"X" + struct.pack("<I", len(b)) + b


def _pglobal(mod, name):
    return b"c" + mod.encode() + b"\n" + name.encode() + b"\n"


def _pint(v):
    return b"J" + struct.pack("<i", v)


def _ptuple(vals):
    return b"(" + b"".join(_pint(v) for v in vals) + b"t"


def state_dict_pickle(shapes):
    """Protocol 2 pickle of OrderedDict(name -> _rebuild_tensor_v2(storage i, 0, shape, strides,
    False, OrderedDict())), storage i persisted as ("storage", torch.FloatStorage, "i", "cpu", n)."""
    out = b"\x80\x02" + _pglobal("collections", "OrderedDict") + b")R("
    for i, (name, shape) in enumerate(shapes):
        n = int(np.prod(shape))
        strides = [int(np.prod(shape[k + 1:])) for k in range(len(shape))]
        out += _pstr(name) + _pglobal("torch._utils", "_rebuild_tensor_v2") + b"(("
        out += _pstr("storage") + _pglobal("torch", "FloatStorage") + _pstr(str(i)) + _pstr("cpu")
        out += _pint(n) + b"tQ" + _pint(0) + _ptuple(shape) + _ptuple(strides)
        out += b"\x89" + _pglobal("collections", "OrderedDict") + b")Rt" + b"R"
    return out + b"u."


def write_head_pt(path, tensors, archive="tessera_head.v1"):
    """tensors: [(name, float32 array)]. Stored members, as torch writes them."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        def put(name, data):
            info = zipfile.ZipInfo(f"{archive}/{name}", date_time=(1980, 1, 1, 0, 0, 0))
            z.writestr(info, data)
        put("data.pkl", state_dict_pickle([(n, a.shape) for n, a in tensors]))
        for i, (_, a) in enumerate(tensors):
            put(f"data/{i}", np.ascontiguousarray(a, dtype="<f4").tobytes())
        put("version", b"3\n")


def head_tensors(seed=11):
    rng = np.random.default_rng(seed)
    return [(name, (rng.standard_normal(shape) * 0.1).astype(np.float32)) for name, shape in HEAD_TENSORS]


# -- the bundle ---------------------------------------------------------------------------------

def add_members(bundle, crop):
    """Writes the four members into `bundle` and the tessera block into its manifest; returns the
    donor-order bands and the head tensors (the oracles)."""
    s = stamp(crop)
    w, h = band_size(s)
    bands, aperture = donor_bands(w, h, N_DONORS)
    track = np.stack([bands[d] for d in TRACK_ORDER])
    write_track(os.path.join(bundle, "tessera_bank.v1.mp4"), track)
    cx, cy = crop / 2, (0.40 + 1) * crop / 2
    cent = [[round(cx + (i % 3 - 1) * 0.5, 3), round(cy + (i % 2) * 0.75, 3)] for i in range(N_DONORS)]
    sidecar = {"format": "tessera_bank.v1", "geometry": s, "n_donors": N_DONORS, "track_order": TRACK_ORDER,
               "cent": cent, "aperture": aperture, "c_canon": [cx, cy],
               "codec": {"codec": "h264", "pix_fmt": "gbrp", "encoder": "libx264rgb -qp 0"},
               "band": {"w": w, "h": h}}
    with open(os.path.join(bundle, "tessera_bank.v1.json"), "w") as f:
        json.dump(sidecar, f, indent=1)
        f.write("\n")
    tensors = head_tensors()
    write_head_pt(os.path.join(bundle, "tessera_head.v1.pt"), tensors)
    with open(os.path.join(bundle, "tessera_head.v1.json"), "w") as f:
        json.dump(SERVE_CONFIG, f, indent=1)
        f.write("\n")
    mpath = os.path.join(bundle, "manifest.json")
    with open(mpath) as f:
        m = json.load(f)
    m["tessera"] = {"members": {"bank_track": "tessera_bank.v1.mp4", "bank_sidecar": "tessera_bank.v1.json",
                                "head_weights": "tessera_head.v1.pt", "head_config": "tessera_head.v1.json"},
                    "planes": ["stream", "utt"], "geometry": s, "bank_container": "mp4",
                    "bank_codec": "h264", "bank_pix_fmt": "gbrp", "bank_packing": "rgb24_frames"}
    with open(mpath, "w") as f:
        json.dump(m, f, indent=1)
        f.write("\n")
    return bands, tensors


# -- the teeth pass, written from its formulas: the oracle the pass is tested against ----------
#
# Every single-precision step is taken in float32 in the pass's order; sums that the pass adds
# one term at a time are added with np.cumsum (sequential, unlike np.sum's pairwise adds).

F32 = np.float32


def half(x):
    """x rounded to binary16 (nearest even) and widened back."""
    return np.asarray(x, np.float32).astype(np.float16).astype(np.float32)


def seqsum(x):
    x = np.asarray(x, np.float32).ravel()
    return F32(0) if x.size == 0 else np.cumsum(x, dtype=np.float32)[-1]


def avg_pool(img, f):
    """c x h x w -> c x h/f x w/f: block rows, then block columns, added in order, times 1/f^2."""
    c, h, w = img.shape
    ho, wo = h // f, w // f
    s = np.zeros((c, ho, wo), np.float32)
    for dy in range(f):
        for dx in range(f):
            s = s + img[:, dy:ho * f:f, dx:wo * f:f]
    return s * (F32(1) / F32(f * f))


def d_table():
    """T[a][b] = |half(half(b/255) - half(a/255))|."""
    v = half(np.arange(256, dtype=np.float32) / F32(255))
    return np.abs(half(v[None, :] - v[:, None]))


def planar(win_u8):
    return win_u8.transpose(2, 0, 1).astype(np.float32) / F32(255)


def conv3x3(x, w, b):
    """cin x h x w -> cout x h x w; taps in (ky, kx, ci) order, bias last."""
    cin, h, wd = x.shape
    p = np.zeros((cin, h + 2, wd + 2), np.float32)
    p[:, 1:-1, 1:-1] = x
    acc = np.zeros((w.shape[0], h, wd), np.float32)
    for ky in range(3):
        for kx in range(3):
            for ci in range(cin):
                acc = acc + w[:, ci, ky, kx][:, None, None] * p[ci, ky:ky + h, kx:kx + wd][None]
    return acc + b[:, None, None]


def up2(plane):
    """h x w -> 2h x 2w, bilinear with half-pixel centres, columns first."""
    def taps(n):
        i = np.arange(2 * n, dtype=np.float32)
        s = np.maximum((i + F32(0.5)) * F32(0.5) - F32(0.5), F32(0))
        i0 = np.floor(s).astype(np.int64)
        return i0, np.minimum(i0 + 1, n - 1), (s - i0.astype(np.float32)).astype(np.float32)
    h, w = plane.shape
    x0, x1, fx = taps(w)
    y0, y1, fy = taps(h)
    tmp = (F32(1) - fx)[None, :] * plane[:, x0] + fx[None, :] * plane[:, x1]
    return (F32(1) - fy)[:, None] * tmp[y0] + fy[:, None] * tmp[y1]


def stable_argsort(v):
    return [int(i) for i in np.argsort(np.asarray(v, np.float32), kind="stable")]


class PassOracle:
    """The teeth pass over one clip: push() returns the previous frame's result or None."""

    def __init__(self, bands, cent, c_canon, aperture, s, cfg, head):
        self.bands, self.s, self.cfg, self.head = bands, s, cfg, head
        self.n = len(aperture)
        self.aperture = [float(a) for a in aperture]
        self.c_canon = c_canon
        self.dx = [int(np.rint(cent[d][0] - c_canon[0])) for d in range(self.n)]
        self.dy = [int(np.rint(cent[d][1] - c_canon[1])) for d in range(self.n)]
        self.H, self.W = s["window_h"], s["window_w"]
        self.T = d_table()
        self.index = np.stack([half(avg_pool(half(planar(self.window(d, 0, 0))), 4)) for d in range(self.n)])
        self.prev_w = None
        self.sticky = []
        self.prev_idx = -2
        self.pending = None
        self.retrievals = []  # per retrieved frame: dict(sy, sx, coarse, exact, selection)
        self.emits = []       # per emitted frame: dict(index, skipped, reason, donors, usage, sticky)

    def src(self, d, sy, sx):
        s, pad, sm = self.s, self.s["pad"], self.s["shift_margin"]
        off_r = min(max(pad + self.dy[d] - sy, 0), 2 * pad)
        off_c = min(max(pad + self.dx[d] - sx, 0), 2 * pad)
        rows = off_r + np.arange(self.H) - (pad + s["band_r0"] - sm)
        cols = off_c + np.arange(self.W) - (pad + s["band_c0"] - sm)
        sh, sw = self.bands.shape[1:3]
        return rows, cols, (rows >= 0) & (rows < sh), (cols >= 0) & (cols < sw)

    def window(self, d, sy, sx):
        rows, cols, vr, vc = self.src(d, sy, sx)
        out = np.zeros((self.H, self.W, 3), np.uint8)
        out[np.ix_(vr, vc)] = self.bands[d][np.ix_(rows[vr], cols[vc])]
        return out

    def shift(self, mask, override):
        pad = self.s["pad"]
        if override is not None:
            dy, dx = override
            return ((dy, dx), "") if abs(dy) <= pad and abs(dx) <= pad else (None, "shift-out-of-range")
        ys, xs = np.nonzero(mask >= 128)
        if ys.size == 0:
            return None, "empty-pi"
        sy = int(np.rint(ys.mean() - self.c_canon[1]))
        sx = int(np.rint(xs.mean() - self.c_canon[0]))
        return ((sy, sx), "") if abs(sy) <= pad and abs(sx) <= pad else (None, "shift-out-of-range")

    def retrieve(self, frame, mask, sy, sx):
        s, cfg, H, W = self.s, self.cfg, self.H, self.W
        ch, cw = mask.shape
        oy, ox = s["window_y0"] + sy, s["window_x0"] + sx
        fb = np.zeros((H, W, 3), np.uint8)
        m = np.zeros((H, W), np.uint8)
        ys, xs = oy + np.arange(H), ox + np.arange(W)
        vr, vc = (ys >= 0) & (ys < ch), (xs >= 0) & (xs < cw)
        fb[np.ix_(vr, vc)] = frame[np.ix_(ys[vr], xs[vc])]
        m[np.ix_(vr, vc)] = mask[np.ix_(ys[vr], xs[vc])]
        R, G, B = (fb[..., i].astype(np.float64) for i in range(3))
        on = m.astype(np.float64) / 255 > 0.5
        w = (on & (0.299 * R + 0.587 * G + 0.114 * B >= 100.0) & (np.abs(G - R) < 25.0)).astype(np.float32)
        if w.sum() < 32:
            w = on.astype(np.float32)
        if self.prev_w is not None:
            w = np.maximum(w, (0.6 * self.prev_w.astype(np.float64)).astype(np.float32))
        self.prev_w = w.copy()
        norm = seqsum(w)
        norm = F32(1) if norm < 1 else norm
        nz = np.nonzero((w != 0).any(axis=1))[0]
        r0, r1 = (int(nz[0]), int(nz[-1]) + 1) if nz.size else (0, H)
        q = half(avg_pool(planar(fb), 4))
        pw = half(avg_pool(w[None], 4))[0]
        psum = max(seqsum(pw), F32(0.0001))
        coarse = []
        for d in range(self.n):
            a = self.index[d].reshape(3, -1)
            b = q.reshape(3, -1)
            dist = half(np.abs(a[0] - b[0])) + half(np.abs(a[1] - b[1]))
            dist = half((dist + half(np.abs(a[2] - b[2]))) / F32(3))
            coarse.append(F32(half(seqsum(half(pw.ravel() * dist)))) / psum)
        order = stable_argsort(coarse)
        mm = min(cfg["kshort"], self.n)
        exact = np.zeros(self.n, np.float32)
        for d in order[:mm]:
            c = self.window(d, 0, 0)[r0:r1].reshape(-1, 3).astype(np.int64)
            f = fb[r0:r1].reshape(-1, 3).astype(np.int64)
            wv = w[r0:r1].ravel()
            t = self.T[f[:, 0], c[:, 0]] + self.T[f[:, 1], c[:, 1]]
            t = half((t + self.T[f[:, 2], c[:, 2]]) / F32(3))
            keep = wv != 0
            exact[d] = seqsum(wv[keep] * t[keep]) / norm
        order2 = stable_argsort(exact[order[:mm]])
        best = order[order2[0]]
        a = self.aperture[best]
        kept = []
        for j in range(min(mm, cfg["cut"])):
            d = order[order2[j]]
            if abs(self.aperture[d] - a) <= cfg["aperture_tol"] * max(a, 1e-6):
                kept.append(d)
            if len(kept) == cfg["K"]:
                break
        kept = kept or [best]
        kept += [kept[-1]] * (cfg["K"] - len(kept))
        self.retrievals.append({"sy": sy, "sx": sx, "coarse": [float(v) for v in coarse],
                                "exact": [float(v) for v in exact], "selection": kept})
        return kept

    def head_forward(self, donors, fwin, M):
        hd = self.head
        fp = avg_pool(fwin, 2)
        logits = []
        for dw in donors:
            dp = avg_pool(dw, 2)
            diff = (np.abs(dp[0] - fp[0]) + np.abs(dp[1] - fp[1]) + np.abs(dp[2] - fp[2])) / F32(3)
            x = np.concatenate([dp, fp, diff[None]])
            x = np.maximum(conv3x3(x, hd["cand.0.weight"], hd["cand.0.bias"]), F32(0))
            x = np.maximum(conv3x3(x, hd["cand.2.weight"], hd["cand.2.bias"]), F32(0))
            logits.append(up2(conv3x3(x, hd["cand.4.weight"], hd["cand.4.bias"])[0]))
        lg = np.stack(logits)
        mx = np.maximum(np.max(lg, axis=0), F32(-1e30))
        e = np.exp((lg - mx).astype(np.float64)).astype(np.float32)
        tot = np.zeros_like(e[0])
        for j in range(len(e)):
            tot = tot + e[j]
        wts = e / tot
        acc = np.zeros_like(fwin)
        for j in range(len(donors)):
            acc = acc + wts[j][None] * donors[j]
        return wts, np.where(M[None], acc, fwin)

    def emit(self, p, nxt_sel):
        cfg, s, H, W = self.cfg, self.s, self.H, self.W
        if not p["ok"]:
            self.emits.append({"index": p["index"], "skipped": True, "reason": p["reason"]})
            return {"skipped": True, "reason": p["reason"], "pixels": None}
        cur = p["selection"][:cfg["K"]]
        nxt = nxt_sel[:cfg["lookahead"]] if nxt_sel is not None else []
        L = [d for d in cur if d not in nxt]
        if not self.sticky or self.prev_idx != p["index"] - 1:
            S = nxt + L
        else:
            S = self.sticky + [d for d in nxt if d not in self.sticky] + [d for d in L if d not in self.sticky]
        S = S[:cfg["K"]]
        sy, sx = p["sy"], p["sx"]
        donors = [planar(self.window(d, sy, sx)) for d in S]
        y0, x0 = s["window_y0"], s["window_x0"]
        fwin = planar(p["frame"][y0:y0 + H, x0:x0 + W])
        alpha = p["mask"][y0:y0 + H, x0:x0 + W]
        M = np.zeros((H, W), bool)
        M[s["band_r0"]:s["band_r1"], s["band_c0"]:s["band_c1"]] = True
        above = np.zeros((H, W), bool)
        above[:s["band_r0"], s["band_c0"]:s["band_c1"]] = True
        above &= alpha != 0
        for d in S:
            _, _, vr, vc = self.src(d, sy, sx)
            above &= vr[:, None] & vc[None, :]
        M |= above
        wts, blend = self.head_forward(donors, fwin, M)
        a = alpha.astype(np.float32) / F32(255)
        v = (F32(1) - a)[None] * fwin + a[None] * blend
        px = np.where(v < 0, 0, np.minimum(np.rint(np.minimum(v, F32(1)) * F32(255)), 255)).astype(np.uint8)
        usage = [float(seqsum(wts[j])) for j in range(len(S))]
        by = sorted(range(len(S)), key=lambda j: -usage[j])
        self.sticky = [S[j] for j in by[:min(cfg["hysteresis"], len(S))]]
        self.prev_idx = p["index"]
        self.emits.append({"index": p["index"], "skipped": False, "donors": S, "usage": usage,
                           "sticky": list(self.sticky)})
        return {"skipped": False, "reason": "", "pixels": px.transpose(1, 2, 0).copy()}

    def push(self, index, frame, mask, override=None):
        sh, reason = self.shift(mask, override)
        p = {"index": index, "frame": frame, "mask": mask, "ok": sh is not None, "reason": reason,
             "sy": sh[0] if sh else 0, "sx": sh[1] if sh else 0, "selection": None}
        if p["ok"]:
            p["selection"] = self.retrieve(frame, mask, p["sy"], p["sx"])
        out = None
        if self.pending is not None:
            out = self.emit(self.pending, p["selection"] if p["ok"] else None)
        self.pending = p
        return out

    def flush(self):
        if self.pending is None:
            return None
        out = self.emit(self.pending, None)
        self.pending = None
        return out


# A clip over the tiny bank: (donor shown, mouth shift, mask kind, stated shift or None).
# Mask kinds: "pi" an ellipse around the shifted canonical centre, "empty" no mask at all.
PASS_CLIP = [(2, (0, 0), "pi", None), (2, (1, -1), "pi", None), (4, (0, 1), "pi", None),
             (4, (0, 1), "empty", None), (5, (-2, 0), "pi", None), (5, (0, 0), "pi", (5, 0)),
             (1, (4, -4), "pi", (4, -4)), (1, (0, 0), "pi", None), (1, (0, 1), "pi", None),
             (3, (1, 0), "pi", None)]

# The member's config, and one that gives every donor an exact score, demands one aperture
# (so one donor fills all four slots) and carries two donors over.
PASS_CONFIGS = {"member": SERVE_CONFIG["retrieval"] | SERVE_CONFIG["temporal"],
                "tight": {"kshort": 10, "aperture_tol": 0.0, "cut": 10, "K": 4, "hysteresis": 2, "lookahead": 2}}


def pass_clip(bands, s, cent, c_canon, seed=5):
    """Canvas frames with donor teeth at the shifted mouth, their masks, and the stated shifts."""
    rng = np.random.default_rng(seed)
    cv = s["canvas_w"]
    frames, masks, shifts = [], [], []
    yy, xx = np.mgrid[0:cv, 0:cv]
    sm = s["shift_margin"]
    for d, (sy, sx), kind, stated in PASS_CLIP:
        f = np.empty((cv, cv, 3), np.int64)
        f[:] = (196, 148, 128)
        f += rng.integers(-12, 13, (cv, cv, 3))
        # The donor's stored band where its canonical window puts it, moved by the mouth shift.
        ddy = int(np.rint(cent[d][1] - c_canon[1]))
        ddx = int(np.rint(cent[d][0] - c_canon[0]))
        r0 = s["window_y0"] + s["band_r0"] - sm - ddy + sy
        c0 = s["window_x0"] + s["band_c0"] - sm - ddx + sx
        bh, bw = bands.shape[1:3]
        f[r0:r0 + bh, c0:c0 + bw] = bands[d].astype(np.int64) + rng.integers(-6, 7, (bh, bw, 3))
        frames.append(np.clip(f, 0, 255).astype(np.uint8))
        m = np.zeros((cv, cv), np.uint8)
        if kind == "pi":
            cy, cx = c_canon[1] + sy, c_canon[0] + sx
            r = ((xx - cx) / 11.0) ** 2 + ((yy - cy) / 5.5) ** 2
            m = np.clip(np.rint((1.6 - r) * 255), 0, 255).astype(np.uint8)
        masks.append(m)
        shifts.append(stated if stated is not None else (-10000, 0))
    return np.stack(frames), np.stack(masks), np.array(shifts, np.int32)


def write_pass_oracle(out, bands, s, cent, c_canon, aperture, tensors):
    """tiny_tessera_pass/: the clip (frames.rgb, masks.u8, shifts.i32) and per config the pass's
    composed windows (<run>.windows.rgb, zero where skipped) and its stages (<run>.json: config,
    frame indices, index halves, shifts, coarse and exact scores, selections, blended sets, usage,
    sticky lists), for the runs "member", "tight" and "member_gap"."""
    d = os.path.join(out, "tiny_tessera_pass")
    os.makedirs(d, exist_ok=True)
    frames, masks, shifts = pass_clip(bands, s, cent, c_canon)
    frames.tofile(os.path.join(d, "frames.rgb"))
    masks.tofile(os.path.join(d, "masks.u8"))
    shifts.tofile(os.path.join(d, "shifts.i32"))
    head = dict(tensors)
    n = len(frames)
    # "member_gap" numbers the frames 0, 2, 3, ...: the gap restarts the donor set of frame 1.
    runs = {"member": (PASS_CONFIGS["member"], list(range(n))), "tight": (PASS_CONFIGS["tight"], list(range(n))),
            "member_gap": (PASS_CONFIGS["member"], [0] + list(range(2, n + 1)))}
    for name, (cfg, indices) in runs.items():
        o = PassOracle(bands, cent, c_canon, aperture, s, cfg, head)
        results = []
        for i in range(n):
            st = None if shifts[i][0] == -10000 else (int(shifts[i][0]), int(shifts[i][1]))
            r = o.push(indices[i], frames[i], masks[i], st)
            if r is not None:
                results.append(r)
        results.append(o.flush())
        win = np.zeros((len(results), s["window_h"], s["window_w"], 3), np.uint8)
        for i, r in enumerate(results):
            if not r["skipped"]:
                win[i] = r["pixels"]
        win.tofile(os.path.join(d, f"{name}.windows.rgb"))
        with open(os.path.join(d, f"{name}.json"), "w") as f:
            json.dump({"config": cfg, "indices": indices, "index_f16": [int(v) for v in o.index.astype(np.float16).view(np.uint16).ravel()],
                       "retrievals": o.retrievals, "emits": o.emits,
                       "skipped": [int(r["skipped"]) for r in results],
                       "reasons": [r["reason"] for r in results]}, f)


def forge_session_bundle(out, crop=160):
    from dataclasses import replace
    from forgelib.bundle import Assets, write_bundle
    from forgelib.catalogue import tiny_options
    dst = os.path.join(out, f"tessera{crop}")
    if os.path.exists(dst):
        shutil.rmtree(dst)
    o = replace(tiny_options(), crop=crop, W=2 * crop, H=int(1.2 * crop), agent=f"forge-tessera-{crop}",
                driver="mp4")
    write_bundle(dst, o, Assets(o))
    a2x.add_members(dst)
    add_members(dst, crop)


def forge(out):
    src = os.path.join(out, "tiny")
    dst = os.path.join(out, "tiny_tessera")
    with open(os.path.join(src, "manifest.json")) as f:
        crop = json.load(f)["crop"]
    if os.path.exists(dst):
        shutil.rmtree(dst)
    shutil.copytree(src, dst)
    bands, tensors = add_members(dst, crop)
    with open(os.path.join(dst, "tessera_bank.v1.json")) as f:
        side = json.load(f)
    write_pass_oracle(out, bands, side["geometry"], side["cent"], side["c_canon"], side["aperture"], tensors)
    forge_session_bundle(out)
    with open(os.path.join(out, "tiny_tessera_bands.rgb"), "wb") as f:
        f.write(bands.tobytes())
    with open(os.path.join(out, "tiny_tessera_head.f32"), "wb") as f:
        for _, a in tensors:
            f.write(a.astype("<f4").tobytes())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    forge(sys.argv[1])
