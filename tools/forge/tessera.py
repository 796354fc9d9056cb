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

add_members(bundle_dir, crop) puts the members into any bundle with a square crop of 64 or more.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import zipfile

import numpy as np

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
    """A 32 x 16 window around the forged face's mouth (y = 0.40 of the normalised crop), a band of
    8 rows x 16 columns inside it and 2 pixels of margin: stored bands of 20 x 12."""
    my = int(round((0.40 + 1) * crop / 2))
    vals = (crop, crop, crop // 2 - 16, my - 8, 32, 16, 4, 4, 12, 8, 24, 2)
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


def forge(out):
    src = os.path.join(out, "tiny")
    dst = os.path.join(out, "tiny_tessera")
    with open(os.path.join(src, "manifest.json")) as f:
        crop = json.load(f)["crop"]
    if os.path.exists(dst):
        shutil.rmtree(dst)
    shutil.copytree(src, dst)
    bands, tensors = add_members(dst, crop)
    with open(os.path.join(out, "tiny_tessera_bands.rgb"), "wb") as f:
        f.write(bands.tobytes())
    with open(os.path.join(out, "tiny_tessera_head.f32"), "wb") as f:
        for _, a in tensors:
            f.write(a.astype("<f4").tobytes())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    forge(sys.argv[1])
