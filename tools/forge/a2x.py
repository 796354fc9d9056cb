#!/usr/bin/env python3
"""The a2x audio-to-motion members and the audio feature models they run on.

    python3 tools/forge/a2x.py OUT      (or forge(OUT) from forge.py)

writes

    OUT/a2x/            a motion directory: a2x_meta.json, a2x_pos.f32, a2x_norm.f32, xs_target.bin
                        (OUT/tiny's when it exists, else 6 frames of the forge face),
                        a2x_enc_stream.onnx (context and width outputs), a2x_dec.onnx
    OUT/a2x/oracle/     clip.f32 (16 kHz audio, ~10 s), deltas.f32 and wn.f32: what the whole-clip
                        run must give for it from a zero decoder state, computed here in numpy
    OUT/a2x_narrow/     the same with an encoder that has no width output
    OUT/w2v/legacy/     w2v.onnx alone (the 8 s feature model): engines use the legacy frontend
    OUT/w2v/window/     w2v.onnx with audio_encoder_fp16_window_{trunk,head}.onnx (LT declared)
    OUT/w2v/window32/   w2v.onnx with w2v_trunk32.onnx / w2v_head32.onnx (LT known only after a run)

add_members(bundle_dir) puts the a2x members into an existing bundle, keeping its xs_target.bin;
add_feature_models(dir) writes w2v.onnx and the short-window pair into one directory (the demo
bundle carries both, so it serves as its own motion directory).

What the toy models compute (all deterministic, small, opset 17):

  feature of a frame   q * C[l, d] for layer l, channel d, where q = round(64 * min(rms, 4)) / 64
                       and rms the frame's root mean square of the normalised audio (640 samples in
                       the 8 s model; 80-sample steps interpolated onto the frame in the window pair).
                       Each row of C averages exactly 1, so the mean over d of a feature layer is q.
  encoder              x = round(256 * mean_d(feat) @ Wp) / 256 (the first h/2 channels carry q);
                       two layers of y = (B @ x) / rowsum(B) with B = (attn == 0), rounded again to
                       1/256 between layers. Every sum is exact in float32, so a frame's context
                       does not depend on how the frames were batched, only on the band it sees.
                       width = mean(pos_window row) + mean(context row).
  decoder              h_out = (h + ctx_t) / 2; m = h_out @ D + prev / 4, where D opens the lips:
                       the upper lip (row 17) moves up by a third, the lower lip (row 18) down by
                       two thirds of the energy. Output scale is 0.05 and mean 0, so silence (q = 0)
                       leaves every row where it is.
"""
import json
import os
import sys

import numpy as np
from onnx import TensorProto

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from forgelib import face  # noqa: E402
from forgelib.onnxkit import Graph, save  # noqa: E402

FRAME = 640                 # samples per video frame
LEGACY_SAMPLES = 128000     # 8 s window, 200 frames
LEGACY_FRAMES = 200
WIN_SAMPLES = 32000         # 2 s window of the trunk
TRUNK_STEP = 80             # samples per trunk time step
LT = WIN_SAMPLES // TRUNK_STEP
CHANNELS = 640              # trunk channels
LAYERS_W2V, DIM = 12, 768
FEAT = LAYERS_W2V * DIM     # 9216 values per frame

META = {"h": 16, "window": 1, "left": 2, "layers": 2, "silence_prime": 0}
POS_ROWS = 40               # short on purpose: clips longer than this cycle the table
OUT_SCALE = 0.05
MOUTH_GAIN = 1.0


def feature_table():
    """C [12, 768]: dyadic values whose rows each average exactly 1."""
    pattern = np.array([0.5, 1.5, 0.75, 1.25], np.float32)
    row = np.tile(pattern, DIM // 4)
    return np.stack([np.roll(row, l) for l in range(LAYERS_W2V)]).astype(np.float32)


def channel_gains():
    """Trunk channel gains; channel 0 carries the energy unscaled (the head reads it)."""
    g = 0.5 + (np.arange(CHANNELS) % 4) / 4.0
    g[0] = 1.0
    return g.astype(np.float32)


def _quantised_energy(g, e):
    """round(64 * min(e, 4)) / 64."""
    e = g.op("Min", [e, g.const(4.0)])
    return g.scale(g.op("Round", [g.scale(e, 64.0)]), 1.0 / 64)


def _rms(g, x, rows, cols):
    frames = g.op("Reshape", [x, g.i64([rows, cols])])
    power = g.op("ReduceMean", [g.mul(frames, frames)], axes=[1], keepdims=1)
    return g.op("Sqrt", [power])


def legacy_model():
    g = Graph("w2v_legacy")
    x = g.input("input_values", [1, LEGACY_SAMPLES])
    q = _quantised_energy(g, _rms(g, x, LEGACY_FRAMES, FRAME))                  # [200, 1]
    q = g.op("Reshape", [q, g.i64([1, LEGACY_FRAMES, 1])])
    table = g.const(feature_table().reshape(LAYERS_W2V, 1, DIM))
    g.op("Mul", [q, table], outputs="audio_emb")
    g.output("audio_emb", [LAYERS_W2V, LEGACY_FRAMES, DIM])
    return g.model()


def trunk_model(declare_lt=True):
    g = Graph("w2v_trunk")
    x = g.input("input_values", [1, WIN_SAMPLES] if declare_lt else [1, "samples"])
    frames = g.op("Reshape", [x, g.i64([-1, TRUNK_STEP])])
    power = g.op("ReduceMean", [g.mul(frames, frames)], axes=[1], keepdims=0)
    e = g.op("Reshape", [g.op("Sqrt", [power]), g.i64([1, 1, -1])])            # [1, 1, LT]
    y = g.mul(e, g.const(channel_gains().reshape(1, CHANNELS, 1)))
    g.op("Cast", [y], outputs="hidden", to=TensorProto.FLOAT16)
    g.output("hidden", [1, CHANNELS, LT if declare_lt else "steps"], TensorProto.FLOAT16)
    return g.model()


def head_model():
    g = Graph("w2v_head")
    x = g.input("rows", [8, CHANNELS])
    q = _quantised_energy(g, g.slice(x, 0, 1, 1))                               # [8, 1]
    g.op("Mul", [q, g.const(feature_table().reshape(1, FEAT))], outputs="emb")
    g.output("emb", [8, FEAT])
    return g.model()


def projection(h):
    """Wp [12, h]: the first h/2 context channels carry the mean feature (q)."""
    w = np.zeros((LAYERS_W2V, h), np.float32)
    w[:, : h // 2] = 1.0 / LAYERS_W2V
    return w


def mouth_matrix(h):
    """D [h, 63]: the energy channels open the lips."""
    d = np.zeros((h, 63), np.float32)
    share = MOUTH_GAIN / (h // 2)
    d[: h // 2, face.UPPER_LIP * 3 + 1] = -share / 3
    d[: h // 2, face.LOWER_LIP * 3 + 1] = share * 2 / 3
    return d


def encoder_model(h, width=True):
    g = Graph("a2x_enc_stream")
    feat = g.input("feat", [1, "L", LAYERS_W2V, DIM])
    pos = g.input("pos_window", [1, "L", h])
    attn = g.input("attn", [1, 1, "L", "L"])

    def q256(v):
        return g.scale(g.op("Round", [g.scale(v, 256.0)]), 1.0 / 256)

    mean = g.op("ReduceMean", [feat], axes=[3], keepdims=0)                     # [1, L, 12]
    x = q256(g.op("MatMul", [mean, g.const(projection(h))]))                    # [1, L, h]
    band = g.op("Cast", [g.op("Equal", [attn, g.const(0.0)])], to=TensorProto.FLOAT)
    band = g.op("Squeeze", [band, g.i64([1])])                                  # [1, L, L]
    count = g.op("ReduceSum", [band, g.i64([2])], keepdims=1)                   # [1, L, 1]
    y1 = q256(g.op("Div", [g.op("MatMul", [band, x]), count]))
    g.op("Div", [g.op("MatMul", [band, y1]), count], outputs="ctx")
    g.output("ctx", [1, "L", h])
    if width:
        pmean = g.op("ReduceMean", [pos], axes=[2], keepdims=0)
        cmean = g.op("ReduceMean", ["ctx"], axes=[2], keepdims=0)
        g.op("Add", [pmean, cmean], outputs="wn")
        g.output("wn", [1, "L"])
    return g.model()


def decoder_model(h):
    g = Graph("a2x_dec")
    ctx = g.input("ctx_t", [1, h])
    prev = g.input("prev", [1, 63])
    hid = g.input("h", [1, 1, h])
    flat = g.op("Reshape", [hid, g.i64([1, h])])
    new = g.scale(g.add(flat, ctx), 0.5)
    g.op("Reshape", [new, g.i64([1, 1, h])], outputs="h_out")
    g.add(g.op("MatMul", [new, g.const(mouth_matrix(h))]), g.scale(prev, 0.25), outputs="m")
    g.output("m", [1, 63])
    g.output("h_out", [1, 1, h])
    return g.model()


def pos_table(h):
    """Row r holds r in every column, so a width value in silence names the row it was given."""
    return np.repeat(np.arange(POS_ROWS, dtype=np.float32)[:, None], h, axis=1)


def norm_table():
    return np.concatenate([np.zeros(63, np.float32), np.full(63, OUT_SCALE, np.float32)])


def default_targets(nt=6):
    """NT x 63 base keypoints of a face that turns a little from frame to frame."""
    rows = [face.keypoints(face.FaceState(dx=0.01 * np.sin(i), dy=0.005 * i)) for i in range(nt)]
    return np.stack(rows).reshape(nt, 63).astype("<f4")


# -- numpy reference of the whole-clip run ------------------------------------

def normalise(x):
    x64 = x.astype(np.float64)
    mean = x64.mean()
    var = ((x64 - mean) ** 2).mean()
    inv = np.float32(1.0) / np.sqrt(np.float32(var + 1e-7))
    return ((x64 - mean) * inv).astype(np.float32)


def legacy_energy(window):
    """q per frame of one normalised 8 s window, and the unrounded 64 * rms."""
    rms = np.sqrt((window.reshape(LEGACY_FRAMES, FRAME) ** 2).mean(axis=1))
    raw = 64.0 * np.minimum(rms, 4.0)
    return np.round(raw) / 64.0, raw


def clip_features(audio):
    """Mean feature q of every frame of a clip, featurised by 8 s windows 100 frames apart."""
    frames = -(-len(audio) // FRAME)
    q = np.zeros(frames + LEGACY_FRAMES)
    raws = []
    done, s = 0, 0
    while done < frames:
        win = np.zeros(LEGACY_SAMPLES, np.float32)
        piece = audio[FRAME * s: FRAME * s + LEGACY_SAMPLES]
        win[: len(piece)] = piece
        wq, raw = legacy_energy(normalise(win))
        first = 0 if s == 0 else 50
        for j in range(first, LEGACY_FRAMES):
            if s + j >= done:
                q[s + j] = wq[j]
                raws.append(raw[j])
        done = s + LEGACY_FRAMES
        s += 100
    return q[:frames], np.array(raws)


def reference(audio, meta=META):
    h, win, left, layers = meta["h"], meta["window"], meta["left"], meta["layers"]
    q = clip_features(audio)[0]
    n = len(q)
    x = np.zeros((n, h))
    x[:, : h // 2] = q[:, None]
    band = np.zeros((n, n))
    for i in range(n):
        band[i, max(i - left, 0): min(i + win, n - 1) + 1] = 1.0
    count = band.sum(axis=1, keepdims=True)
    y = x
    for layer in range(layers):
        y = band @ y / count
        if layer + 1 < layers:
            y = np.round(y * 256) / 256
    pos = pos_table(h)
    rows = [k if k < POS_ROWS else (k - POS_ROWS) % -(-POS_ROWS // 2) + POS_ROWS // 2 for k in range(n)]
    wn = pos[rows].mean(axis=1) + y.mean(axis=1)
    d = mouth_matrix(h).astype(np.float64)
    mean, scale = norm_table()[:63], norm_table()[63:]
    prev, hid = np.zeros(63), np.zeros(h)
    deltas = np.zeros((n, 63))
    for t in range(n):
        hid = 0.5 * (hid + y[t])
        m = hid @ d + 0.25 * prev
        deltas[t] = m * scale + mean
        prev = m
    return deltas.astype("<f4"), wn.astype("<f4")


def speech_clip(seconds=10.0, seed=7):
    """Syllable-like bursts (voiced harmonics under an envelope) with real pauses between them.

    The first seed from `seed` on whose clip no frame's energy lies near a rounding boundary of the
    feature quantiser is used, so the numpy reference and the runtime cannot round a frame apart."""
    for s in range(seed, seed + 200):
        audio = _bursts(seconds, s)
        raw = clip_features(audio)[1]
        if np.all(np.abs(raw - np.floor(raw) - 0.5) > 0.005):
            return audio
    raise RuntimeError("a2x forge: no clip keeps the frame energies off the rounding boundaries")


def _bursts(seconds, seed):
    rng = np.random.default_rng(seed)
    n = int(seconds * 16000)
    t = np.arange(n) / 16000.0
    audio = np.zeros(n, np.float32)
    pos = 8000
    while pos < n - 8000:
        length = int(rng.uniform(0.12, 0.35) * 16000)
        f0 = rng.uniform(110, 220)
        env = np.sin(np.linspace(0, np.pi, length)) ** 2
        tt = t[pos: pos + length]
        voice = sum(np.sin(2 * np.pi * f0 * k * tt) / k for k in (1, 2, 3))
        audio[pos: pos + length] += (rng.uniform(0.2, 0.6) * env * voice).astype(np.float32)
        pos += length + int(rng.uniform(0.05, 0.4) * 16000)
    return audio


# -- writers ------------------------------------------------------------------

def _raw(path, array):
    with open(path, "wb") as f:
        f.write(np.ascontiguousarray(array, dtype="<f4").tobytes())


def add_members(out, width=True, meta=None, targets=None):
    """The a2x members in directory `out`; an existing xs_target.bin (a bundle's) is kept."""
    meta = dict(META if meta is None else meta)
    meta["width"] = bool(width)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "a2x_meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    _raw(os.path.join(out, "a2x_pos.f32"), pos_table(meta["h"]))
    _raw(os.path.join(out, "a2x_norm.f32"), norm_table())
    xs = os.path.join(out, "xs_target.bin")
    if targets is not None or not (os.path.exists(xs) or os.path.exists(os.path.join(out, "target_keypoints.bin"))):
        _raw(xs, default_targets() if targets is None else targets)
    save(encoder_model(meta["h"], width), os.path.join(out, "a2x_enc_stream.onnx"))
    save(decoder_model(meta["h"]), os.path.join(out, "a2x_dec.onnx"))


def add_feature_models(out):
    """The legacy feature model as w2v.onnx with the short-window pair beside it, in `out`: a host
    that points W2V_ONNX there gets the short-window frontend too."""
    os.makedirs(out, exist_ok=True)
    save(legacy_model(), os.path.join(out, "w2v.onnx"))
    save(trunk_model(True), os.path.join(out, "audio_encoder_fp16_window_trunk.onnx"))
    save(head_model(), os.path.join(out, "audio_encoder_fp16_window_head.onnx"))


def write_feature_models(out):
    legacy = legacy_model()
    for sub, pair, declared in (("legacy", None, True),
                                ("window", ("audio_encoder_fp16_window_trunk.onnx",
                                            "audio_encoder_fp16_window_head.onnx"), True),
                                ("window32", ("w2v_trunk32.onnx", "w2v_head32.onnx"), False)):
        d = os.path.join(out, "w2v", sub)
        os.makedirs(d, exist_ok=True)
        save(legacy, os.path.join(d, "w2v.onnx"))
        if pair:
            save(trunk_model(declared), os.path.join(d, pair[0]))
            save(head_model(), os.path.join(d, pair[1]))


def forge(out):
    """The a2x fixtures in `out`; beside a forged tiny bundle, they carry its base keypoints, so a
    session over that bundle can use OUT/a2x as its motion directory."""
    tiny = os.path.join(out, "tiny", "xs_target.bin")
    targets = np.fromfile(tiny, "<f4") if os.path.exists(tiny) else None
    add_members(os.path.join(out, "a2x"), targets=targets)
    add_members(os.path.join(out, "a2x_narrow"), width=False, targets=targets)
    write_feature_models(out)
    oracle = os.path.join(out, "a2x", "oracle")
    os.makedirs(oracle, exist_ok=True)
    clip = speech_clip()
    deltas, wn = reference(clip)
    _raw(os.path.join(oracle, "clip.f32"), clip)
    _raw(os.path.join(oracle, "deltas.f32"), deltas)
    _raw(os.path.join(oracle, "wn.f32"), wn)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: a2x.py OUTDIR")
    forge(sys.argv[1])
