#!/usr/bin/env bash
# Builds the libFuzzer targets, replays each committed seed corpus, then
# fuzzes each target with a fixed seed and a fixed number of runs (about a
# minute each on the reference machine). Exits non-zero on any crash, leak,
# hang or sanitizer report, after printing one summary line per target.
#
#   bash fuzz/run_fuzzers.sh            # build, replay, fuzz
#   FUZZ_RUNS_SCALE=0.1 bash fuzz/run_fuzzers.sh   # a tenth of the runs
#
# Environment: TWINSWEEP_FUZZ_BUILD (build folder, default build-fuzz in the
# repository), FUZZ_RUNS_SCALE (multiplies every run count), FUZZ_JOBS
# (parallel compile jobs). Crash inputs land in the build folder's
# fuzz-artifacts/, logs in fuzz-logs/; the committed corpus is never written.
set -u -o pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TWINSWEEP_FUZZ_BUILD:-$root/build-fuzz}
scale=${FUZZ_RUNS_SCALE:-1}
jobs=${FUZZ_JOBS:-$(nproc)}

# target, runs, max_len. The runs are sized to about a minute each on the
# reference machine (15 cores, tmpfs scratch): the whole run forks one or
# two runs per input (about 65 inputs/s), the tracking-file target syncs two
# files per input (about 900/s), the companion rewrite writes three small
# files per input (about 10,000/s), the others run in process (20,000 to
# 30,000/s; the archive target, which writes and syncs a new archive for
# the inputs that open, about 16,000/s).
targets=(
  "fuzz_run 3900 32768"
  "fuzz_tracking_file 55000 66000"
  "fuzz_options 1100000 1024"
  "fuzz_control_file 1700000 4096"
  "fuzz_companion_rewrite 550000 8192"
  "fuzz_archive 1000000 16384"
)

say() { printf 'run_fuzzers: %s\n' "$*"; }

# --- Tools -----------------------------------------------------------------

missing=()
command -v clang >/dev/null || missing+=(clang)
command -v clang++ >/dev/null || missing+=(clang)
command -v cmake >/dev/null || missing+=(cmake)
if command -v clang >/dev/null; then
  runtime=$(clang -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a
  [[ -f $runtime ]] || missing+=(libclang-rt-14-dev)
fi
if ((${#missing[@]} > 0)); then
  say "installing ${missing[*]}"
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq "${missing[@]}"; } >/dev/null; then
    say "FAIL: cannot install ${missing[*]}"
    exit 1
  fi
fi

# --- Build -----------------------------------------------------------------

start=$SECONDS
mkdir -p "$build"
if ! CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTWINSWEEP_FUZZ=ON \
    -DTWINSWEEP_SANITIZE=OFF -DTWINSWEEP_TESTS=OFF \
    >"$build/fuzz-configure.log" 2>&1; then
  cat "$build/fuzz-configure.log"
  say "FAIL: configure"
  exit 1
fi
# Only the fuzz targets: the rest of the tree is the gcc build's business.
if ! cmake --build "$build" --target twinsweep_fuzzers -j"$jobs" \
    >"$build/fuzz-build.log" 2>&1; then
  grep -E 'error|Error' "$build/fuzz-build.log" | head -40
  say "FAIL: build (log: $build/fuzz-build.log)"
  exit 1
fi
say "built in $((SECONDS - start)) s"

bin=$build/fuzz
logs=$build/fuzz-logs
artifacts=$build/fuzz-artifacts
work=$build/fuzz-work
rm -rf "$logs" "$artifacts" "$work"
mkdir -p "$logs" "$artifacts" "$work"

# A log that holds any report is a failure, whatever the exit code says.
reported() {
  grep -qE '==ERROR|ERROR: libFuzzer|runtime error:|fuzz: |WARNING: .*Sanitizer' "$1"
}

# The last "cov: N ft: N corp: N/..." figures of a libFuzzer log.
coverage() {
  grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$1" | tail -n 1
}

# The targets' scratch folders go in one folder of ours, removed at the end
# also after a crash (an aborting target cannot remove its own). Memory when
# there is some: every remove-mode run syncs its files.
scratch_base=/dev/shm
[[ -d $scratch_base && -w $scratch_base ]] || scratch_base=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_base/twinsweep-fuzz-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
export TWINSWEEP_FUZZ_TMPDIR=$scratch

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=0
summaries=()
for entry in "${targets[@]}"; do
  read -r target runs maxlen <<<"$entry"
  runs=$(awk -v r="$runs" -v s="$scale" 'BEGIN { n = int(r * s); print n < 1 ? 1 : n }')
  corpus=$root/fuzz/corpus/$target
  seeds=$(find "$corpus" -type f | wc -l)

  # Replay: every seed once, every run of the whole-run target leak-checked.
  t0=$SECONDS
  TWINSWEEP_FUZZ_LEAK_EVERY=1 "$bin/$target" -runs=0 -detect_leaks=1 \
      -max_len="$maxlen" -artifact_prefix="$artifacts/$target-" "$corpus" \
      >"$logs/$target.replay.log" 2>&1
  rc=$?
  if ((rc != 0)) || reported "$logs/$target.replay.log"; then
    tail -n 60 "$logs/$target.replay.log"
    summaries+=("$target: FAIL replaying $seeds seeds (exit $rc, log $logs/$target.replay.log)")
    failed=1
    continue
  fi

  # Fuzzing: new inputs go to a scratch corpus, never to the committed one.
  mkdir -p "$work/$target"
  TWINSWEEP_FUZZ_LEAK_EVERY=4 "$bin/$target" -seed=1 -runs="$runs" \
      -max_len="$maxlen" -detect_leaks=1 -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$work/$target" "$corpus" \
      >"$logs/$target.fuzz.log" 2>&1
  rc=$?
  seconds=$((SECONDS - t0))
  if ((rc != 0)) || reported "$logs/$target.fuzz.log"; then
    tail -n 80 "$logs/$target.fuzz.log"
    found=$(find "$artifacts" -name "$target-*" | head -n 1)
    summaries+=("$target: FAIL after fuzzing (exit $rc, input ${found:-none}, log $logs/$target.fuzz.log)")
    failed=1
    continue
  fi
  line="$target: ok, $seeds seeds replayed, $runs runs fuzzed in ${seconds} s, $(coverage "$logs/$target.fuzz.log")"
  outcomes=$(grep -oE 'run exit codes .*' "$logs/$target.fuzz.log" | tail -n 1)
  [[ -n $outcomes ]] && line+=", $outcomes"
  summaries+=("$line")
done

for line in "${summaries[@]}"; do say "$line"; done
say "total $((SECONDS - start)) s"
if ((failed)); then
  say "FAIL"
  exit 1
fi
say "ok"
