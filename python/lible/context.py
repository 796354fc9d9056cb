"""The rendering context: one bundle, its director and its paste."""
import numpy as np

from ._lib import Handle, LeError, lib, path_arg, text
from ._arrays import f32_ptr, keypoints, u8_ptr, out_array


def _fail(call):
    raise LeError(text(lib().le_last_error()) or f"{call} failed")


class Context(Handle):
    """A bundle opened for rendering (le_create). One thread at a time.

    Frames are numpy arrays: RGB frames H x W x 3 uint8, RGBA frames
    H x W x 4 uint8, face crops 3 x crop x crop float32 (planar R, G, B in 0..1).
    Keypoints are 21 x 3 float32 (anything reshapeable to that is taken).
    """

    _what = "context"
    _destroy = "le_destroy"

    def __init__(self, bundle, model_key="render", threads=0, ep=None):
        L = lib()
        self._h = L.le_create(path_arg(bundle, "bundle"), path_arg(model_key, "model_key"), int(threads),
                              path_arg(ep, "ep"))
        if not self._h:
            _fail("le_create")
        self.nt = L.le_nt(self._h)
        self.width = L.le_width(self._h)
        self.height = L.le_height(self._h)
        self.crop = L.le_crop(self._h)
        self.drive_frames = L.le_drive_frames(self._h)

    # --- whole frames -------------------------------------------------------

    def render_drive(self, frame, out=None):
        """The idle loop's row `frame` rendered and pasted: H x W x 4 RGBA."""
        out = out_array(out, (self.height, self.width, 4), np.uint8)
        if not lib().le_render_drive_rgba(self.handle, int(frame), u8_ptr(out), out.nbytes):
            _fail("le_render_drive_rgba")
        return out

    def render(self, si, xs, xd, out=None):
        """Source frame si driven from keypoints xs to xd, pasted: H x W x 4 RGBA."""
        xs, xd = keypoints(xs), keypoints(xd)
        out = out_array(out, (self.height, self.width, 4), np.uint8)
        if not lib().le_render_kp_rgba(self.handle, int(si), f32_ptr(xs), f32_ptr(xd), u8_ptr(out), out.nbytes):
            _fail("le_render_kp_rgba")
        return out

    def target_frame(self, si):
        """Driver frame si as it is: H x W x 3 RGB (a copy)."""
        p = lib().le_target_frame(self.handle, int(si))
        if not p:
            _fail("le_target_frame")
        return np.ctypeslib.as_array(p, shape=(self.height, self.width, 3)).copy()

    # --- crops and paste ----------------------------------------------------

    def render_crop(self, si, xs, xd):
        """The face crop of source frame si for keypoints xs -> xd: 3 x crop x crop float32 (a copy)."""
        xs, xd = keypoints(xs), keypoints(xd)
        p = lib().le_render_kp_crop(self.handle, int(si), f32_ptr(xs), f32_ptr(xd))
        if not p:
            _fail("le_render_kp_crop")
        return np.ctypeslib.as_array(p, shape=(3, self.crop, self.crop)).copy()

    def render_drive_crop(self, frame):
        """The face crop of the idle loop's row `frame`: 3 x crop x crop float32 (a copy)."""
        p = lib().le_render_drive_crop(self.handle, int(frame))
        if not p:
            _fail("le_render_drive_crop")
        return np.ctypeslib.as_array(p, shape=(3, self.crop, self.crop)).copy()

    def paste(self, si, crop, out=None):
        """Driver frame si with `crop` (3 x crop x crop float32) pasted in: H x W x 3 RGB."""
        crop = np.ascontiguousarray(crop, dtype=np.float32)
        if crop.shape != (3, self.crop, self.crop):
            raise ValueError(f"crop must be 3 x {self.crop} x {self.crop}, got {crop.shape}")
        out = out_array(out, (self.height, self.width, 3), np.uint8)
        if not lib().le_paste_crop(self.handle, int(si), f32_ptr(crop), u8_ptr(out), out.nbytes):
            _fail("le_paste_crop")
        return out
