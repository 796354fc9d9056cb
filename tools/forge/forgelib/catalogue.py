"""The fixture set (`fixtures`) and the demo bundle (`demo`)."""
import json
import os
import shutil
from dataclasses import replace

from . import imx, onnxkit, patterns
from .bundle import Assets, BundleOptions, write_bundle
from .director import DirectorOptions


def tiny_options():
    return BundleOptions(agent="forge-tiny", prior="f16", fs_red=True, lip_template=True, driver="both")


def tiny_canonical_options():
    return replace(tiny_options(), agent="forge-tiny-canonical", names="canonical", prior="hevc",
                   fs_red=False, lip_template=False, driver="mp4", alt_keys=True)


def demo_options():
    return BundleOptions(W=1280, H=720, crop=512, NT=75, frames=150, seed=7, scale=0.9, mouth_amp=0.06,
                         agent="forge-demo", prior="hevc", fs_red=False, lip_template=True,
                         driver="mp4", unsharp=(0.8, 2.0, 13),
                         models=(("render", 1), ("b4", 4), ("b24_fp32", 24)), graph=DirectorOptions(light=True),
                         h264_gop=25)


def write_graphs(out):
    """Every pattern graph plus index.json: {file: {"for", "expect", "checker", "ort", "needs_domain"}}."""
    os.makedirs(out, exist_ok=True)
    index = {}
    for p in patterns.PATTERNS:
        onnxkit.save(p.build().model(check=p.checker), os.path.join(out, p.stem + ".onnx"))
        index[p.stem + ".onnx"] = {"for": p.what, "expect": p.expect, "checker": p.checker, "ort": p.ort,
                                   "needs_domain": p.needs_domain}
    with open(os.path.join(out, "index.json"), "w") as f:
        json.dump(index, f, indent=1, sort_keys=True)
        f.write("\n")


IMX_MEMBERS = [("a.bin", b"A" * 16), ("dir/b.bin", b"B" * 32), ("c.bin", b"C" * 8)]


def _toc_end(members, upto):
    """Byte offset where table entry `upto` begins."""
    return 8 + sum(2 + len(n) + 16 for n, _ in members[:upto])


def write_imx_cases(out, tiny_dir):
    """Broken and special containers; index.json: {file: {"for", "error"}} where error is the text
    after the container path (empty for containers that unwrap)."""
    os.makedirs(out, exist_ok=True)
    m = IMX_MEMBERS
    e1 = _toc_end(m, 1)
    cases = {
        "good.imx": (dict(members=m), "", "three members, one in a subdirectory"),
        "version1.imx": (dict(members=m, version=1), ": unsupported IMX container version 1", "version 1"),
        "bad_magic.imx": (dict(members=m, magic=b"IMY\x00"), ": not an IMX\\0 container", "wrong magic"),
        "short_header.imx": (dict(members=m, truncate_to=6), ": not an IMX\\0 container", "6 bytes"),
        "truncated_toc.imx": (dict(members=m, truncate_to=e1 + 1), ": truncated TOC at member 1",
                              "ends inside the name length of entry 1"),
        "truncated_name.imx": (dict(members=m, truncate_to=e1 + 2 + 3), ": truncated member name at 1",
                               "ends inside the name of entry 1"),
        "truncated_offsets.imx": (dict(members=m, truncate_to=e1 + 2 + len(m[1][0]) + 4),
                                  ": truncated TOC offsets at member dir/b.bin", "ends inside entry 1's offset"),
        "truncated_payload.imx": (dict(members=m, size_overrun={"c.bin": 5}),
                                  ": truncated payload for member c.bin",
                                  "c.bin claims 5 bytes more than the file holds"),
    }
    for i, name in enumerate(imx.UNSAFE_NAMES):
        members = [m[0], (name, b"x"), m[2]]
        shown = name.decode("latin-1")
        cases[f"unsafe_{i}.imx"] = (dict(members=members), f": refusing unsafe member name '{shown}'",
                                    f"entry 1 is named {name!r}; a.bin is written before it, c.bin never")
    small = [(n, d) for n, d in imx.members_of_dir(tiny_dir) if len(d) < 65536]
    cases["synthetic_manifest.imx"] = (dict(members=small, synthetic_manifest=True), "",
                                       "the small members of tiny/ with manifest.json replaced by the synthetic "
                                       "marker: unwraps without manifest.json, so loading fails with 'cannot open '")
    index = {}
    for fn, (kw, err, what) in cases.items():
        members = kw.pop("members")
        imx.write_imx(os.path.join(out, fn), members, **kw)
        index[fn] = {"for": what, "error": err}
    with open(os.path.join(out, "index.json"), "w") as f:
        json.dump(index, f, indent=1, sort_keys=True)
        f.write("\n")


def fixtures(out):
    os.makedirs(out, exist_ok=True)
    tiny = tiny_options()
    assets = Assets(tiny)
    write_bundle(os.path.join(out, "tiny"), tiny, assets)
    write_bundle(os.path.join(out, "tiny_canonical"), tiny_canonical_options(), assets)
    # A played prior longer than its cursor keeps decoded, so that frames leave the ring.
    write_bundle(os.path.join(out, "long_played"),
                 replace(tiny_canonical_options(), agent="forge-long-played", NT=24))
    imx.pack_dir(os.path.join(out, "tiny"), os.path.join(out, "tiny.imx"))
    for sub, writer in (("graphs", write_graphs),
                        ("imx", lambda d: write_imx_cases(d, os.path.join(out, "tiny")))):
        path = os.path.join(out, sub)
        if os.path.exists(path):
            shutil.rmtree(path)
        writer(path)


def demo(out):
    write_bundle(out, demo_options())
