"""Shared fixtures: the forged bundles (from $LE_FORGE_DIR, default <repo>/build/forge)."""
import os
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "python"))

FORGE = os.environ.get("LE_FORGE_DIR") or os.path.join(REPO, "build", "forge")
# The feature models are shared by every engine of a process: one choice for the whole run.
os.environ.setdefault("W2V_ONNX", os.path.join(FORGE, "w2v", "window", "w2v.onnx"))


def forged(*parts):
    path = os.path.join(FORGE, *parts)
    if not os.path.exists(path):
        pytest.fail(f"{path} missing: run the forge_fixtures test (or tools/forge/forge.py fixtures {FORGE})")
    return path


def speech(seconds, rate=16000):
    """A voiced buzz whose loudness rises and falls three times a second, int16."""
    t = np.arange(int(seconds * rate)) / rate
    env = 0.5 - 0.5 * np.cos(2 * np.pi * 3.0 * t)
    return (12000.0 * env * np.sin(2 * np.pi * 180.0 * t)).astype(np.int16)


@pytest.fixture(scope="session")
def lible():
    import lible as mod
    return mod


@pytest.fixture
def ctx(lible):
    with lible.Context(forged("tiny"), threads=1) as c:
        yield c


def mouth_box(bundle, driver_index, pad=2):
    """(x0, y0, x1, y1) on the canvas around the lips of a driver frame: the lip
    keypoints (rows 17-20) of xs_target.bin mapped through the paste transform M."""
    kp = np.fromfile(os.path.join(bundle, "xs_target.bin"), np.float32).reshape(-1, 21, 3)[driver_index]
    m = np.fromfile(os.path.join(bundle, "M.f32"), np.float32).reshape(-1, 2, 3)[driver_index]
    crop = 64
    with open(os.path.join(bundle, "manifest.json")) as f:
        import json
        crop = json.load(f).get("crop", crop)
    px = (kp[17:21, :2] + 1.0) * crop / 2.0
    canvas = px @ m[:, :2].T + m[:, 2]
    x0, y0 = np.floor(canvas.min(0)).astype(int) - pad
    x1, y1 = np.ceil(canvas.max(0)).astype(int) + pad
    return int(x0), int(y0), int(x1), int(y1)


def mouth_darkness(rgb, box):
    """How much darker than white the mouth box is (mean of 255 - luma)."""
    x0, y0, x1, y1 = box
    patch = rgb[max(y0, 0):y1, max(x0, 0):x1, :3].astype(np.float32)
    return float(255.0 - patch.mean())
