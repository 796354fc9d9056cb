#!/usr/bin/env bash
# The main job on the built-in demo bundle: forge it (cached until the forge
# changes), have espeak-ng say a sentence, and run it through an utterance
# session into out/demo.mp4 (video with the speech) and out/demo.png (a
# contact sheet). The idle loop alone goes to out/idle.mp4.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cache="$build/demo"
bundle="$cache/bundle"
out="out"
mkdir -p "$cache" "$out"

stamp=$(find tools/forge -type f -name '*.py' -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
if [ ! -f "$cache/forge.stamp" ] || [ "$(cat "$cache/forge.stamp")" != "$stamp" ]; then
  echo "[demo] forging the demo bundle into $bundle"
  rm -rf "$bundle"
  /usr/bin/python3 tools/forge/forge.py demo "$bundle"
  echo "$stamp" > "$cache/forge.stamp"
fi

sentence="Hello. I am a synthetic talking head, rendered in real time on two processor cores."
echo "$sentence" | espeak-ng --stdin -w "$cache/speech.wav"

# lecli is quiet unless asked (--verbose shows the library's and ONNX Runtime's lines).
"$build/lecli" info "$bundle" > "$cache/info.txt"
echo "[demo] bundle: $(grep -E '^(canvas|context)' "$cache/info.txt" | tr -s ' ' | paste -sd ';' -)"
"$build/lecli" render "$bundle" --out "$out/idle.mp4" --quiet
# The bundle is its own motion directory: a2x members and feature models included.
"$build/lecli" speak "$bundle" --wav "$cache/speech.wav" --out "$out/demo.mp4" --sheet "$out/demo.png" --quiet
echo "[demo] wrote $out/demo.mp4 (speech), $out/demo.png (contact sheet) and $out/idle.mp4 (idle loop)"
echo "[demo] the avatar is forged: a synthetic face and synthetic models (tools/forge), not a person"
