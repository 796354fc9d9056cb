#!/usr/bin/env python3
"""Synthetic avatar bundles for tests and the demo.

  forge.py fixtures OUT          the test fixture set (tiny, tiny_canonical, tiny.imx, graphs/)
  forge.py demo OUT              the demo bundle (crop 512, 1280x720 driver), with the a2x members
  forge.py bundle OUT [flags]    one bundle with chosen options (see --help)
  forge.py imx DIR OUT.imx [..]  pack a directory into an IMX v2 container

Run with /usr/bin/python3 (numpy and onnx from Debian); video goes through the ffmpeg CLI.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import a2x  # noqa: E402
import motion  # noqa: E402
import fca  # noqa: E402
import tessera  # noqa: E402
from forgelib import catalogue, director, imx  # noqa: E402
from forgelib.bundle import BundleOptions, write_bundle  # noqa: E402


def _bundle_args(p):
    d = BundleOptions()
    p.add_argument("out")
    p.add_argument("--geometry", default=None, metavar="WxH:CROP", help="canvas and crop, e.g. 160x96:64")
    p.add_argument("--nt", type=int, default=d.NT)
    p.add_argument("--frames", type=int, default=d.frames)
    p.add_argument("--seed", type=int, default=d.seed)
    p.add_argument("--agent", default=d.agent)
    p.add_argument("--canonical", action="store_true", help="canonical member names")
    p.add_argument("--alt-keys", action="store_true", help="frame_count, crop_size, paste_source_width/height")
    p.add_argument("--no-stamp", action="store_true", help="no paste-space stamp")
    p.add_argument("--msrc", default=None, metavar="WxH", help="canvas the paste transforms are authored on")
    p.add_argument("--prior", choices=("f16", "hevc", "both", "none"), default=d.prior)
    p.add_argument("--no-p-hevc-key", action="store_true", help="write the prior video but not the P_hevc key")
    p.add_argument("--fs-red", action="store_true", help="add fs_red.f16 and the feat-synth model_fs.onnx")
    p.add_argument("--driver", choices=("jpg", "mp4", "both"), default=d.driver)
    p.add_argument("--lip-template", action="store_true")
    p.add_argument("--no-unified", action="store_true", help="leave out the nested unified block")
    p.add_argument("--extra", action="append", default=[], metavar="JSON",
                   help="a JSON object merged into the manifest's top level (repeatable)")
    p.add_argument("--plain-director", action="store_true",
                   help="director without the source cone, cubic head and student blend")


def _bundle_options(a):
    import json
    o = BundleOptions(NT=a.nt, frames=a.frames, seed=a.seed, agent=a.agent,
                      names="canonical" if a.canonical else "old", alt_keys=a.alt_keys,
                      stamp=not a.no_stamp, prior=a.prior, p_hevc_key=not a.no_p_hevc_key,
                      fs_red=a.fs_red, driver=a.driver, lip_template=a.lip_template,
                      unified=not a.no_unified)
    if a.geometry:
        wh, crop = a.geometry.split(":")
        o.W, o.H = (int(v) for v in wh.split("x"))
        o.crop = int(crop)
    if a.msrc:
        o.msrc = tuple(int(v) for v in a.msrc.split("x"))
    for e in a.extra:
        o.extra.update(json.loads(e))
    if a.plain_director:
        o.graph = director.DirectorOptions(cone=False, head=False, blend=False)
    return o


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("fixtures").add_argument("out")
    sub.add_parser("demo").add_argument("out")
    _bundle_args(sub.add_parser("bundle"))
    pi = sub.add_parser("imx")
    pi.add_argument("dir")
    pi.add_argument("out")
    pi.add_argument("--version", type=int, default=imx.VERSION)
    pi.add_argument("--synthetic-manifest", action="store_true")
    a = p.parse_args(argv)
    if a.cmd == "fixtures":
        catalogue.fixtures(a.out)
        a2x.forge(a.out)
        motion.forge(a.out)
        fca.forge(a.out)
        tessera.forge(a.out)
    elif a.cmd == "demo":
        catalogue.demo(a.out)
        a2x.add_members(a.out)
        a2x.add_feature_models(a.out)
    elif a.cmd == "bundle":
        write_bundle(a.out, _bundle_options(a))
    elif a.cmd == "imx":
        imx.pack_dir(a.dir, a.out, version=a.version, synthetic_manifest=a.synthetic_manifest)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
