"""A procedural face, its keypoints, paste transforms and idle-loop drive tables.

Coordinates: keypoints and the face live in the normalised crop frame (x right, y down, -1 and +1
at the crop edges; crop pixel x has its centre at (x + 0.5) * 2 / crop - 1). The picture is drawn
from the keypoints themselves, so a frame and its keypoint row always agree.
"""
from dataclasses import dataclass

import numpy as np

KP_ROWS = 21
UPPER_LIP, LOWER_LIP, LEFT_CORNER, RIGHT_CORNER = 17, 18, 19, 20
LIP_ROWS = (UPPER_LIP, LOWER_LIP, LEFT_CORNER, RIGHT_CORNER)
CLOSED_LIP_GAP = 0.036     # y distance of rows 17 and 18 with the lips together
HEAD_RX, HEAD_RY, HEAD_CY = 0.58, 0.76, 0.02

# Row meaning, in order: brows (2), eye corners L-outer L-inner R-inner R-outer (4), upper lids (2),
# nose bridge, nose tip, nostrils (2), jaw to chin to jaw (5), upper lip, lower lip, mouth corners (2).
ROW_NAMES = ("brow_l", "brow_r", "eye_l_out", "eye_l_in", "eye_r_in", "eye_r_out", "lid_l", "lid_r",
             "nose_bridge", "nose_tip", "nostril_l", "nostril_r",
             "jaw_l", "chin_l", "chin", "chin_r", "jaw_r",
             "lip_upper", "lip_lower", "mouth_l", "mouth_r")
_EYE_Y, _EYE_X, _EYE_HW, _LID = -0.10, 0.23, 0.09, 0.045
_MOUTH_Y, _MOUTH_HW = 0.40, 0.17


def _jaw(t):
    a = np.radians(t)
    return HEAD_RX * np.sin(a), HEAD_CY + HEAD_RY * np.cos(a)


NEUTRAL = np.array([
    (-_EYE_X, _EYE_Y - 0.12, 0.03), (_EYE_X, _EYE_Y - 0.12, 0.03),
    (-_EYE_X - _EYE_HW, _EYE_Y, 0.0), (-_EYE_X + _EYE_HW, _EYE_Y, 0.02),
    (_EYE_X - _EYE_HW, _EYE_Y, 0.02), (_EYE_X + _EYE_HW, _EYE_Y, 0.0),
    (-_EYE_X, _EYE_Y - _LID, 0.03), (_EYE_X, _EYE_Y - _LID, 0.03),
    (0.0, -0.05, 0.06), (0.0, 0.16, 0.14), (-0.06, 0.20, 0.09), (0.06, 0.20, 0.09),
    (*_jaw(-100), -0.08), (*_jaw(-40), -0.02), (*_jaw(0), 0.0), (*_jaw(40), -0.02), (*_jaw(100), -0.08),
    (0.0, _MOUTH_Y - CLOSED_LIP_GAP / 2, 0.07), (0.0, _MOUTH_Y + CLOSED_LIP_GAP / 2, 0.07),
    (-_MOUTH_HW, _MOUTH_Y, 0.04), (_MOUTH_HW, _MOUTH_Y, 0.04),
], dtype=np.float64)
assert NEUTRAL.shape == (KP_ROWS, 3)


@dataclass
class FaceState:
    dx: float = 0.0        # face offset inside the crop (normalised units)
    dy: float = 0.0
    mouth: float = 0.0     # lip separation beyond the closed gap
    eyes: float = 1.0      # eye openness, 0 shut .. 1 open


def keypoints(state):
    kp = NEUTRAL.copy()
    kp[:, 0] += state.dx
    kp[:, 1] += state.dy
    kp[UPPER_LIP, 1] -= state.mouth / 3
    kp[LOWER_LIP, 1] += state.mouth * 2 / 3
    for lid, eye in ((6, 2), (7, 4)):
        kp[lid, 1] = kp[eye, 1] - _LID * state.eyes
    return kp.astype(np.float32)


def open_mouth(kp, amount):
    """Keypoints with the lips parted by `amount` more (upper lip a third, lower lip two thirds)."""
    out = np.array(kp, dtype=np.float32, copy=True)
    out[..., UPPER_LIP, 1] -= np.float32(amount / 3)
    out[..., LOWER_LIP, 1] += np.float32(amount * 2 / 3)
    return out


# -- drawing ----------------------------------------------------------------
SKIN = np.array((0.87, 0.68, 0.55))
HAIR = np.array((0.20, 0.13, 0.09))
LIP = np.array((0.72, 0.33, 0.34))
MOUTH_IN = np.array((0.20, 0.05, 0.06))
EYE_WHITE = np.array((0.95, 0.95, 0.93))
IRIS = np.array((0.27, 0.42, 0.55))
PUPIL = np.array((0.05, 0.05, 0.06))
SHIRT = np.array((0.25, 0.35, 0.55))


def _ellipse(u, v, cx, cy, rx, ry, aa):
    """Anti-aliased coverage of an ellipse (aa = one pixel in face units)."""
    du, dv = u - cx, v - cy
    f = (du / rx) ** 2 + (dv / ry) ** 2 - 1.0
    grad = 2.0 * np.sqrt((du / rx ** 2) ** 2 + (dv / ry ** 2) ** 2) + 1e-12
    # first-order distance to the outline keeps thin ellipses thin; it is only trusted near the
    # outline (f <= 3), beyond that the point is outside
    return np.where(f > 3.0, 0.0, np.clip(0.5 - f / grad / aa, 0.0, 1.0))


class Surface:
    """An image and the face coordinates of its pixels, an affine function of (row, column), so
    that each feature is evaluated only over the pixels its box covers."""

    def __init__(self, img, u0, v0, du_dx, dv_dx, du_dy, dv_dy, aa):
        self.img, self.aa = img, aa
        self.A = np.array([[du_dx, du_dy], [dv_dx, dv_dy]])
        self.o = np.array([u0, v0])
        self.Ainv = np.linalg.inv(self.A)

    def uv(self, ys, xs):
        y, x = np.mgrid[ys, xs].astype(np.float64)
        return (self.o[0] + self.A[0, 0] * x + self.A[0, 1] * y,
                self.o[1] + self.A[1, 0] * x + self.A[1, 1] * y)

    def box(self, u0, u1, v0, v1):
        """Pixel slices covering the face-coordinate box (None when it misses the image)."""
        corners = np.array([[u0, v0], [u1, v0], [u0, v1], [u1, v1]]) - self.o
        px = corners @ self.Ainv.T
        h, w = self.img.shape[:2]
        x0, x1 = max(int(np.floor(px[:, 0].min())) - 1, 0), min(int(np.ceil(px[:, 0].max())) + 2, w)
        y0, y1 = max(int(np.floor(px[:, 1].min())) - 1, 0), min(int(np.ceil(px[:, 1].max())) + 2, h)
        return (slice(y0, y1), slice(x0, x1)) if x0 < x1 and y0 < y1 else None

    def ellipse(self, cx, cy, rx, ry):
        """(pixel slices, coverage) of an ellipse, or None."""
        m = 2 * self.aa + 0.5 * min(rx, ry)
        sl = self.box(cx - rx - m, cx + rx + m, cy - ry - m, cy + ry + m)
        if sl is None:
            return None
        u, v = self.uv(*sl)
        return sl, _ellipse(u, v, cx, cy, rx, ry, self.aa)

    def paint(self, layer, colour, alpha=1.0):
        if layer is None:
            return
        sl, cover = layer
        c = alpha * cover[..., None]
        sub = self.img[sl]
        sub *= 1.0 - c
        sub += c * colour

    def darken(self, layer, k):
        if layer is not None:
            sl, cover = layer
            self.img[sl] *= (1.0 - k * cover)[..., None]


def paint_face(surf, kp):
    """Paints the face described by keypoints `kp` (21 x 3) on a Surface."""
    kp = np.asarray(kp, dtype=np.float64)
    aa = surf.aa
    ox, oy = kp[8, 0] - NEUTRAL[8, 0], kp[8, 1] - NEUTRAL[8, 1]
    surf.paint(surf.ellipse(ox, oy + 1.75, 1.3, 0.7), SHIRT)
    surf.paint(surf.ellipse(ox, oy + 0.85, 0.24, 0.40), SKIN * 0.85)
    for side in (-1, 1):
        surf.paint(surf.ellipse(ox + side * HEAD_RX, oy - 0.02, 0.07, 0.13), SKIN * 0.9)
    head = surf.ellipse(ox, oy + HEAD_CY, HEAD_RX, HEAD_RY)
    if head is not None:
        sl, cover = head
        u, v = surf.uv(*sl)
        r2 = ((u - ox) / HEAD_RX) ** 2 + ((v - oy - HEAD_CY) / HEAD_RY) ** 2
        shade = np.clip(1.06 - 0.22 * r2, 0.7, 1.1)[..., None]
        c = cover[..., None]
        sub = surf.img[sl]
        sub *= 1.0 - c
        sub += c * SKIN * shade
    hair = surf.ellipse(ox, oy - 0.20, 0.63, 0.64)
    if hair is not None:
        sl, cover = hair
        u, v = surf.uv(*sl)
        hairline = oy - 0.40 + 0.10 * ((u - ox) / 0.6) ** 2
        surf.paint((sl, cover * np.clip(0.5 + (hairline - v) / aa, 0, 1)), HAIR)
    for b, (o, i), lid in ((0, (2, 3), 6), (1, (5, 4), 7)):
        ex, ey = (kp[o, 0] + kp[i, 0]) / 2, (kp[o, 1] + kp[i, 1]) / 2
        hw = abs(kp[i, 0] - kp[o, 0]) / 2
        surf.paint(surf.ellipse(kp[b, 0], kp[b, 1], 0.11, 0.022), HAIR)
        white = surf.ellipse(ex, ey, hw, max(ey - kp[lid, 1], 0.004))
        if white is None:
            continue
        surf.paint(white, EYE_WHITE)
        sl, wc = white
        u, v = surf.uv(*sl)
        surf.paint((sl, wc * _ellipse(u, v, ex, ey, 0.036, 0.036, aa)), IRIS)
        surf.paint((sl, wc * _ellipse(u, v, ex, ey, 0.016, 0.016, aa)), PUPIL)
    surf.darken(surf.ellipse(kp[9, 0], kp[9, 1], 0.055, 0.045), 0.12)
    for n in (10, 11):
        surf.paint(surf.ellipse(kp[n, 0], kp[n, 1], 0.018, 0.010), PUPIL, 0.6)
    mx = (kp[LEFT_CORNER, 0] + kp[RIGHT_CORNER, 0]) / 2
    mw = abs(kp[RIGHT_CORNER, 0] - kp[LEFT_CORNER, 0]) / 2
    yu, yl = kp[UPPER_LIP, 1], kp[LOWER_LIP, 1]
    inner_ry = (yl - yu) / 2 - 0.016
    if inner_ry > 0.002:
        surf.paint(surf.ellipse(mx, (yu + yl) / 2, 0.85 * mw, inner_ry), MOUTH_IN)
    surf.paint(surf.ellipse(mx, yu, mw, 0.022), LIP)
    surf.paint(surf.ellipse(mx, yl, 0.92 * mw, 0.028), LIP * 1.05)
    surf.paint(surf.ellipse(mx, (yu + yl) / 2, 0.9 * mw, 0.005), MOUTH_IN, 0.7)


def background(X, Y, W, H):
    """A static room behind the head: a gradient, a bright window and faint stripes (canvas pixels)."""
    g = (Y / H)[..., None]
    img = np.array((0.34, 0.40, 0.47)) * (1 - g) + np.array((0.16, 0.18, 0.23)) * g
    img = img + 0.02 * np.sin((X + Y) / H * 20.0)[..., None]
    aa = 1.5
    win = (np.clip((X - 0.07 * W) / aa, 0, 1) * np.clip((0.27 * W - X) / aa, 0, 1)
           * np.clip((Y - 0.12 * H) / aa, 0, 1) * np.clip((0.55 * H - Y) / aa, 0, 1))
    win = win[..., None]
    return img * (1.0 - win) + win * np.array((0.62, 0.68, 0.72))


# -- transforms -------------------------------------------------------------
def paste_transform(crop, scale, theta, centre):
    """2x3 M mapping crop pixel (x, y) to canvas pixel: rotate and scale about the crop centre."""
    h = (crop - 1) / 2.0
    c, s = np.cos(theta) * scale, np.sin(theta) * scale
    return np.array([c, -s, centre[0] - (c * h - s * h), s, c, centre[1] - (s * h + c * h)])


def to_face(M, crop, X, Y):
    """Canvas pixel centres -> face coordinates through the inverse of M."""
    a, b, c, d, e, f = M
    det = a * e - b * d
    x = (e * (X - c) - b * (Y - f)) / det
    y = (-d * (X - c) + a * (Y - f)) / det
    return (x + 0.5) * 2.0 / crop - 1.0, (y + 0.5) * 2.0 / crop - 1.0


def quantise(img):
    return np.clip(np.rint(img * 255.0), 0, 255).astype(np.uint8)


def render_frame(W, H, crop, M, kp, bg=None):
    """One driver frame (H x W x 3 uint8): the room, and the face placed by M."""
    if bg is None:
        Y, X = np.mgrid[0:H, 0:W].astype(np.float64)
        bg = background(X, Y, W, H)
    img = bg.copy()
    u00, v00 = to_face(M, crop, 0.0, 0.0)
    u10, v10 = to_face(M, crop, 1.0, 0.0)
    u01, v01 = to_face(M, crop, 0.0, 1.0)
    aa = 2.0 / (crop * np.hypot(M[0], M[3]))
    paint_face(Surface(img, u00, v00, u10 - u00, v10 - v00, u01 - u00, v01 - v00, aa), kp)
    return quantise(img)


def render_crop(W, H, crop, M, kp):
    """The warp prior of a source frame: the same scene sampled on the crop grid through M."""
    y, x = np.mgrid[0:crop, 0:crop].astype(np.float64)
    a, b, c, d, e, f = M
    img = background(a * x + b * y + c, d * x + e * y + f, W, H)
    step = 2.0 / crop
    paint_face(Surface(img, step / 2 - 1.0, step / 2 - 1.0, step, 0.0, 0.0, step, step), kp)
    return quantise(img)


def paste_mask(crop):
    """crop x crop bytes: 255 over the face, a soft superellipse edge falling to 0 at the border."""
    t = (np.arange(crop) + 0.5) * 2.0 / crop - 1.0
    u, v = np.meshgrid(t, t)
    r = (u ** 4 + v ** 4) ** 0.25
    s = np.clip((0.96 - r) / 0.24, 0.0, 1.0)
    return np.rint(s * s * (3 - 2 * s) * 255.0).astype(np.uint8)


# -- an identity --------------------------------------------------------------
@dataclass
class Identity:
    W: int
    H: int
    crop: int
    frames_rgb: list          # NT driver frames, H x W x 3 uint8
    prior_rgb: np.ndarray     # NT x crop x crop x 3 uint8 (the warp prior before f16)
    M: np.ndarray             # NT x 6 float32, on the W x H canvas
    xs_target: np.ndarray     # NT x 21 x 3 float32
    pooled: np.ndarray        # NT x 64 x 32 x 32 float16
    fs_red: np.ndarray        # NT x 64 x 64 x 64 float16
    mask: np.ndarray          # crop x crop uint8
    xs: np.ndarray            # frames x 21 x 3 float32
    xd: np.ndarray
    si: np.ndarray            # frames int32

    @property
    def NT(self):
        return len(self.frames_rgb)

    def prior_f16(self):
        """NT x 3 x crop x crop half floats, planar, value = byte / 255."""
        return (self.prior_rgb.transpose(0, 3, 1, 2).astype(np.float32) / np.float32(255)).astype(np.float16)


def ping_pong(nt, frames):
    if nt == 1:
        return np.zeros(frames, np.int32)
    cycle = list(range(nt)) + list(range(nt - 2, 0, -1))
    return np.array([cycle[f % len(cycle)] for f in range(frames)], np.int32)


def _smooth_noise(rng, channels, side, cells):
    coarse = rng.standard_normal((channels, cells, cells)).astype(np.float32)
    rep = side // cells
    return np.kron(coarse, np.ones((rep, rep), np.float32))


def make_identity(W, H, crop, nt, frames, seed, scale, mouth_amp):
    """Everything per source frame and per drive frame, deterministic in `seed`."""
    rng = np.random.default_rng(seed)
    bgY, bgX = np.mgrid[0:H, 0:W].astype(np.float64)
    bg = background(bgX, bgY, W, H)
    states, Ms = [], []
    for i in range(nt):
        ph = 2 * np.pi * i / max(nt, 1)
        states.append(FaceState(dx=0.015 * np.sin(ph), dy=0.010 * np.cos(ph),
                                mouth=0.004 * (1 + np.sin(2 * ph)),
                                eyes=0.15 if (nt >= 4 and i == nt // 2) else 1.0))
        centre = (W / 2 + 0.03 * W * np.sin(ph), 0.47 * H + 0.02 * H * np.cos(ph))
        Ms.append(paste_transform(crop, scale, np.radians(2.0) * np.sin(ph + 0.5), centre))
    xs_target = np.stack([keypoints(s) for s in states])
    frames_rgb = [render_frame(W, H, crop, M, kp, bg) for M, kp in zip(Ms, xs_target)]
    prior = np.stack([render_crop(W, H, crop, M, kp) for M, kp in zip(Ms, xs_target)])

    pooled = (_smooth_noise(rng, 64, 32, 8)[None] * 0.5
              + np.sin(2 * np.pi * np.arange(nt)[:, None] / max(nt, 2) + np.arange(64)[None, :])[:, :, None, None]
              ).astype(np.float16)
    fs = np.empty((nt, 64, 64, 64), np.float16)
    fs[:, 3:] = (_smooth_noise(rng, 61, 64, 16) * 0.5).astype(np.float16)[None]
    fs[:, :3] = _downsample(prior, 64).transpose(0, 3, 1, 2).astype(np.float16)

    si = ping_pong(nt, frames)
    xs = xs_target[si]
    t = np.arange(frames)
    xd = open_mouth(xs, 0.0)
    for f in range(frames):
        xd[f] = open_mouth(xs[f], mouth_amp * (0.5 - 0.5 * np.cos(2 * np.pi * t[f] / 8.0)))
    return Identity(W, H, crop, frames_rgb, prior, np.array(Ms, np.float32), xs_target, pooled, fs,
                    paste_mask(crop), xs.astype(np.float32), xd, si)


def _downsample(prior_u8, side):
    """NT x crop x crop x 3 bytes -> NT x side x side x 3 floats in 0..1 (box filter, or nearest)."""
    nt, crop = prior_u8.shape[0], prior_u8.shape[1]
    x = prior_u8.astype(np.float32) / np.float32(255)
    if crop % side == 0:
        k = crop // side
        return x.reshape(nt, side, k, side, k, 3).mean(axis=(2, 4))
    idx = ((np.arange(side) + 0.5) * crop / side).astype(int)
    return x[:, idx][:, :, idx]
