#!/usr/bin/env bash
# What the companion files cost a whole run, on the real Synchronet packet.
#
#   bench/companions_run.sh [BUILD_DIR] [ROUNDS] [SOURCE]
#
# SOURCE (default ../shared/realdata/synchronet321-hispamsx/extracted from
# the repository) holds the packet with its HEADERS.DAT (1.6 MB, 1,880
# sections) and VOTING.DAT; make_companion_packet repeats every twentieth
# message of it. Then, interleaved in each of ROUNDS rounds (default 21),
# each on a fresh copy on disk after a sync:
#   baseline   the usage screen: the process's own footprint
#   none       remove mode on the packet alone
#   headers    the same with HEADERS.DAT beside it
#   both       with HEADERS.DAT and VOTING.DAT
# and prints the median wall time, CPU time (user + sys) and peak memory
# above the baseline of each. What HEADERS.DAT costs the run is the headers
# run's median wall time less the none run's, shown as a share of the
# headers run's; the rewrite itself is timed apart, in process, by the
# micro-benchmark BM_RewriteRealHeaders when twinsweep_bench is built, and
# shown as a share of the same run, beside BM_CopyRealHeaders, a plain copy
# of the file, the least any rewrite of it costs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
rounds=${2:-21}
source=${3:-$root/../shared/realdata/synchronet321-hispamsx/extracted}
tool="$build/twnsweep"
for t in "$tool" "$build/make_companion_packet" "$build/time_run"; do
  [[ -x $t ]] || { echo "companions_run.sh: no $t (build it first)" >&2; exit 2; }
done
[[ -f $source/HEADERS.DAT ]] || {
  echo "companions_run.sh: no real packet in $source" >&2; exit 2; }
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}" twinsweep-companions.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/packet" "$work/run"
"$build/make_companion_packet" "$source" "$work/packet" 20

measure() {  # name, then the command; appends "name wall cpu maxrss_kib"
  local name=$1; shift
  "$build/time_run" "$work/one" "$@"
  echo "$name $(cat "$work/one")" >>"$work/times"
}

run_case() {
  cd "$work"
  rm -rf run && mkdir run && cd run
  if [[ $1 == baseline ]]; then measure baseline "$tool"; return; fi
  cp "$work/packet/MESSAGES.DAT" "$work/packet/CONTROL.DAT" .
  case $1 in
    headers) cp "$work/packet/HEADERS.DAT" . ;;
    both) cp "$work/packet/HEADERS.DAT" "$work/packet/VOTING.DAT" . ;;
  esac
  sync
  measure "$1" "$tool" MESSAGES.DAT -CF:t.crc
}

cases=(none headers both)
run_case baseline
for ((r = 1; r <= rounds; r++)); do
  # A different order each round, so that no case always runs first.
  for ((i = 0; i < ${#cases[@]}; i++)); do
    run_case "${cases[$(((i + r) % ${#cases[@]}))]}"
  done
done

median() {  # name column
  awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$work/times" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

base_rss=$(median baseline 4)
printf 'real packet, every twentieth message repeated, %d rounds, medians\n' "$rounds"
printf '%-8s %8s %8s %14s\n' run wall_ms cpu_ms peak_above_KiB
for name in none headers both; do
  printf '%-8s %8.3f %8.3f %14d\n' "$name" \
    "$(echo "$(median "$name" 2) * 1000" | bc -l)" \
    "$(echo "$(median "$name" 3) * 1000" | bc -l)" \
    "$(( $(median "$name" 4) - base_rss ))"
done
headers_wall=$(median headers 2)
none_wall=$(median none 2)
printf 'HEADERS.DAT: %.3f ms more wall time than without it, %.1f %% of the run\n' \
  "$(echo "($headers_wall - $none_wall) * 1000" | bc -l)" \
  "$(echo "($headers_wall - $none_wall) * 100 / $headers_wall" | bc -l)"
if [[ -x $build/twinsweep_bench ]]; then
  micro() {  # the benchmark's median wall time in ms
    "$build/twinsweep_bench" --benchmark_filter="$1" --benchmark_repetitions=9 \
      --benchmark_report_aggregates_only=true --benchmark_format=csv \
      2>/dev/null | awk -F, '/_median/ { print $3 }'
  }
  for b in 'BM_RewriteRealHeaders/8192$' 'BM_CopyRealHeaders$'; do
    t=$(micro "$b")
    [[ -n $t ]] || continue
    printf '%s (in process, median): %.3f ms, %.1f %% of the headers run\n' \
      "${b%%[/$]*}" "$t" "$(echo "$t * 100 / ($headers_wall * 1000)" | bc -l)"
  done
fi
