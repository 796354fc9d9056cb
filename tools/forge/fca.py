#!/usr/bin/env python3
"""The fca delta engine's graphs, a bundle that carries its head, and a whole-clip oracle.

    python3 tools/forge/fca.py OUT      (or forge(OUT) from forge.py; needs OUT/tiny)

writes

    OUT/fca/encoder.onnx        the audio encoder: "input_values" [1,128000] -> "audio_emb" [12,200,768]
    OUT/fca/fca_stream.onnx     the head: "cond" [1,5376], "prev" [1,63], "h" [1,1,384] -> "m" [1,63],
                                "hn" [1,1,384]
    OUT/fca/encoder_short.onnx  an encoder that gives 100 frames per window instead of 200 (refused
                                when its output is read)
    OUT/fca/oracle/             clip.f32 (16 kHz speech from the first sample on, 243 frames: three
                                encoder windows, the last one part-filled), deltas.f32 (what the engine
                                must give for it) and prefix_deltas.f32 (for its first 128000 samples,
                                exactly 200 frames), computed here in numpy from the engine's rules
    OUT/tiny_fca/               a copy of OUT/tiny with fca_stream.onnx beside its members

What the toy graphs compute (deterministic, opset 17):

  encoder   layer l of frame t is q_t * S_l * C_l, where q_t = round(64 * min(rms_t, 4)) / 64 is the
            quantised energy of the frame's 640 samples (the a2x feature models' quantity, so their
            clip search keeps every frame off a rounding boundary), C_l the a2x feature table's row l
            (rows average exactly 1) and S_l 1 for the averaged layers 4..9 and 3 for every other:
            averaging the wrong layers shows as a tripled energy.
  head      e_o = mean(cond window o): a centred window frame's energy above the voiced mean.
            a = relu(sum_o K_o e_o); hn = (h + a) / 2 in every state channel; m = mean(hn) * GAIN
            along the mouth (row 17 up by a third, row 18 down by two thirds) + prev / 4. Frames
            louder than the speech so far open the lips; silence (e <= 0) lets them close, and a
            silent clip leaves every row at 0.
"""
import os
import shutil
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import a2x  # noqa: E402
from forgelib import face  # noqa: E402
from forgelib.onnxkit import Graph, save  # noqa: E402

FRAME = 640
WINDOW = 128000
WINDOW_FRAMES = 200
LAYERS = 12
AVERAGED = (4, 5, 6, 7, 8, 9)
DIM = 768
OFFS = (-1, 0, 1, 2, 3, 4, 5)
COND = len(OFFS) * DIM
ROW = 63
STATE = 384
K = np.array([0.1, 0.5, 0.2, 0.1, 0.05, 0.03, 0.02], np.float32)   # weight of each window offset
GAIN = 0.08
CLIP_SECONDS = 9.7


def layer_table():
    """[12, 768]: the a2x feature table, other layers than 4..9 tripled."""
    scale = np.array([1.0 if l in AVERAGED else 3.0 for l in range(LAYERS)], np.float32)
    return (a2x.feature_table() * scale[:, None]).astype(np.float32)


def mouth_row():
    r = np.zeros(ROW, np.float32)
    r[face.UPPER_LIP * 3 + 1] = -1.0 / 3
    r[face.LOWER_LIP * 3 + 1] = 2.0 / 3
    return r


def encoder_model(frames=WINDOW_FRAMES):
    g = Graph("fca_encoder")
    x = g.input("input_values", [1, WINDOW])
    q = a2x._quantised_energy(g, a2x._rms(g, x, frames, WINDOW // frames))       # [frames, 1]
    q = g.op("Reshape", [q, g.i64([1, frames, 1])])
    g.op("Mul", [q, g.const(layer_table().reshape(LAYERS, 1, DIM))], outputs="audio_emb")
    g.output("audio_emb", [LAYERS, frames, DIM])
    return g.model()


def head_model():
    g = Graph("fca_stream")
    cond = g.input("cond", [1, COND])
    prev = g.input("prev", [1, ROW])
    h = g.input("h", [1, 1, STATE])
    e = g.op("ReduceMean", [g.op("Reshape", [cond, g.i64([len(OFFS), DIM])])], axes=[1], keepdims=1)  # [7, 1]
    a = g.op("Relu", [g.op("MatMul", [g.const(K.reshape(1, -1)), e])])                                  # [1, 1]
    hn = g.scale(g.add(g.op("Reshape", [h, g.i64([1, STATE])]), a), 0.5)                                # [1, 384]
    g.op("Reshape", [hn, g.i64([1, 1, STATE])], outputs="hn")
    level = g.op("ReduceMean", [hn], axes=[1], keepdims=1)                                              # [1, 1]
    g.add(g.mul(level, g.const((GAIN * mouth_row()).reshape(1, ROW))), g.scale(prev, 0.25), outputs="m")
    g.output("m", [1, ROW])
    g.output("hn", [1, 1, STATE])
    return g.model()


# -- numpy reference of le_fca_deltas ------------------------------------------

def reference(audio, warmup=6):
    """Delta rows for a clip; `warmup` is the last frame whose voicing threshold is 0."""
    q = a2x.clip_features(audio)[0]                      # the first window that reaches a frame gives it
    n = len(q)
    table = layer_table().astype(np.float64)
    mean_row = table[list(AVERAGED)].mean(axis=0)
    feats = q[:, None] * mean_row[None, :]
    norms = np.sqrt((feats ** 2).sum(axis=1))
    acc, voiced = np.zeros(DIM), 0
    centred = np.zeros_like(feats)
    for i in range(n):
        if i <= warmup:
            threshold = 0.0
        else:
            s = np.sort(norms[: i + 1])
            pos = 0.2 * i
            lo, hi = int(np.floor(pos)), int(np.ceil(pos))
            threshold = s[lo] + (s[hi] - s[lo]) * (pos - lo)
        if norms[i] > threshold:
            acc += feats[i]
            voiced += 1
        centred[i] = feats[i] - acc / max(voiced, 1)
    mouth = GAIN * mouth_row().astype(np.float64)
    prev, h = np.zeros(ROW), np.zeros(STATE)
    out = np.zeros((n, ROW))
    for f in range(n):
        e = np.array([centred[min(max(f + o, 0), n - 1)].mean() for o in OFFS])
        a = max(float(K.astype(np.float64) @ e), 0.0)
        h = 0.5 * (h + a)
        out[f] = h.mean() * mouth + 0.25 * prev
        prev = out[f]
    return out.astype("<f4")


def speech_clip(seconds=CLIP_SECONDS, seed=55):
    """The a2x forge's syllable bursts, from the first sample on (its leading pause cut off), for
    the first seed whose frame energies all keep off the quantiser's rounding boundaries and whose
    deltas change when the threshold-0 warm-up ends a frame early or late (so the oracle shows
    where it ends). The default seed is the first such from 11 on."""
    for s in range(seed, seed + 200):
        audio = a2x._bursts(seconds + 0.5, s)[8000:]
        raw = a2x.clip_features(audio)[1]
        if not np.all(np.abs(raw - np.floor(raw) - 0.5) > 0.005):
            continue
        rows = reference(audio)
        if all(np.abs(reference(audio, w) - rows).max() > 1e-3 for w in (5, 7)):
            return audio
    raise RuntimeError("fca forge: no clip keeps its energies off the rounding boundaries and shows the warm-up")


def _raw(path, array):
    with open(path, "wb") as f:
        f.write(np.ascontiguousarray(array, dtype="<f4").tobytes())


def forge(out):
    d = os.path.join(out, "fca")
    oracle = os.path.join(d, "oracle")
    os.makedirs(oracle, exist_ok=True)
    save(encoder_model(), os.path.join(d, "encoder.onnx"))
    save(encoder_model(WINDOW_FRAMES // 2), os.path.join(d, "encoder_short.onnx"))
    head = head_model()
    save(head, os.path.join(d, "fca_stream.onnx"))

    clip = speech_clip()
    _raw(os.path.join(oracle, "clip.f32"), clip)
    _raw(os.path.join(oracle, "deltas.f32"), reference(clip))
    _raw(os.path.join(oracle, "prefix_deltas.f32"), reference(clip[:WINDOW]))

    tiny = os.path.join(out, "tiny")
    if os.path.isdir(tiny):
        bundle = os.path.join(out, "tiny_fca")
        if os.path.exists(bundle):
            shutil.rmtree(bundle)
        shutil.copytree(tiny, bundle, symlinks=True)
        save(head, os.path.join(bundle, "fca_stream.onnx"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: fca.py OUTDIR")
    forge(sys.argv[1])
