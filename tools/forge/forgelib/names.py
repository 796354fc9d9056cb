"""Old member names and the canonical names that replaced them (the library resolves both)."""

EXACT = {
    "P.f16": "source_frames.f16",
    "P_hevc.mov": "source_frames.hevc",
    "a2x_enc_stream.onnx": "audio_motion_encoder.onnx",
    "a2x_dec.onnx": "audio_motion_decoder.onnx",
    "M.f32": "paste_transform.f32",
    "mask_512.u8": "paste_mask.u8",
    "pooled64.f16": "pooled_features.f16",
    "fs_red.f16": "feature_synth.f16",
    "xs_target.bin": "target_keypoints.bin",
}
_DRIVE_STEMS = {"xs": "source_keypoints", "xd": "driven_keypoints", "si": "source_index"}


def canonical(name):
    if name in EXACT:
        return EXACT[name]
    if len(name) > 12 and name.startswith("model_b") and name.endswith(".onnx"):
        middle = name[len("model_b"):-len(".onnx")]
        batch, _, variant = middle.partition("_")
        return "render_model.batch" + batch + ("." + variant if variant else "") + ".onnx"
    if name.startswith("drive/"):
        rest = name[len("drive/"):]
        stem, dot, ext = rest.partition(".")
        return "idle_loop/" + _DRIVE_STEMS.get(stem, stem) + dot + ext
    return name
