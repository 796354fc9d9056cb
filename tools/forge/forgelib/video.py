"""Driver and warp-prior videos through the ffmpeg CLI, with pinned settings.

Colour is converted here, not by ffmpeg: BT.601 limited range, so that what a decoder gives back
is predictable (the warp prior is encoded losslessly, so its decode is exact up to this conversion).
"""
import os
import subprocess

import numpy as np

FFMPEG = "ffmpeg"
_COMMON = ["-hide_banner", "-loglevel", "error", "-nostdin", "-y"]
_TAGS = ["-color_range", "tv", "-colorspace", "bt470bg", "-color_primaries", "bt470bg",
         "-color_trc", "smpte170m"]
_BITEXACT = ["-fflags", "+bitexact", "-flags:v", "+bitexact", "-map_metadata", "-1"]


def rgb_to_yuv601(rgb):
    """H x W x 3 bytes -> full-resolution Y, U, V planes (limited range, rounded)."""
    r, g, b = (rgb[..., i].astype(np.float64) for i in range(3))
    y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255
    u = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255
    v = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255
    return [np.clip(np.rint(p), 0, 255).astype(np.uint8) for p in (y, u, v)]


def yuv601_to_rgb(Y, U, V):
    """The integer conversion the warp-prior reader applies to a decoded yuv444p pixel."""
    y = (Y.astype(np.int64) - 16) * 76312
    u = U.astype(np.int64) - 128
    v = V.astype(np.int64) - 128
    r = (y + 104600 * v + 32768) >> 16
    g = (y - 25672 * u - 53280 * v + 32768) >> 16
    b = (y + 132200 * u + 32768) >> 16
    return np.clip(np.stack([r, g, b], -1), 0, 255).astype(np.uint8)


def _subsample(plane):
    p = plane.astype(np.uint16)
    return ((p[0::2, 0::2] + p[1::2, 0::2] + p[0::2, 1::2] + p[1::2, 1::2] + 2) // 4).astype(np.uint8)


def _run(args, data):
    subprocess.run([FFMPEG] + _COMMON + args, input=data, check=True)


def _raw_in(pix_fmt, w, h, fps):
    return ["-f", "rawvideo", "-pix_fmt", pix_fmt, "-s", f"{w}x{h}", "-r", str(fps), "-i", "-"]


def write_h264(path, frames, fps=25, gop=None, qp=12):
    """H.264 yuv420p MP4, no B-frames, fixed GOP (default: one keyframe for the whole clip)."""
    h, w = frames[0].shape[:2]
    raw = bytearray()
    for f in frames:
        y, u, v = rgb_to_yuv601(f)
        raw += y.tobytes() + _subsample(u).tobytes() + _subsample(v).tobytes()
    gop = gop or len(frames)
    _run(_raw_in("yuv420p", w, h, fps) + _TAGS +
         ["-c:v", "libx264", "-preset", "medium", "-qp", str(qp), "-g", str(gop), "-bf", "0",
          "-threads", "1", "-x264-params", "scenecut=0:rc-lookahead=0:sliced-threads=0",
          "-pix_fmt", "yuv420p"] + _BITEXACT + ["-f", "mp4", path], bytes(raw))


def write_hevc444(path, frames, fps=25):
    """Lossless 4:4:4 HEVC in a MOV container (what P_hevc.mov / source_frames.hevc hold)."""
    h, w = frames[0].shape[:2]
    raw = bytearray()
    for f in frames:
        for p in rgb_to_yuv601(f):
            raw += p.tobytes()
    params = (f"lossless=1:keyint={len(frames)}:min-keyint={len(frames)}:bframes=0:scenecut=0:"
              "pools=none:frame-threads=1:wpp=0:info=0:log-level=error")
    _run(_raw_in("yuv444p", w, h, fps) + _TAGS +
         ["-c:v", "libx265", "-x265-params", params, "-pix_fmt", "yuv444p", "-tag:v", "hvc1"]
         + _BITEXACT + ["-f", "mov", path], bytes(raw))


def write_jpeg_dir(dirpath, frames, quality=2):
    """frame_000000.jpg ... (baseline JPEG, 4:4:4, numbered from 0)."""
    os.makedirs(dirpath, exist_ok=True)
    h, w = frames[0].shape[:2]
    raw = b"".join(f.tobytes() for f in frames)
    _run(_raw_in("rgb24", w, h, 25) +
         ["-c:v", "mjpeg", "-q:v", str(quality), "-pix_fmt", "yuvj444p", "-threads", "1"]
         + _BITEXACT + ["-start_number", "0", "-f", "image2", os.path.join(dirpath, "frame_%06d.jpg")],
         raw)


def decode_rgb(path, w, h, pix_fmt_in=None):
    """Decodes a video to RGB frames with ffmpeg (for the forge's own checks)."""
    out = subprocess.run([FFMPEG] + _COMMON + ["-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, stdout=subprocess.PIPE).stdout
    return np.frombuffer(out, np.uint8).reshape(-1, h, w, 3)


def decode_yuv444(path, w, h):
    """Raw Y, U, V planes of every frame of a 4:4:4 video (N x 3 x h x w)."""
    out = subprocess.run([FFMPEG] + _COMMON + ["-i", path, "-f", "rawvideo", "-pix_fmt", "yuv444p", "-"],
                         check=True, stdout=subprocess.PIPE).stdout
    return np.frombuffer(out, np.uint8).reshape(-1, 3, h, w)
