#!/usr/bin/env bash
# The main job on the built-in demo bundle: forge it once, then render its idle
# loop through the C interface into an MP4 and a contact sheet.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bundle="$build/demo/bundle"
if [ ! -f "$bundle/manifest.json" ]; then
  echo "[demo] forging the demo bundle into $bundle"
  /usr/bin/python3 tools/forge/forge.py demo "$bundle"
fi
"$build/lecli" info "$bundle"
"$build/lecli" render "$bundle" --out "$build/demo/idle.mp4" --sheet "$build/demo/idle_sheet.png"
echo "[demo] wrote $build/demo/idle.mp4 and $build/demo/idle_sheet.png"
