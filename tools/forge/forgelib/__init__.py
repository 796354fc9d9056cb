"""Synthetic avatar bundles and director graphs for tests and the demo.

Modules:
  face       procedural face, keypoints, paste transforms, drive tables
  names      old and canonical member names
  video      driver and warp-prior videos through the ffmpeg CLI
  imx        IMX v2 container writer
  onnxkit    a small ONNX graph builder
  director   the director graphs (standard, feat-synth)
  patterns   standalone graphs carrying each load-time rewrite pattern
  bundle     one bundle directory from a set of options
  catalogue  the fixture set and the demo bundle
"""
