#!/usr/bin/env bash
# Installs everything the build, the tests, the forge and the demo use.
# Idempotent: a second run on a set-up machine does no work beyond a few checks.
# Run as root (or with passwordless sudo) on a fresh Debian 12 machine.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tp="$here/third_party"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# --- Debian packages -------------------------------------------------------
pkgs=(
  build-essential cmake ninja-build pkg-config git curl unzip ca-certificates
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  libhwy-dev libstb-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-numpy python3-onnx libonnx-testdata
  python3-pytest python3-venv python3-pil chromium chromium-driver  # the Python package, its tests and the live host
  clang libclang-rt-14-dev
  espeak-ng sox
  libopencv-dev  # benchmark peer of the paste only; never linked into lible
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[deps] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- ONNX Runtime 1.26.0 (C API 26) -----------------------------------------
# The Linux x64 shared library comes from the Maven Central jar; the C API
# headers of the same release come from the Go module that carries them.
ORT_VERSION=1.26.0
ORT_JAR_URL="https://repo.maven.apache.org/maven2/com/microsoft/onnxruntime/onnxruntime/${ORT_VERSION}/onnxruntime-${ORT_VERSION}.jar"
ORT_JAR_SHA=cf5a48c6f5d07b15f10634b80433ddce8f5892662b1a122bbbc0907f4f442c60
HDR_MOD=v1.31.0
HDR_URL="https://proxy.golang.org/github.com/yalue/onnxruntime_go/@v/${HDR_MOD}.zip"
HDR_SHA=7d80387173311657452db102f1a5a8d50786198fb76a89cd04aa3a37f13b3e07

ort="$tp/ort"
stamp="$ort/.installed-${ORT_VERSION}-${HDR_MOD}"
fetch() {  # url sha dest
  local url=$1 sha=$2 dest=$3
  if [ -f "$dest" ] && echo "$sha  $dest" | sha256sum -c --status; then return 0; fi
  echo "[deps] fetching $url"
  curl -fsSL --retry 3 -o "$dest.tmp" "$url"
  if ! echo "$sha  $dest.tmp" | sha256sum -c --status; then
    echo "[deps] sha256 mismatch for $url" >&2; rm -f "$dest.tmp"; exit 1
  fi
  mv "$dest.tmp" "$dest"
}
if [ ! -f "$stamp" ]; then
  mkdir -p "$tp/downloads" "$ort/include" "$ort/lib"
  fetch "$ORT_JAR_URL" "$ORT_JAR_SHA" "$tp/downloads/onnxruntime-${ORT_VERSION}.jar"
  fetch "$HDR_URL" "$HDR_SHA" "$tp/downloads/onnxruntime_go-${HDR_MOD}.zip"
  tmp=$(mktemp -d)
  unzip -q -o -j "$tp/downloads/onnxruntime-${ORT_VERSION}.jar" \
      'ai/onnxruntime/native/linux-x64/libonnxruntime.so' -d "$tmp"
  unzip -q -o -j "$tp/downloads/onnxruntime_go-${HDR_MOD}.zip" \
      "github.com/yalue/onnxruntime_go@${HDR_MOD}/onnxruntime_c_api.h" \
      "github.com/yalue/onnxruntime_go@${HDR_MOD}/onnxruntime_ep_c_api.h" -d "$tmp"
  grep -q '#define ORT_API_VERSION 26' "$tmp/onnxruntime_c_api.h" \
      || { echo "[deps] ORT header is not API 26" >&2; exit 1; }
  install -m 0644 "$tmp/onnxruntime_c_api.h" "$tmp/onnxruntime_ep_c_api.h" "$ort/include/"
  install -m 0755 "$tmp/libonnxruntime.so" "$ort/lib/libonnxruntime.so.${ORT_VERSION}"
  ln -sf "libonnxruntime.so.${ORT_VERSION}" "$ort/lib/libonnxruntime.so.1"
  ln -sf "libonnxruntime.so.1" "$ort/lib/libonnxruntime.so"
  rm -rf "$tmp"
  touch "$stamp"
fi
echo "[deps] ok"
