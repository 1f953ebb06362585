#!/usr/bin/env bash
# Times whole runs of twnsweep against a durable copy of the same packet.
#
#   bench/whole_run.sh [BUILD_DIR] [MIB] [ROUNDS] [OTHER_BUILD_DIR]
#
# Generates a packet of about MIB MiB (default 64) with a few percent of
# repeats, then, interleaved in each of ROUNDS rounds (default 5):
#   copy       dd bs=256K conv=fsync of the packet (a remove-mode run syncs
#              its new file too)
#   empty      remove mode, empty tracking file
#   full       remove mode, tracking file of 32,755 keys that never match
#   keep       keep mode, empty tracking file
#   ndx        remove mode, empty tracking file, -NDX
# and prints the median wall time and CPU time (user + sys) of each, as
# seconds and as a ratio to the copy's, plus the peak memory above the
# process's baseline.
#
# With OTHER_BUILD_DIR, a change is measured against an older build in the
# same run: every round runs each case with both builds' twnsweep on the same
# packet, back to back, the new build (BUILD_DIR) first in odd rounds and the
# old one (OTHER_BUILD_DIR) first in even rounds, so neither always runs on
# the warmer machine; the baseline is then taken in every round too. The
# report shows each case for both builds, then per case (and for the
# baseline) the new build's median wall and CPU time as a ratio to the old
# one's and how many KiB higher its peak memory is. The packet generator and
# the run timer come from BUILD_DIR; OTHER_BUILD_DIR needs only twnsweep.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mib=${2:-64}
rounds=${3:-5}
tool="$build/twnsweep"
other=""
other_tool=""
round_cases=()
if [[ -n ${4:-} ]]; then
  other=$(cd "$4" && pwd)
  other_tool="$other/twnsweep"
fi
needed=("$tool" "$build/make_bench_packet" "$build/time_run")
[[ -z $other ]] || needed+=("$other_tool")
for t in "${needed[@]}"; do
  [[ -x $t ]] || { echo "whole_run.sh: no $t (build it first)" >&2; exit 2; }
done
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}" twinsweep-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/make_bench_packet" "$work" "$mib"
mkdir "$work/run"
cp "$work/CONTROL.DAT" "$work/run/"

measure() {  # name, then the command; appends "name wall cpu maxrss_kib"
  local name=$1; shift
  # The runs end with 0, 1 or (the usage screen) 2; only the times matter.
  "$build/time_run" "$work/one" "$@"
  echo "$name $(cat "$work/one")" >>"$work/times"
}

fresh() {  # a fresh copy of the packet to run on, not timed
  cp "$work/MESSAGES.DAT" "$work/run/MESSAGES.DAT"
  rm -f "$work/run/MESSAGES.BAK" "$work/run/"*.NDX "$work/run/t.crc"
  sync
}

run_case() {  # case, suffix of its name in the times ("" or @old), tool
  local name=$1$2 tool=$3
  # The usage screen: the process's own footprint.
  if [[ $1 == baseline ]]; then measure "$name" "$tool"; return; fi
  fresh
  case $1 in
    empty) measure "$name" "$tool" MESSAGES.DAT -CF:t.crc ;;
    full) cp "$work/FULL.CRC" t.crc; measure "$name" "$tool" MESSAGES.DAT -CF:t.crc ;;
    keep) measure "$name" "$tool" MESSAGES.DAT -NoK -CF:t.crc ;;
    ndx) measure "$name" "$tool" MESSAGES.DAT -NDX -CF:t.crc ;;
  esac
}

cases=(empty full keep ndx)
cd "$work/run"
# One build: its footprint once. Two: in every round, as a single reading
# scatters by a few hundred KiB and the builds' baselines are compared.
if [[ -z $other ]]; then
  run_case baseline "" "$tool"
else
  round_cases=(baseline)
fi
for ((r = 1; r <= rounds; r++)); do
  rm -f "$work/copy.dat"
  measure copy dd if="$work/MESSAGES.DAT" of="$work/copy.dat" bs=256K conv=fsync
  for c in "${round_cases[@]}" "${cases[@]}"; do
    if [[ -z $other ]]; then
      run_case "$c" "" "$tool"
    elif ((r % 2)); then
      run_case "$c" "" "$tool"; run_case "$c" @old "$other_tool"
    else
      run_case "$c" @old "$other_tool"; run_case "$c" "" "$tool"
    fi
  done
done

median() {  # name column
  awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$work/times" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {  # a / b, 0 when b is 0
  echo "if ($2 > 0) $1 / $2 else 0" | bc -l
}

size=$(stat -c %s "$work/MESSAGES.DAT")
base_rss=$(median baseline 4)
copy_wall=$(median copy 2)
copy_cpu=$(median copy 3)
empty_wall=$(median empty 2)
if [[ -z $other ]]; then
  printf 'packet %d bytes, %d rounds, medians\n' "$size" "$rounds"
  printf '%-6s %8s %8s %10s %10s %14s\n' run wall_s cpu_s wall/copy cpu/copy peak_above_KiB
  for name in copy empty full keep ndx; do
    wall=$(median "$name" 2); cpu=$(median "$name" 3); rss=$(median "$name" 4)
    printf '%-6s %8.3f %8.3f %10.2f %10.2f %14d\n' "$name" "$wall" "$cpu" \
      "$(echo "$wall / $copy_wall" | bc -l)" \
      "$(echo "if ($copy_cpu > 0) $cpu / $copy_cpu else 0" | bc -l)" \
      "$(( rss - base_rss ))"
  done
  printf 'keep/empty wall %.2f, ndx/empty wall %.2f\n' \
    "$(echo "$(median keep 2) / $empty_wall" | bc -l)" \
    "$(echo "$(median ndx 2) / $empty_wall" | bc -l)"
  exit 0
fi

# Two builds: each case for both, then the new one against the old one.
old_base_rss=$(median baseline@old 4)
old_empty_wall=$(median empty@old 2)
printf 'packet %d bytes, %d rounds, medians\n' "$size" "$rounds"
printf 'new %s\nold %s\n' "$build" "$other"
printf '%-6s %-5s %8s %8s %10s %10s %14s\n' run build wall_s cpu_s \
  wall/copy cpu/copy peak_above_KiB
printf '%-6s %-5s %8.3f %8.3f %10.2f %10.2f %14d\n' copy "" "$copy_wall" \
  "$copy_cpu" 1 1 "$(( $(median copy 4) - base_rss ))"
for name in "${cases[@]}"; do
  for b in new old; do
    if [[ $b == new ]]; then key=$name base=$base_rss
    else key=$name@old base=$old_base_rss; fi
    wall=$(median "$key" 2); cpu=$(median "$key" 3); rss=$(median "$key" 4)
    printf '%-6s %-5s %8.3f %8.3f %10.2f %10.2f %14d\n' "$name" "$b" \
      "$wall" "$cpu" "$(ratio "$wall" "$copy_wall")" \
      "$(ratio "$cpu" "$copy_cpu")" "$(( rss - base ))"
  done
done
# The peak difference is of the whole peaks: a larger footprint is a cost too.
printf '%-8s %12s %11s %16s\n' run wall_new/old cpu_new/old peak_new-old_KiB
for name in baseline "${cases[@]}"; do
  printf '%-8s %12.3f %11.3f %16d\n' "$name" \
    "$(ratio "$(median "$name" 2)" "$(median "$name@old" 2)")" \
    "$(ratio "$(median "$name" 3)" "$(median "$name@old" 3)")" \
    "$(( $(median "$name" 4) - $(median "$name@old" 4) ))"
done
printf 'keep/empty wall new %.2f old %.2f, ndx/empty wall new %.2f old %.2f\n' \
  "$(ratio "$(median keep 2)" "$empty_wall")" \
  "$(ratio "$(median keep@old 2)" "$old_empty_wall")" \
  "$(ratio "$(median ndx 2)" "$empty_wall")" \
  "$(ratio "$(median ndx@old 2)" "$old_empty_wall")"
