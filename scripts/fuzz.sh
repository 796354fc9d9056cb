#!/usr/bin/env bash
# Runs every libFuzzer target (or the ones named) for a time box each:
#   scripts/fuzz.sh [SECONDS] [TARGET...]        default 60 s, every fuzz/<name>.cc
# One after the other, so one core is enough (nice it to run beside other
# work). Each target grows a scratch corpus seeded from fuzz/corpus/<name>/,
# which is only read: the committed directories keep just the inputs worth
# replaying. Prints a line per target (executions, coverage, findings) and
# exits non-zero when any target found something.
#
# A finding is a crash, a sanitizer report, a leak, an input that takes longer
# than FUZZ_TIMEOUT seconds (a hang) or a process over FUZZ_RSS_MB (a memory
# blow-up). Each is minimised and saved as fuzz/corpus/<name>/<kind>-<sha1>, so
# the replay tests of `make test` run it from then on; fix the fault in the
# module before committing it.
#
# Environment:
#   FUZZ_BUILD    the LE_FUZZ build directory (default build-fuzz; built if needed)
#   FUZZ_WORK     where scratch corpora and logs go (default a new /tmp dir);
#                 reuse one to carry a campaign on where it stopped
#   FUZZ_TIMEOUT  seconds one input may take (default 60: far above any input's
#                 real cost on a loaded machine, so only a hang trips it)
#   FUZZ_RSS_MB   memory limit of the fuzzing process (default 2048)
#   FUZZ_JOBS     build parallelism (default 2)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
build=${FUZZ_BUILD:-$here/build-fuzz}
work=${FUZZ_WORK:-$(mktemp -d /tmp/le-fuzz.XXXXXX)}
timeout=${FUZZ_TIMEOUT:-60}
rss=${FUZZ_RSS_MB:-2048}
jobs=${FUZZ_JOBS:-2}

case $secs in ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$secs'" >&2; exit 2 ;; esac

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$here"/fuzz/*.cc; do
    name=$(basename "$src" .cc)
    [ "$name" = replay_main ] || targets+=("$name")
  done
fi

[ -f "$build/CMakeCache.txt" ] || make -C "$here" fuzz JOBS="$jobs" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null

# Sanitizer reports end the run (UBSan would otherwise print and go on);
# leaks inside the prebuilt libraries follow the ASan run's suppressions.
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"

mkdir -p "$work"
echo "fuzz: ${secs}s per target, -timeout=$timeout -rss_limit_mb=$rss, scratch in $work"
printf '%-16s %10s %8s %8s %7s  %s\n' target execs cov ft corpus findings
failed=0
for name in "${targets[@]}"; do
  bin=$build/fuzz/fuzz_$name
  seeds=$here/fuzz/corpus/$name
  if [ ! -x "$bin" ]; then echo "fuzz.sh: no target $name ($bin)" >&2; exit 2; fi
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts" "$seeds"
  log=$work/$name/log
  # The scratch corpus comes first: libFuzzer writes new inputs only there.
  set +e
  "$bin" -max_total_time="$secs" -timeout="$timeout" -rss_limit_mb="$rss" -malloc_limit_mb="$rss" \
    -report_slow_units="$timeout" -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
    "$work/$name/corpus" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  stats=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$stats")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$stats")
  corp=$(find "$work/$name/corpus" -type f | wc -l)

  # Every artifact is a finding (but a slow unit, which only says how loaded
  # the machine was): minimise it and keep it for the replay tests. Handled
  # ones move aside, so a reused FUZZ_WORK does not report them again.
  findings=()
  mkdir -p "$work/$name/handled" "$work/$name/minimise"
  for art in "$work/$name/artifacts"/*; do
    [ -f "$art" ] || continue
    kind=$(basename "$art"); kind=${kind%%-*}
    if [ "$kind" = slow ]; then rm -f "$art"; continue; fi
    small=$work/$name/minimise/$kind
    rm -f "$small"
    (cd "$work/$name/minimise" &&
      "$bin" -minimize_crash=1 -max_total_time=60 -timeout="$timeout" -rss_limit_mb="$rss" \
        -malloc_limit_mb="$rss" -exact_artifact_path="$small" "$art" >>"$work/$name/minimise.log" 2>&1) || true
    [ -s "$small" ] || cp "$art" "$small"
    keep=$seeds/$kind-$(sha1sum "$small" | cut -c1-16)
    cp "$small" "$keep"
    mv "$art" "$work/$name/handled/"
    findings+=("$kind:${keep#"$here"/}")
  done
  if [ $rc -ne 0 ] && [ ${#findings[@]} -eq 0 ]; then
    findings+=("exit $rc, no input saved (see $log)")
  fi
  [ ${#findings[@]} -eq 0 ] || failed=1
  printf '%-16s %10s %8s %8s %7s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$corp" \
    "${findings[*]:-none}"
done
exit $failed
