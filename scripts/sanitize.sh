#!/usr/bin/env bash
# Builds the tree with a sanitizer and runs its tests:
#   scripts/sanitize.sh asan [BUILD_DIR] [JOBS]   AddressSanitizer + UBSan (+ LeakSanitizer), every test
#   scripts/sanitize.sh tsan [BUILD_DIR] [JOBS]   ThreadSanitizer, the suites that start threads
# Extra arguments after JOBS go to ctest in place of the default selection
# (e.g. -R session).
# ONNX Runtime, FFmpeg and Highway come prebuilt and uninstrumented; the few
# reports that originate inside them are suppressed in scripts/{lsan,tsan}.supp.
set -euo pipefail

kind=${1:?usage: sanitize.sh asan|tsan [BUILD_DIR] [JOBS] [ctest args...]}
here=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$here/build-$kind}
jobs=${3:-2}
shift $(( $# < 3 ? $# : 3 ))

# -O1 keeps the runs bearable and the stacks readable; asserts stay on.
common="-O1 -g -fno-omit-frame-pointer"
case $kind in
  asan)
    san="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
    # Every suite, fuzz replays included.
    select=()
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:${ASAN_OPTIONS:-}"
    export LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
    ;;
  tsan)
    san="-fsanitize=thread"
    # The suites whose code starts or shares threads: the pool and what fans out
    # on it, the decode-ahead cursor, the renderer's prefetch, the sessions and
    # engines (the forge writes their bundles).
    select=(-L '^(forge|pool|driver|render|session|audio|paste|graph)$')
    export TSAN_OPTIONS="suppressions=$here/scripts/tsan.supp:second_deadlock_stack=1:history_size=4:${TSAN_OPTIONS:-}"
    ;;
  *) echo "sanitize.sh: unknown sanitizer '$kind' (asan or tsan)" >&2; exit 2 ;;
esac

if [ $# -gt 0 ]; then select=(); fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$common $san" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$common $san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san"
# What ctest runs: the library, the suites, lecli (its suite drives it) and the
# fuzz replays (benchmarks mean nothing under a sanitizer).
cmake --build "$build" -j "$jobs" --target le lecli tests/all fuzz/all
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${select[@]}" "$@"
