#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the prefix elsewhere, and
# builds and runs the example hosts against it as outside consumers do: once
# through pkg-config, once through find_package(le). Needs the forged bundles
# ($LE_FORGE_DIR).
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
forge=${LE_FORGE_DIR:?LE_FORGE_DIR not set}
work=$(mktemp -d "$build/install-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/staged" >"$work/install.log"
# Nothing may point back into the build or the staging path: move the prefix.
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

pc=$(find "$prefix" -name le.pc)
[ -n "$pc" ] || fail "no le.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$prefix/include/le/le.h" "$prefix/include/le/le_a2x.h" "$prefix/bin/lecli" \
         "$libdir/cmake/le/leConfig.cmake" "$libdir/libonnxruntime.so.1"; do
  [ -e "$f" ] || fail "$f not installed"
done
lib=$(readlink -f "$libdir/lible.so")
[ "$(basename "$lib")" = "lible.so.$(pkg-config --modversion "$pc")" ] || fail "library is $lib"
[ "$(readlink "$libdir/lible.so.0")" = "$(basename "$lib")" ] || fail "soname link lible.so.0"
for bin in "$lib" "$prefix/bin/lecli"; do
  runpath=$(readelf -d "$bin" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case "$runpath" in
    '$ORIGIN'*) ;;
    *) fail "$bin has RUNPATH '$runpath', not relative to \$ORIGIN" ;;
  esac
done

# The speech the streaming host says: two seconds of a voiced buzz, 16 kHz.
sox -q -n -r 16000 -c 1 -b 16 "$work/speech.wav" synth 2.0 sawtooth 140 tremolo 3 90 gain -6

export PKG_CONFIG_PATH=$(dirname "$pc")
version=$(pkg-config --modversion le)
run_examples() {  # dir-with-binaries label
  local bin=$1 label=$2
  "$bin/render_png" "$forge/tiny" "$work/$label.png" >"$work/$label.out"
  grep -qx "le $version" "$work/$label.out" || fail "$label: le_version() is not $version"
  [ "$(head -c 8 "$work/$label.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "$label: no PNG written"
  "$bin/stream_wav" "$forge/tiny" "$forge/motion" "$work/speech.wav" "$work/$label.rgb" \
      >"$work/$label.stream" 2>"$work/$label.err" || { cat "$work/$label.err" >&2; fail "$label: stream_wav"; }
  local line
  line=$(tail -n1 "$work/$label.stream")
  echo "$label: $line"
  [[ $line =~ ^frames\ ([0-9]+):\ speech\ ([0-9]+),.*in\ order$ ]] || fail "$label: $line"
  local frames=${BASH_REMATCH[1]} speech=${BASH_REMATCH[2]}
  # Two seconds of speech at 25 frames per second, give or take the engine's edges.
  (( speech >= 40 && speech <= 60 )) || fail "$label: $speech speech frames for 2 s of audio"
  [ "$(stat -c %s "$work/$label.rgb")" -gt 0 ] || fail "$label: no frames written"
  (( $(stat -c %s "$work/$label.rgb") % frames == 0 )) || fail "$label: partial frame written"
}

# pkg-config, as a Makefile or a shell would use it.
mkdir "$work/pc"
cc -std=c11 -Wall -o "$work/pc/render_png" "$src/examples/render_png.c" \
   $(pkg-config --cflags le) -I/usr/include/stb $(pkg-config --libs le) -lm \
   -Wl,-rpath,"$(pkg-config --variable=libdir le)"
cc -std=c11 -Wall -D_POSIX_C_SOURCE=200809L -o "$work/pc/stream_wav" "$src/examples/stream_wav.c" \
   $(pkg-config --cflags --libs le) -Wl,-rpath,"$(pkg-config --variable=libdir le)"
run_examples "$work/pc" pkgconfig

# find_package(le), as a CMake project would use it.
cmake -S "$src/examples" -B "$work/cm" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" >"$work/cm.log" || { cat "$work/cm.log"; fail "configure"; }
cmake --build "$work/cm" >>"$work/cm.log" || { cat "$work/cm.log"; fail "build"; }
run_examples "$work/cm" cmake
cmp -s "$work/pkgconfig.png" "$work/cmake.png" || fail "the two consumers rendered different frames"

# The installed command-line host runs from the moved prefix too.
"$prefix/bin/lecli" info "$forge/tiny" >/dev/null 2>&1 || fail "installed lecli cannot run"
echo "install ok: $prefix"
