"""One bundle directory from a set of options: manifest, identity members, drive tables, driver
video, warp prior, paste mask and director graphs."""
import json
import os
import shutil
import tempfile
from dataclasses import dataclass, field, replace

import numpy as np

from . import director, face, names, video


@dataclass
class BundleOptions:
    W: int = 160
    H: int = 96
    crop: int = 64
    NT: int = 6
    frames: int = 10
    seed: int = 1
    scale: float = 1.0               # crop-to-canvas scale of the paste transforms
    mouth_amp: float = 0.03          # how far the idle loop parts the lips
    fps: int = 25
    agent: str = "forge-tiny"
    names: str = "old"               # "old" or "canonical" member names
    alt_keys: bool = False           # frame_count, crop_size, paste_source_width/height
    stamp: bool = True               # write the paste-space stamp at all
    msrc: tuple = None               # canvas M is authored on; None = (W, H)
    prior: str = "f16"               # "f16", "hevc", "both" or "none"
    p_hevc: str = "P_hevc.mov"       # the manifest's "P_hevc" value (the member's old name)
    p_hevc_key: bool = True          # write "P_hevc" when a prior video is written
    fs_red: bool = False             # write fs_red.f16 (and the feat-synth models below)
    driver: str = "both"             # "jpg", "mp4" or "both"
    lip_template: bool = False
    unified: bool = True             # the nested "unified" block (compose geometry)
    extra: dict = field(default_factory=dict)   # more top-level manifest entries
    unsharp: tuple = (0.6, 1.5, 7)   # amount, sigma, ksize
    models: tuple = (("render", 1), ("b4", 4))  # director keys and batches
    featsynth_models: tuple = (("fs", 1),)      # written only with fs_red
    graph: director.DirectorOptions = None     # director graph options (crop and batch are set per model)
    h264_gop: int = None             # None: one keyframe for the clip


class Assets:
    """The identity of a set of options plus its encoded videos and graphs, made once and shared
    by every bundle written from the same geometry."""

    def __init__(self, o):
        self.o = o
        self.idn = face.make_identity(o.W, o.H, o.crop, o.NT, o.frames, o.seed, o.scale, o.mouth_amp)
        self._cache = {}

    def _encoded(self, key, writer, frames, **kw):
        if key not in self._cache:
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "v")
                writer(path, frames, **kw)
                with open(path, "rb") as f:
                    self._cache[key] = f.read()
        return self._cache[key]

    def h264(self, gop=None):
        return self._encoded(("h264", gop), video.write_h264, self.idn.frames_rgb, fps=self.o.fps, gop=gop)

    def hevc(self):
        return self._encoded("hevc", video.write_hevc444, list(self.idn.prior_rgb), fps=self.o.fps)

    def jpegs(self):
        if "jpg" not in self._cache:
            with tempfile.TemporaryDirectory() as tmp:
                video.write_jpeg_dir(tmp, self.idn.frames_rgb)
                self._cache["jpg"] = {fn: open(os.path.join(tmp, fn), "rb").read()
                                      for fn in sorted(os.listdir(tmp))}
        return self._cache["jpg"]

    def model(self, kind, batch, opts):
        key = ("model", kind, batch, repr(opts))
        if key not in self._cache:
            if kind == "featsynth":
                g = director.build_featsynth(self.o.crop, batch)
            else:
                g = director.build_director(replace(opts or director.DirectorOptions(),
                                                    crop=self.o.crop, batch=batch))
            self._cache[key] = g.model().SerializeToString()
        return self._cache[key]


def lip_template(crop, nv=20):
    """A lip polygon: corners at u = +-1.05, upper edge 2.0 and lower edge 1.8 lip-row spans out."""
    th = 2 * np.pi * np.arange(nv) / nv
    u = 1.05 * np.cos(th)
    v = np.sin(th) * np.where(np.sin(th) > 0, 1.8, 2.0)
    return {"format": "lip-template-v1", "edge": "outward", "canvas": crop,
            "feather_px": max(2.0, crop / 40.0),
            "u_canon": [[round(float(a), 6), round(float(b), 6)] for a, b in zip(u, v)],
            "lip_idx": list(face.LIP_ROWS)}


def unified_block(crop):
    return {"pi": {"mode": "prop", "corner_recovery": False, "prop_gate_scale": 0.8,
                   "lip_idx": list(face.LIP_ROWS), "lip_geom_params": [0.10, 0.08, 0.074]},
            "crop": {"canvas": crop}}


def manifest(o):
    m = {"format": "le-bundle-v0", "agent": o.agent}
    m["frame_count" if o.alt_keys else "NT"] = o.NT
    m["H"], m["W"] = o.H, o.W
    m["crop_size" if o.alt_keys else "crop"] = o.crop
    m["amount"], m["sigma"], m["ksize"] = o.unsharp
    m["frames"] = o.frames
    if o.stamp:
        sw, sh = o.msrc or (o.W, o.H)
        m["paste_source_width" if o.alt_keys else "M_src_w"] = sw
        m["paste_source_height" if o.alt_keys else "M_src_h"] = sh
    if o.prior in ("hevc", "both") and o.p_hevc_key:
        m["P_hevc"] = o.p_hevc
    if o.unified:
        m["unified"] = unified_block(o.crop)
    m.update(o.extra)
    return m


def _stored_M(o, M):
    """M as authored on the stamp's canvas (the loader scales it back to W x H)."""
    sw, sh = o.msrc or (o.W, o.H)
    out = M.astype(np.float64).copy()
    out[:, 0:3] *= sw / o.W
    out[:, 3:6] *= sh / o.H
    return out.astype("<f4")


def write_bundle(out, o, assets=None):
    """Writes bundle directory `out` (replaced when present); returns the manifest written."""
    assets = assets or Assets(o)
    idn = assets.idn
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)

    def member(name):
        return names.canonical(name) if o.names == "canonical" else name

    def put(name, data):
        path = os.path.join(out, member(name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else np.ascontiguousarray(data).tobytes())

    m = manifest(o)
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(m, f, indent=1)
        f.write("\n")
    put("pooled64.f16", idn.pooled.astype("<f2"))
    if o.prior in ("f16", "both"):
        put("P.f16", idn.prior_f16().astype("<f2"))
    if o.prior in ("hevc", "both"):
        put(o.p_hevc, assets.hevc())
    if o.fs_red:
        put("fs_red.f16", idn.fs_red.astype("<f2"))
    put("M.f32", _stored_M(o, idn.M))
    put("mask_512.u8", idn.mask)
    put("xs_target.bin", idn.xs_target.astype("<f4"))
    put("drive/xs.f32", idn.xs.astype("<f4"))
    put("drive/xd.f32", idn.xd.astype("<f4"))
    put("drive/si.i32", idn.si.astype("<i4"))
    if o.driver in ("mp4", "both"):
        put("target_frames.mp4", assets.h264(o.h264_gop))
    if o.driver in ("jpg", "both"):
        for fn, data in assets.jpegs().items():
            put("target_frames/" + fn, data)
    if o.lip_template:
        put("lip_template.v1.json", (json.dumps(lip_template(o.crop), indent=1) + "\n").encode())
    for key, batch in o.models:
        put("model_" + key + ".onnx", assets.model("director", batch, o.graph))
    if o.fs_red:
        for key, batch in o.featsynth_models:
            put("model_" + key + ".onnx", assets.model("featsynth", batch, None))
    return m
