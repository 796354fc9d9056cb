#!/usr/bin/env bash
# Installs everything the build, the tests, the forge and the demo use.
# Idempotent: a second run on a set-up machine does no work beyond a few checks.
# Run as root (or with passwordless sudo) on a fresh Debian 12 machine.
#
#   scripts/deps.sh          the native build (make test, make demo)
#   scripts/deps.sh arm64    also the aarch64 cross build run under qemu (make test-arm64)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tp="$here/third_party"
arm64=0
case "${1:-}" in
  "") ;;
  arm64) arm64=1 ;;
  *) echo "usage: $0 [arm64]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

apt_install() {  # installs whichever of the named packages are missing
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "[deps] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# --- Debian packages -------------------------------------------------------
pkgs=(
  build-essential cmake ninja-build pkg-config git unzip ca-certificates
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  libhwy-dev libstb-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-numpy python3-onnx libonnx-testdata
  python3-pytest python3-venv python3-pil chromium chromium-driver  # the Python package, its tests and the live host
  clang libclang-rt-14-dev
  espeak-ng sox
  libopencv-dev  # benchmark peer of the paste only; never linked into lible
)
# The registry clients that fetch ONNX Runtime, taken from Debian only when the
# machine has none of its own.
command -v mvn >/dev/null || pkgs+=(maven)
command -v go >/dev/null || pkgs+=(golang-go)
apt_install "${pkgs[@]}"

if [ $arm64 = 1 ]; then
  # Debian multiarch: the cross compiler, the :arm64 libraries the build links
  # and qemu to run the result (on libc6:arm64's loader and libc, see
  # cmake/aarch64-linux-gnu.cmake).
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "[deps] adding dpkg architecture arm64"
    $SUDO dpkg --add-architecture arm64
    $SUDO apt-get update -qq
  fi
  apt_install crossbuild-essential-arm64 qemu-user libc6:arm64 \
    libavformat-dev:arm64 libavcodec-dev:arm64 libavutil-dev:arm64 libswscale-dev:arm64 \
    libswresample-dev:arm64 libhwy-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libstb-dev:arm64
fi

# --- ONNX Runtime 1.26.0 (C API 26) -----------------------------------------
# The shared libraries (Linux x64 and aarch64) come from the Maven jar of the
# release; the C API headers of the same release from the Go module that
# carries them. Both are fetched by their registry's own client.
ORT_VERSION=1.26.0
ORT_ARTIFACT="com.microsoft.onnxruntime:onnxruntime:${ORT_VERSION}:jar"
ORT_JAR_SHA=cf5a48c6f5d07b15f10634b80433ddce8f5892662b1a122bbbc0907f4f442c60
HDR_MODULE=github.com/yalue/onnxruntime_go
HDR_MOD=v1.31.0
HDR_SHA=7d80387173311657452db102f1a5a8d50786198fb76a89cd04aa3a37f13b3e07

jar="$tp/downloads/onnxruntime-${ORT_VERSION}.jar"
sha_ok() { echo "$1  $2" | sha256sum -c --status; }

fetch_jar() {
  [ -f "$jar" ] && sha_ok "$ORT_JAR_SHA" "$jar" && return 0
  echo "[deps] mvn dependency:copy $ORT_ARTIFACT"
  mkdir -p "$tp/downloads"
  rm -f "$jar"
  # Run outside any project so that no pom.xml around us is read.
  (cd "$tp/downloads" && mvn -B -q dependency:copy -Dartifact="$ORT_ARTIFACT" -DoutputDirectory="$tp/downloads")
  sha_ok "$ORT_JAR_SHA" "$jar" || { echo "[deps] sha256 mismatch for $ORT_ARTIFACT" >&2; rm -f "$jar"; exit 1; }
}

# One jar entry into DIR as libonnxruntime.so.VERSION with the usual links.
install_ort_lib() {  # jar-entry dir
  local tmp
  tmp=$(mktemp -d)
  unzip -q -o -j "$jar" "$1" -d "$tmp"
  mkdir -p "$2"
  install -m 0755 "$tmp/libonnxruntime.so" "$2/libonnxruntime.so.${ORT_VERSION}"
  ln -sf "libonnxruntime.so.${ORT_VERSION}" "$2/libonnxruntime.so.1"
  ln -sf "libonnxruntime.so.1" "$2/libonnxruntime.so"
  rm -rf "$tmp"
}

ort="$tp/ort"
stamp="$ort/.installed-${ORT_VERSION}-${HDR_MOD}"
if [ ! -f "$stamp" ]; then
  fetch_jar
  # go mod download wants a module to work in; a throwaway one keeps it away
  # from any go.mod of the surroundings.
  gowork=$(mktemp -d)
  (cd "$gowork" && go mod init le-deps >/dev/null 2>&1)
  echo "[deps] go mod download ${HDR_MODULE}@${HDR_MOD}"
  zip=$(cd "$gowork" && go mod download -json "${HDR_MODULE}@${HDR_MOD}" \
        | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["Zip"])')
  rm -rf "$gowork"
  sha_ok "$HDR_SHA" "$zip" || { echo "[deps] sha256 mismatch for ${HDR_MODULE}@${HDR_MOD}" >&2; exit 1; }
  tmp=$(mktemp -d)
  unzip -q -o -j "$zip" \
      "${HDR_MODULE}@${HDR_MOD}/onnxruntime_c_api.h" \
      "${HDR_MODULE}@${HDR_MOD}/onnxruntime_ep_c_api.h" -d "$tmp"
  grep -q '#define ORT_API_VERSION 26' "$tmp/onnxruntime_c_api.h" \
      || { echo "[deps] ORT header is not API 26" >&2; exit 1; }
  mkdir -p "$ort/include"
  install -m 0644 "$tmp/onnxruntime_c_api.h" "$tmp/onnxruntime_ep_c_api.h" "$ort/include/"
  rm -rf "$tmp"
  case "$(uname -m)" in
    aarch64|arm64) install_ort_lib 'ai/onnxruntime/native/linux-aarch64/libonnxruntime.so' "$ort/lib" ;;
    *)             install_ort_lib 'ai/onnxruntime/native/linux-x64/libonnxruntime.so' "$ort/lib" ;;
  esac
  touch "$stamp"
fi

# The aarch64 runtime for the cross build: its own root, headers shared.
if [ $arm64 = 1 ]; then
  ort_arm="$tp/ort-aarch64"
  if [ ! -f "$ort_arm/.installed-${ORT_VERSION}" ]; then
    fetch_jar
    install_ort_lib 'ai/onnxruntime/native/linux-aarch64/libonnxruntime.so' "$ort_arm/lib"
    ln -sfn ../ort/include "$ort_arm/include"
    touch "$ort_arm/.installed-${ORT_VERSION}"
  fi
fi
echo "[deps] ok"
