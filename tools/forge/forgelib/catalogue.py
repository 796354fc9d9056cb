"""The fixture set (`fixtures`) and the demo bundle (`demo`)."""
import json
import os
import shutil
from dataclasses import replace

from . import imx, onnxkit, patterns
from .bundle import Assets, BundleOptions, write_bundle


def tiny_options():
    return BundleOptions(agent="forge-tiny", prior="f16", fs_red=True, lip_template=True, driver="both")


def tiny_canonical_options():
    return replace(tiny_options(), agent="forge-tiny-canonical", names="canonical", prior="hevc",
                   fs_red=False, lip_template=False, driver="mp4", alt_keys=True)


def demo_options():
    return BundleOptions(W=1280, H=720, crop=512, NT=75, frames=150, seed=7, scale=0.9, mouth_amp=0.06,
                         agent="forge-demo", prior="hevc", fs_red=False, lip_template=True,
                         driver="mp4", unsharp=(0.8, 2.0, 13), models=(("render", 1), ("b4", 4)),
                         h264_gop=25)


def write_graphs(out):
    """Every pattern graph plus index.json: {file: {"for", "expect", "checker", "ort"}}."""
    os.makedirs(out, exist_ok=True)
    index = {}
    for p in patterns.PATTERNS:
        onnxkit.save(p.build().model(check=p.checker), os.path.join(out, p.stem + ".onnx"))
        index[p.stem + ".onnx"] = {"for": p.what, "expect": p.expect, "checker": p.checker, "ort": p.ort}
    with open(os.path.join(out, "index.json"), "w") as f:
        json.dump(index, f, indent=1, sort_keys=True)
        f.write("\n")


def fixtures(out):
    os.makedirs(out, exist_ok=True)
    tiny = tiny_options()
    assets = Assets(tiny)
    write_bundle(os.path.join(out, "tiny"), tiny, assets)
    write_bundle(os.path.join(out, "tiny_canonical"), tiny_canonical_options(), assets)
    imx.pack_dir(os.path.join(out, "tiny"), os.path.join(out, "tiny.imx"))
    graphs = os.path.join(out, "graphs")
    if os.path.exists(graphs):
        shutil.rmtree(graphs)
    write_graphs(graphs)


def demo(out):
    write_bundle(out, demo_options())
