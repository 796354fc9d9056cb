#!/usr/bin/env python3
"""The motion generator's directory: toy speech-feature, motion and stitching models over the forge face.

    python3 tools/forge/motion.py OUT      (or forge(OUT) from forge.py)

writes

    OUT/motion/          a motion directory: meta.json, the float members (window, band matrix,
                         feature mean and scale, emotion rows, character record and conditions,
                         bounds, source records), hubert_student.onnx, lmdm.onnx, stitch.onnx and
                         xs_target.bin (OUT/tiny's when it exists, else 6 frames of the forge face)
    OUT/motion/oracle/   clip.f32 (16 kHz, 1 s of silence, speech, silence) and what the engine must
                         give for it when the whole clip is pushed, the ready frames are pulled, the
                         audio is finished and the rest is pulled: every dump file of LE_MOTION_DUMP
                         (mel0, feat0, lmdm0_kp, lmdm0_aud, lmdm0_pred, xsla, xdla, xs, xd, final,
                         res_post) plus idx.i32 (source frame per pulled frame) and live.i32 (how
                         many frames were ready before the finish), computed here in numpy
    OUT/motion/faults/   hubert_student.onnx that runs but returns 80 x 21 values instead of 20 x 1024
    OUT/motion_tilt/     the same models with "s_bridge" 0.5 and "delta_pitch" 4 in meta.json; its
                         clip starts with speech (the same clip rolled by 14000 samples) and its
                         oracle starts the walk at 4 going down without looping (reset 4, -1, 0)

What the toy models compute (opset 17, float32):

  hubert_student   input [1, 80, 21] log band energies (band-major), output [1, 20, 1024]: frame j of
                   every channel is the mean log energy of analysis frames j and j + 1. The stored
                   feature scale averages exactly 1 and the mean exactly 0 over the channels, so the
                   channel mean of a condition row's speech feature is the frame's mean log energy:
                   about -18.4 for digital silence, well above -12 in speech.
  lmdm             inputs "kp" [1, 265] and "aud" [1, 80, 1103], output [1, 80, 265]:
                   row i = kp + mouth_i * MOUTH + (i / 80) * DRIFT + emo0_i * TILT, where
                   mouth_i = clip((e_i - LO) / (HI - LO), 0, 1) from the speech feature's channel mean
                   e_i, emo0_i the first value of the row's emotion row. MOUTH opens the lips in the
                   expression part (upper lip up, chin and jaw down, corners in; it also moves the
                   lower lip, which is not a lip row of the transfer, so only the stitcher moves it
                   in the output). DRIFT moves the pose within a chunk, so chunk overlaps differ and
                   the cross-fade is visible in the rows; TILT adds the emotion to the roll bins.
  stitch           inputs "xs", "xd" [1, 21, 3], output [1, 21, 3] = xd + (xd - xs) C, where C moves the
                   lower lip down twice as far as the upper lip went up (the forge face opens its
                   mouth a third up, two thirds down). Silence gives xd = xs and so no change.
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from forgelib import face  # noqa: E402
from forgelib.onnxkit import Graph, save  # noqa: E402

FRAME = 640                   # samples per video frame
WIN_STEP = 5                  # video frames per speech window
WIN_BEFORE, WIN_AFTER = 2000, 4480
NFFT, HOP, PAD, STFT_FRAMES = 512, 320, 256, 21
BINS, BANDS = NFFT // 2 + 1, 80
FEAT, STUDENT_FRAMES = 1024, 20
EMO, COND = 8, 1103
ROW, POSE = 265, 202
CHUNK, STEP = 80, 70
KP = 63
LIP_ROWS = (6, 12, 14, 17, 19, 20)
PI = np.float32(3.1415927)

N_EMO = 3
LO, HI = -12.0, -6.0          # speech-feature mean that starts and saturates the mouth
META = {"nt": 6, "n_src": 6, "n_emo": N_EMO}


def _y(row):
    return POSE + row * 3 + 1


def _x(row):
    return POSE + row * 3


# -- members ------------------------------------------------------------------

def stft_window():
    n = np.arange(NFFT)
    return (0.5 - 0.5 * np.cos(2 * np.pi * n / NFFT)).astype(np.float32)


def band_matrix():
    """[257, 80] triangular bands on the mel scale up to 8 kHz; row = frequency bin."""
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (10 ** (m / 2595.0) - 1.0)

    edges = hz(np.linspace(mel(0.0), mel(8000.0), BANDS + 2))
    freqs = np.linspace(0.0, 8000.0, BINS)
    m = np.zeros((BINS, BANDS))
    for b in range(BANDS):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        m[:, b] = np.maximum(0.0, np.minimum(up, down))
    return m.astype(np.float32)


def feature_scale():
    return np.tile(np.array([0.5, 1.5, 0.75, 1.25], np.float32), FEAT // 4)


def feature_mean():
    return np.tile(np.array([0.25, -0.25, 0.5, -0.5], np.float32), FEAT // 4)


def emotion_rows():
    rows = np.zeros((N_EMO, EMO), np.float32)
    rows[:, 0] = (0.0, 1.0, -0.5)
    rows[:, 1:] = np.arange(1, EMO) * 0.125
    return rows


def angle_bins(deg, sharp=6.0):
    """66 logits whose softmax expectation sits near `deg` degrees."""
    centre = (deg + 97.5) / 3.0
    i = np.arange(66)
    return (-((i - centre) ** 2) / sharp).astype(np.float32)


def record(kp, expr, pitch, yaw, roll, scale, t):
    r = np.zeros(328, np.float32)
    r[0:63] = expr
    r[63:126] = kp.reshape(63)
    r[126:192] = angle_bins(pitch)
    r[192:258] = angle_bins(roll)
    r[258] = scale
    r[259:262] = t
    r[262:328] = angle_bins(yaw)
    return r


def source_records(targets):
    """One record per driver frame: the frame's keypoints as canonical points under a small turn."""
    recs = []
    for p, row in enumerate(targets.reshape(-1, 21, 3)):
        t = np.array([0.01 * p, -0.005 * p, 0.2], np.float32)    # tz is never used
        scale = 1.0 + 0.01 * p
        kp = (row - t * np.array([1, 1, 0], np.float32)) / scale
        expr = (0.001 * (p + 1) * np.sin(np.arange(63))).astype(np.float32)
        recs.append(record(kp, expr, 2.0 * p - 3.0, 1.5 - p, 0.5 * p, scale, t))
    return np.stack(recs)


def character_record():
    expr = (0.002 * np.cos(np.arange(63))).astype(np.float32)
    return record(face.NEUTRAL, expr, 1.0, -2.0, 0.5, 1.2, np.array([0.02, -0.01, 0.0], np.float32))


def initial_row(ch):
    r = np.zeros(ROW, np.float32)
    r[0] = ch[258] - 1.0
    r[1:67] = ch[126:192]
    r[67:133] = ch[262:328]
    r[133:199] = ch[192:258]
    r[199:202] = ch[259:262]
    r[202:265] = ch[0:63]
    return r


def mouth_vector():
    v = np.zeros(ROW, np.float32)
    v[_y(17)] = -0.03        # upper lip up
    v[_y(14)] = 0.03         # chin down
    v[_y(12)] = 0.015        # jaw follows
    v[_x(19)] = 0.01         # corners in
    v[_x(20)] = -0.01
    v[_y(18)] = 0.05         # not a lip row of the transfer: must not reach the output directly
    return v


def drift_vector():
    v = np.zeros(ROW, np.float32)
    v[0] = 0.02
    v[67:133] = np.linspace(-0.5, 0.5, 66)
    v[199:202] = (0.004, -0.002, 0.0)
    return v


def tilt_vector():
    v = np.zeros(ROW, np.float32)
    v[133:199] = 0.1
    return v


def bounds(ch):
    """Wide bounds, except that the upper lip may open only 0.024 past the character's own."""
    init = initial_row(ch)
    lo = np.full(ROW, -50.0, np.float32)
    hi = np.full(ROW, 50.0, np.float32)
    lo[0], hi[0] = -0.5, 0.5
    lo[POSE:], hi[POSE:] = -0.5, 0.5
    lo[_y(17)] = init[_y(17)] - 0.024
    return np.concatenate([lo, hi])


def stitch_matrix():
    c = np.zeros((KP, KP), np.float32)
    c[17 * 3 + 1, 18 * 3 + 1] = -2.0
    return c


# -- models -------------------------------------------------------------------

def student_model():
    g = Graph("hubert_student")
    x = g.input("mel", [1, BANDS, STFT_FRAMES])
    e = g.op("ReduceMean", [x], axes=[1], keepdims=0)                            # [1, 21]
    pair = g.scale(g.add(g.slice(e, 0, STUDENT_FRAMES, 1), g.slice(e, 1, STFT_FRAMES, 1)), 0.5)
    pair = g.op("Reshape", [pair, g.i64([1, STUDENT_FRAMES, 1])])
    g.op("Mul", [pair, g.const(np.ones((1, 1, FEAT), np.float32))], outputs="feat")
    g.output("feat", [1, STUDENT_FRAMES, FEAT])
    return g.model()


def short_student_model():
    """A student that hands back its input: loads like the real one, fails the engine's size check on every run."""
    g = Graph("hubert_student_short")
    x = g.input("mel", [1, BANDS, STFT_FRAMES])
    g.op("Identity", [x], outputs="feat")
    g.output("feat", [1, BANDS, STFT_FRAMES])
    return g.model()


def motion_model():
    g = Graph("lmdm")
    kp = g.input("kp", [1, ROW])
    aud = g.input("aud", [1, CHUNK, COND])
    e = g.op("ReduceMean", [g.slice(aud, 0, FEAT, 2)], axes=[2], keepdims=1)     # [1, 80, 1]
    mouth = g.clip(g.scale(g.offset(e, -LO), 1.0 / (HI - LO)), 0.0, 1.0)
    emo0 = g.slice(aud, FEAT, FEAT + 1, 2)
    ramp = g.const((np.arange(CHUNK, dtype=np.float32) / CHUNK).reshape(1, CHUNK, 1))
    row = g.op("Reshape", [kp, g.i64([1, 1, ROW])])
    row = g.add(row, g.mul(mouth, g.const(mouth_vector().reshape(1, 1, ROW))))
    row = g.add(row, g.mul(ramp, g.const(drift_vector().reshape(1, 1, ROW))))
    g.add(row, g.mul(emo0, g.const(tilt_vector().reshape(1, 1, ROW))), outputs="motion")
    g.output("motion", [1, CHUNK, ROW])
    return g.model()


def stitch_model():
    g = Graph("stitch")
    xs = g.input("xs", [1, 21, 3])
    xd = g.input("xd", [1, 21, 3])
    d = g.op("Reshape", [g.sub(xd, xs), g.i64([1, KP])])
    c = g.op("Reshape", [g.op("MatMul", [d, g.const(stitch_matrix())]), g.i64([1, 21, 3])])
    g.add(xd, c, outputs="kp")
    g.output("kp", [1, 21, 3])
    return g.model()


# -- numpy reference of the engine ---------------------------------------------

class Members:
    def __init__(self, targets, meta):
        self.meta = meta
        self.targets = targets.reshape(-1, KP).astype(np.float32)
        self.window = stft_window()
        self.binmat = band_matrix()
        self.fmean, self.fstd = feature_mean(), feature_scale()
        self.emo = emotion_rows()
        self.ch = character_record()
        self.ch_sc = (0.01 * np.arange(KP)).astype(np.float32)
        self.eye_open = np.array([0.9, 0.8], np.float32)
        self.eye_ball = np.array([0.1, -0.1, 0.05, 0.0, 0.02, -0.02], np.float32)
        self.bounds = bounds(self.ch)
        self.src = source_records(self.targets)


def log_bands(m, audio, w):
    """[80, 21] log band energies of window frame w (zero outside the audio)."""
    seg = np.zeros(WIN_BEFORE + WIN_AFTER)
    lo = FRAME * w - WIN_BEFORE
    a0, a1 = max(lo, 0), min(FRAME * w + WIN_AFTER, len(audio))
    if a1 > a0:
        seg[a0 - lo: a1 - lo] = audio[a0:a1]
    seg = np.pad(seg, PAD, mode="reflect")
    out = np.zeros((BANDS, STFT_FRAMES))
    for t in range(STFT_FRAMES):
        mag = np.abs(np.fft.rfft(seg[HOP * t: HOP * t + NFFT] * m.window))
        out[:, t] = np.log(mag @ m.binmat + 1e-8)
    return out


def student(mel):
    e = mel.mean(axis=0)
    pair = 0.5 * (e[:-1] + e[1:])
    return np.repeat(pair[:, None], FEAT, axis=1)


def smooth_pose(rows, lo, hi):
    """Rows lo..hi (clipped) with the pose part the mean of rows i-1..i+1 as they stand now."""
    snap = rows.copy()
    n = len(rows)
    for i in range(max(lo, 0), min(hi, n - 1) + 1):
        a, b = max(i - 1, 0), min(i + 1, n - 1)
        rows[i, :POSE] = snap[a: b + 1, :POSE].mean(axis=0)


def softmax_degrees(bins):
    z = np.exp(bins - bins.max())
    p = z / z.sum()
    return float((p * np.arange(66)).sum() * 3 - 97.5)


def rotation(pitch, yaw, roll):
    p, y, r = (np.float64(d) * PI / 180.0 for d in (pitch, yaw, roll))
    rx = np.array([[1, 0, 0], [0, np.cos(p), -np.sin(p)], [0, np.sin(p), np.cos(p)]])
    ry = np.array([[np.cos(y), 0, np.sin(y)], [0, 1, 0], [-np.sin(y), 0, np.cos(y)]])
    rz = np.array([[np.cos(r), -np.sin(r), 0], [np.sin(r), np.cos(r), 0], [0, 0, 1]])
    return (rz @ ry @ rx).T


def keypoints(rec, motion_expr, ref_expr, gain, delta_pitch):
    kp = rec[63:126].reshape(21, 3).astype(np.float64)
    expr = rec[0:63].astype(np.float64)
    pitch, roll, yaw = (softmax_degrees(rec[a:b]) for a, b in ((126, 192), (192, 258), (262, 328)))
    new = expr.copy()
    for r in LIP_ROWS:
        for c in range(3):
            new[r * 3 + c] = expr[r * 3 + c] + gain * (motion_expr[r * 3 + c] - ref_expr[r * 3 + c])
    t = np.array([rec[259], rec[260], 0.0])
    xs = rec[258] * (kp @ rotation(pitch, yaw, roll) + expr.reshape(21, 3)) + t
    xd = rec[258] * (kp @ rotation(pitch + delta_pitch, yaw, roll) + new.reshape(21, 3)) + t
    return xs.reshape(KP), xd.reshape(KP)


def stitch(xs, xd):
    return xd + (xd - xs) @ stitch_matrix()


class Reference:
    """The engine, as the engine's own rules say, for one clip pushed whole."""

    def __init__(self, members):
        self.m = members
        self.cond = []
        self.rows = np.zeros((0, ROW))
        self.next_w = 0
        self.chunk = 0
        self.dumps = {}

    def window(self, audio, w):
        m = self.m
        mel = log_bands(m, audio, w)
        feat = student(mel) * m.fstd + m.fmean
        if w == 0:
            self.dumps["mel0"] = mel.reshape(-1)
            self.dumps["feat0"] = feat.reshape(-1)
        for k in range(WIN_STEP):
            c = np.concatenate([0.5 * (feat[6 + 2 * k] + feat[7 + 2 * k]), m.emo[(w + k) % N_EMO],
                                m.eye_open, m.eye_ball, m.ch_sc])
            self.cond.append(c)
        self.next_w += WIN_STEP

    def run_chunk(self):
        m, c = self.m, self.chunk
        init = initial_row(m.ch).astype(np.float64)
        n = len(self.cond)
        aud = np.stack([self.cond[min(STEP * c + i, n - 1)] for i in range(CHUNK)])
        kp = init.copy()
        if c > 0:
            kp[:POSE] = self.rows[len(self.rows) - 11, :POSE]
        e = aud[:, :FEAT].mean(axis=1)
        mouth = np.clip((e - LO) / (HI - LO), 0.0, 1.0)
        ramp = np.arange(CHUNK) / CHUNK
        pred = kp[None, :] + mouth[:, None] * mouth_vector() + ramp[:, None] * drift_vector() \
            + aud[:, FEAT:FEAT + 1] * tilt_vector()
        if c == 0:
            self.dumps["lmdm0_kp"] = kp
            self.dumps["lmdm0_aud"] = aud.reshape(-1)
            self.dumps["lmdm0_pred"] = pred.reshape(-1)
            self.rows = pred.copy()
            smooth_pose(self.rows, 0, CHUNK - 1)
        else:
            old = len(self.rows)
            for i in range(10):
                a = i / 10.0
                self.rows[old - 10 + i] = (1 - a) * self.rows[old - 10 + i] + a * pred[i]
            self.rows = np.concatenate([self.rows, pred[10:]])
            smooth_pose(self.rows, old - 10, old)
        self.chunk += 1

    def live_row(self, f):
        r = self.rows[f].copy()
        a, b = max(f - 1, 0), min(f + 1, len(self.rows) - 1)
        r[:POSE] = self.rows[a: b + 1, :POSE].mean(axis=0)
        return np.clip(r, self.m.bounds[:ROW], self.m.bounds[ROW:])

    def run(self, audio, start=0, direction=1, loop=True):
        m = self.m
        nt = len(m.targets)
        s = len(audio)
        while FRAME * self.next_w + WIN_AFTER <= s:
            self.window(audio, self.next_w)
        while len(self.cond) >= STEP * self.chunk + CHUNK:
            self.run_chunk()
        live = max(0, min(len(self.rows) - 11, len(self.cond) - 1))
        motion = [self.live_row(f) for f in range(live)]
        total = -(-s // FRAME)
        while self.next_w < total:
            self.window(audio, self.next_w)
        while len(self.rows) < total:
            self.run_chunk()
        self.rows = self.rows[:total]
        self.dumps["final"] = self.rows.reshape(-1).copy()
        smooth_pose(self.rows, 0, total - 1)
        self.rows = np.clip(self.rows, m.bounds[:ROW], m.bounds[ROW:])
        self.dumps["res_post"] = self.rows.reshape(-1).copy()
        motion += [self.rows[f] for f in range(live, total)]

        gain = m.ch[258] / m.src[0][258]
        s_bridge = m.meta.get("s_bridge", 1.0)
        delta_pitch = m.meta.get("delta_pitch", 0.0)
        ref = motion[0][POSE:]
        p, d = min(max(start, 0), nt - 1), 1 if direction >= 0 else -1
        out = {k: [] for k in ("xsla", "xdla", "xs", "xd", "idx")}
        for row in motion:
            xs, xd = keypoints(m.src[p], row[POSE:], ref, gain, delta_pitch)
            out["xsla"].append(xs)
            out["xdla"].append(xd)
            out["xs"].append(m.targets[p])
            out["xd"].append(m.targets[p] + s_bridge * (stitch(xs, xd) - xs))
            out["idx"].append(p)
            p, d = walk(p, d, nt, loop)
        for k in ("xsla", "xdla", "xs", "xd"):
            self.dumps[k] = np.concatenate(out[k])
        return np.array(out["idx"], np.int32), live


def walk(p, d, nt, loop):
    if nt < 2:
        return 0, d
    p += d
    if loop:
        return p % nt, d
    if p < 0:
        return 1, 1
    if p >= nt:
        return nt - 2, -1
    return p, d


def speech_clip(seed=5):
    """1 s of digital silence, about 4.4 s of syllables (a voiced buzz under a 4 Hz envelope with
    gaps), then silence again; 102000 samples, so the last video frame is a partial one."""
    rng = np.random.default_rng(seed)
    n = 102000
    t = np.arange(n) / 16000.0
    audio = np.zeros(n)
    pos = 16000
    while pos < 86000:
        length = int(rng.uniform(0.15, 0.3) * 16000)
        f0 = rng.uniform(120, 200)
        env = np.sin(np.linspace(0, np.pi, length)) ** 2
        tt = t[pos: pos + length]
        audio[pos: pos + length] = rng.uniform(0.25, 0.5) * env * sum(np.sin(2 * np.pi * f0 * k * tt) / k
                                                                       for k in (1, 2, 3, 4))
        pos += length + int(rng.uniform(0.03, 0.2) * 16000)
    return audio.astype(np.float32)


# -- writers ------------------------------------------------------------------

def _raw(path, array, dtype="<f4"):
    with open(path, "wb") as f:
        f.write(np.ascontiguousarray(array, dtype=dtype).tobytes())


def write_members(out, targets, meta):
    m = Members(targets, meta)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    for name, arr in (("hubert_stft_window", m.window), ("hubert_stft_binmat", m.binmat),
                      ("hubert_fmean", m.fmean), ("hubert_fstd", m.fstd), ("emo", m.emo),
                      ("ch_xs_info", m.ch), ("ch_sc", m.ch_sc), ("ch_eye_open", m.eye_open),
                      ("ch_eye_ball", m.eye_ball), ("v_min_max", m.bounds), ("src_xs_info", m.src)):
        _raw(os.path.join(out, name + ".bin"), arr)
    _raw(os.path.join(out, "xs_target.bin"), m.targets)
    save(student_model(), os.path.join(out, "hubert_student.onnx"))
    save(motion_model(), os.path.join(out, "lmdm.onnx"))
    save(stitch_model(), os.path.join(out, "stitch.onnx"))
    return m


def write_oracle(out, members, clip, start=0, direction=1, loop=True):
    d = os.path.join(out, "oracle")
    os.makedirs(d, exist_ok=True)
    ref = Reference(members)
    idx, live = ref.run(clip, start, direction, loop)
    _raw(os.path.join(d, "clip.f32"), clip)
    for name, arr in ref.dumps.items():
        _raw(os.path.join(d, name + ".bin"), arr)
    _raw(os.path.join(d, "idx.i32"), idx, "<i4")
    _raw(os.path.join(d, "live.i32"), np.array([live]), "<i4")


def default_targets(nt=6):
    rows = [face.keypoints(face.FaceState(dx=0.01 * np.sin(i), dy=0.005 * i)) for i in range(nt)]
    return np.stack(rows).reshape(nt, KP).astype(np.float32)


def forge(out):
    tiny = os.path.join(out, "tiny", "xs_target.bin")
    targets = np.fromfile(tiny, "<f4").reshape(-1, KP) if os.path.exists(tiny) else default_targets()
    nt = len(targets)
    clip = speech_clip()
    meta = dict(META, nt=nt, n_src=nt)
    write_oracle(os.path.join(out, "motion"), write_members(os.path.join(out, "motion"), targets, meta), clip)
    os.makedirs(os.path.join(out, "motion", "faults"), exist_ok=True)
    save(short_student_model(), os.path.join(out, "motion", "faults", "hubert_student.onnx"))
    # Speech from the first window on, so that the first window's padding carries sound.
    tilt = dict(meta, s_bridge=0.5, delta_pitch=4.0)
    write_oracle(os.path.join(out, "motion_tilt"), write_members(os.path.join(out, "motion_tilt"), targets, tilt),
                 np.roll(clip, -14000), 4, -1, False)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: motion.py OUTDIR")
    forge(sys.argv[1])
