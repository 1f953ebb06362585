#!/usr/bin/env bash
# Times remove-mode runs of twnsweep started at once from many nodes, each on
# a packet of its own, against one tracking file, as a multi-node BBS starts
# them from every node's mail door; against the same runs one after another.
#
#   bench/many_nodes.sh [BUILD_DIR] [MIB] [ROUNDS] [RUNS]
#
# Generates RUNS packets (default 16) of about MIB MiB each (default 0.25, a
# node's packet; a fraction is allowed), each of messages of its own. In each
# of ROUNDS rounds (default 5):
#   alone     the runs one after another on a fresh tracking file, each
#             timed from fork to exit; the figure is the sum of their times
#   at once   the runs all started together on a fresh tracking file, timed
#             from the first start to the last exit
# Each run gets a fresh copy of its packet, not timed. Prints the median
# of each and their ratio, at once / alone: the runs hold the tracking
# file's lock from the load to the save, so they take their turns, and what
# the ratio adds above 1 is the time lost between one run's release of the
# lock and the next run's taking it. The goal is at most 1.5.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mib=${2:-0.25}
rounds=${3:-5}
runs=${4:-16}
tool="$build/twnsweep"
for t in "$tool" "$build/make_bench_packet" "$build/time_run"; do
  [[ -x $t ]] || { echo "many_nodes.sh: no $t (build it first)" >&2; exit 2; }
done
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}" twinsweep-nodes.XXXXXX)
trap 'rm -rf "$work"' EXIT

for ((k = 1; k <= runs; k++)); do
  mkdir -p "$work/src$k" "$work/node$k"
  "$build/make_bench_packet" "$work/src$k" "$mib" "$k"
  rm -f "$work/src$k/FULL.CRC"
done

fresh() {  # fresh packets and an empty tracking file, not timed
  for ((k = 1; k <= runs; k++)); do
    cp "$work/src$k/MESSAGES.DAT" "$work/node$k/MESSAGES.DAT"
    rm -f "$work/node$k/MESSAGES.BAK"
  done
  : >"$work/MSGSDUPE.CRC"
  sync
}

# Starts every run at once and waits for all; run by time_run, which times
# it. Each run's exit code goes to node<k>/rc: 0 and 1 are normal ends.
cat >"$work/at_once.sh" <<EOF
#!/usr/bin/env bash
for ((k = 1; k <= $runs; k++)); do
  (cd "$work/node\$k" && "$tool" MESSAGES.DAT -CF:"$work/MSGSDUPE.CRC" \
     >/dev/null 2>&1; echo \$? >rc) &
done
wait
EOF
chmod +x "$work/at_once.sh"

check() {  # every run of the last batch ended normally
  for ((k = 1; k <= runs; k++)); do
    rc=$(cat "$work/node$k/rc")
    [[ $rc == 0 || $rc == 1 ]] ||
      { echo "many_nodes.sh: run $k ended with $rc" >&2; exit 1; }
  done
}

for ((r = 1; r <= rounds; r++)); do
  fresh
  sum=0
  for ((k = 1; k <= runs; k++)); do
    (cd "$work/node$k" && "$build/time_run" "$work/one" "$tool" MESSAGES.DAT \
       -CF:"$work/MSGSDUPE.CRC")
    sum=$(echo "$sum + $(cut -d' ' -f1 "$work/one")" | bc -l)
  done
  echo "alone $sum" >>"$work/times"
  fresh
  "$build/time_run" "$work/one" "$work/at_once.sh"
  check
  echo "at_once $(cut -d' ' -f1 "$work/one")" >>"$work/times"
done

median() {  # name
  awk -v n="$1" '$1 == n { print $2 }' "$work/times" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

size=$(stat -c %s "$work/src1/MESSAGES.DAT")
alone=$(median alone)
at_once=$(median at_once)
printf '%d runs, packets of about %d bytes, %d rounds, medians\n' \
  "$runs" "$size" "$rounds"
printf 'alone (sum)  %8.3f s\n' "$alone"
printf 'at once      %8.3f s\n' "$at_once"
printf 'at once / alone %.2f (goal at most 1.5)\n' \
  "$(echo "$at_once / $alone" | bc -l)"
