#!/usr/bin/env bash
# Times whole runs of twnsweep against a durable copy of the same packet.
#
#   bench/whole_run.sh [BUILD_DIR] [MIB] [ROUNDS]
#
# Generates a packet of about MIB MiB (default 64) with a few percent of
# repeats, then, interleaved in each of ROUNDS rounds (default 5):
#   copy       dd bs=256K conv=fsync of the packet (a remove-mode run syncs
#              its new file too)
#   empty      remove mode, empty tracking file
#   full       remove mode, tracking file of 32,755 keys that never match
#   keep       keep mode, empty tracking file
#   ndx        remove mode, empty tracking file, -NDX
# and prints the median wall time and CPU time (user + sys) of each as a
# ratio, plus the peak memory above the process's baseline.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mib=${2:-64}
rounds=${3:-5}
tool="$build/twnsweep"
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

cd "$work/run"
measure baseline "$tool"  # the usage screen: the process's own footprint
for ((r = 1; r <= rounds; r++)); do
  rm -f "$work/copy.dat"
  measure copy dd if="$work/MESSAGES.DAT" of="$work/copy.dat" bs=256K conv=fsync
  fresh; measure empty "$tool" MESSAGES.DAT -CF:t.crc
  fresh; cp "$work/FULL.CRC" t.crc; measure full "$tool" MESSAGES.DAT -CF:t.crc
  fresh; measure keep "$tool" MESSAGES.DAT -NoK -CF:t.crc
  fresh; measure ndx "$tool" MESSAGES.DAT -NDX -CF:t.crc
done

median() {  # name column
  awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$work/times" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

size=$(stat -c %s "$work/MESSAGES.DAT")
base_rss=$(median baseline 4)
copy_wall=$(median copy 2)
copy_cpu=$(median copy 3)
empty_wall=$(median empty 2)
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
