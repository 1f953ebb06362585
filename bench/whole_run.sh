#!/usr/bin/env bash
# Times whole runs of twnsweep against a durable copy of the same packet.
#
#   bench/whole_run.sh [BUILD_DIR] [MIB] [ROUNDS] [OTHER_BUILD_DIR]
#
# Makes three packets of about MIB MiB (default 64) with make_bench_packet:
#   gen        generated messages, a few percent of them repeats
#   blank      the same kind, a quarter of the lines ending in a blank
#   real       the messages of ../shared/realdata/synchronet321-hispamsx
#              repeated, each copy made new (skipped, with the path, when
#              that packet is absent; nothing of it is kept)
# Then, interleaved in each of ROUNDS rounds (default 5), for each packet:
#   copy       dd bs=256K conv=fsync of the packet (a remove-mode run syncs
#              its new file too)
#   read       dd bs=256K of=/dev/null of the packet, in the page cache
#   empty      remove mode, empty tracking file
#   full       remove mode, tracking file of 32,755 keys that never match
#   third      remove mode, a full tracking file (and its hash file) that
#              holds every third message of the packet
#   keep       keep mode, empty tracking file
#   ndx        remove mode, empty tracking file, -NDX
# and once per round the usage screen (the process's own footprint). It
# prints per packet each case's median wall time and CPU time (user +
# sys), the median of the round-by-round ratios of each to its reference
# with their spread (lowest and highest of the rounds' middle half) -- the
# durable copy for the remove-mode runs, the read for keep mode, the empty
# run for -NDX -- and the median peak memory above the usage screen's.
#
# With OTHER_BUILD_DIR, a change is measured against an older build in the
# same run: every round runs each case with both builds' twnsweep on the same
# packet, back to back, the new build (BUILD_DIR) first in odd rounds and the
# old one (OTHER_BUILD_DIR) first in even rounds, so neither always runs on
# the warmer machine. The report adds, per case, the new build's wall and
# CPU time as a ratio to the old one's (medians of the rounds' ratios) and
# how many KiB higher its peak memory is. The packet generator and the run
# timer come from BUILD_DIR; OTHER_BUILD_DIR needs only twnsweep.
#
# The CPUs of a shared machine differ in speed and load: run the script
# under taskset -c N to keep every process on one CPU.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
mib=${2:-64}
rounds=${3:-5}
other=""
[[ -z ${4:-} ]] || other=$(cd "$4" && pwd)
real="$root/../shared/realdata/synchronet321-hispamsx/extracted/MESSAGES.DAT"
needed=("$build/twnsweep" "$build/make_bench_packet" "$build/time_run")
[[ -z $other ]] || needed+=("$other/twnsweep")
for t in "${needed[@]}"; do
  [[ -x $t ]] || { echo "whole_run.sh: no $t (build it first)" >&2; exit 2; }
done
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}" twinsweep-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

packets=()
make_packet() {  # name, then make_bench_packet's arguments after DIR MIB
  local name=$1 status=0; shift
  mkdir "$work/$name"
  "$build/make_bench_packet" "$work/$name" "$mib" "$@" || status=$?
  case $status in
    0) packets+=("$name") ;;
    3) echo "whole_run.sh: packet $name skipped" ;;
    *) echo "whole_run.sh: make_bench_packet failed for $name" >&2; exit 1 ;;
  esac
}
make_packet gen
make_packet blank --blank-ended 25
make_packet real --from "$real"
mkdir "$work/run"

measure() {  # packet case build round, then the command
  local packet=$1 name=$2 b=$3 r=$4; shift 4
  # The runs end with 0, 1 or (the usage screen) 2; only the times matter.
  "$build/time_run" "$work/one" "$@"
  echo "$packet $name $b $r $(cat "$work/one")" >>"$work/times"
}

fresh() {  # a fresh copy of the packet to run on, not timed
  rm -rf "$work/run" && mkdir "$work/run"
  cp "$work/$1/MESSAGES.DAT" "$work/$1/CONTROL.DAT" "$work/run/"
  sync
}

run_case() {  # packet case build round
  local packet=$1 name=$2 b=$3 r=$4 tool
  if [[ $b == new ]]; then tool=$build/twnsweep; else tool=$other/twnsweep; fi
  cd "$work"
  if [[ $name == baseline ]]; then measure - baseline "$b" "$r" "$tool"; return; fi
  fresh "$packet"
  cd "$work/run"
  case $name in
    empty) measure "$packet" "$name" "$b" "$r" "$tool" MESSAGES.DAT -CF:t.crc ;;
    full)
      cp "$work/$packet/FULL.CRC" t.crc
      measure "$packet" "$name" "$b" "$r" "$tool" MESSAGES.DAT -CF:t.crc ;;
    third)
      cp "$work/$packet/THIRD.CRC" t.crc
      cp "$work/$packet/THIRD.CRX" t.CRX
      measure "$packet" "$name" "$b" "$r" "$tool" MESSAGES.DAT -CF:t.crc ;;
    keep) measure "$packet" "$name" "$b" "$r" "$tool" MESSAGES.DAT -NoK -CF:t.crc ;;
    ndx) measure "$packet" "$name" "$b" "$r" "$tool" MESSAGES.DAT -NDX -CF:t.crc ;;
  esac
}

builds=(new)
[[ -z $other ]] || builds=(new old)
cases=(empty full third keep ndx)
for ((r = 1; r <= rounds; r++)); do
  order=("${builds[@]}")
  if ((r % 2 == 0)) && [[ -n $other ]]; then order=(old new); fi
  for b in "${order[@]}"; do run_case - baseline "$b" "$r"; done
  for p in "${packets[@]}"; do
    rm -f "$work/copy.dat"
    measure "$p" copy - "$r" dd if="$work/$p/MESSAGES.DAT" of="$work/copy.dat" \
      bs=256K conv=fsync
    rm -f "$work/copy.dat"
    cat "$work/$p/MESSAGES.DAT" >/dev/null
    measure "$p" read - "$r" dd if="$work/$p/MESSAGES.DAT" of=/dev/null bs=256K
    for c in "${cases[@]}"; do
      for b in "${order[@]}"; do run_case "$p" "$c" "$b" "$r"; done
    done
  done
done

printf 'whole_run.sh: %s MiB, %d rounds, %s\n' "$mib" "$rounds" "$build"
[[ -z $other ]] || printf 'old build: %s\n' "$other"
for p in "${packets[@]}"; do
  printf '%s: %d bytes\n' "$p" "$(stat -c %s "$work/$p/MESSAGES.DAT")"
done
# Lines of the times: packet case build round wall cpu maxrss_kib.
awk -v builds="${builds[*]}" -v packets="${packets[*]}" '
function median(list,    n, v, i, j, t) {  # a space-separated list of numbers
  n = split(list, v, " ")
  for (i = 2; i <= n; i++) {
    t = v[i]
    for (j = i - 1; j >= 1 && v[j] + 0 > t + 0; j--) v[j + 1] = v[j]
    v[j + 1] = t
  }
  if (n == 0) return 0
  lo = v[int((n + 3) / 4)]; hi = v[n + 1 - int((n + 3) / 4)]
  return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function add(key, value) { list[key] = list[key] " " value }
{
  key = $1 SUBSEP $2 SUBSEP $3
  wall[key, $4] = $5; cpu[key, $4] = $6
  add(key SUBSEP "wall", $5); add(key SUBSEP "cpu", $6); add(key SUBSEP "rss", $7)
  rounds[$4] = 1
}
function ratios(a, b, which,    r, out) {  # per-round ratios of key a to key b
  out = ""
  for (r in rounds) {
    if (which == "wall" && (a, r) in wall && wall[b, r] > 0)
      out = out " " wall[a, r] / wall[b, r]
    if (which == "cpu" && (a, r) in cpu && cpu[b, r] > 0)
      out = out " " cpu[a, r] / cpu[b, r]
  }
  return out
}
function spread(list, which,    m) {
  m = median(list)
  return sprintf("%5.2f (%4.2f-%4.2f)", m, lo, hi)
}
BEGIN {
  nb = split(builds, b, " "); np = split(packets, pk, " ")
  nc = split("copy read empty full third keep ndx", cs, " ")
}
END {
  for (i = 1; i <= nb; i++) base[b[i]] = median(list["-" SUBSEP "baseline" SUBSEP b[i] SUBSEP "rss"])
  for (q = 1; q <= np; q++) {
    p = pk[q]
    printf "\n%s%-6s %-5s %8s %8s %-18s %-18s %5s %9s\n", "", p, "build", "wall_s", "cpu_s",
      "wall/ref (spread)", "cpu/ref (spread)", "ref", "peak_KiB"
    for (c = 1; c <= nc; c++) {
      name = cs[c]
      for (i = 1; i <= nb; i++) {
        bb = (name == "copy" || name == "read") ? "-" : b[i]
        if (bb == "-" && i > 1) continue
        key = p SUBSEP name SUBSEP bb
        if (!((key SUBSEP "wall") in list)) continue
        ref = name == "keep" ? "read" : name == "ndx" ? "empty" : "copy"
        refkey = p SUBSEP ref SUBSEP (ref == "empty" ? bb : "-")
        w = median(list[key SUBSEP "wall"]); u = median(list[key SUBSEP "cpu"])
        rss = median(list[key SUBSEP "rss"])
        printf "%-6s %-5s %8.3f %8.3f %-18s %-18s %5s %9d\n", name, bb == "-" ? "" : bb, w, u,
          spread(ratios(key, refkey, "wall")), spread(ratios(key, refkey, "cpu")), ref,
          bb == "-" ? 0 : rss - base[bb]
      }
    }
    if (nb < 2) continue
    printf "%-6s %-24s %-24s %16s\n", "run", "wall new/old (spread)", "cpu new/old (spread)",
      "peak new-old KiB"
    for (c = 3; c <= nc; c++) {
      name = cs[c]
      nk = p SUBSEP name SUBSEP "new"; ok = p SUBSEP name SUBSEP "old"
      printf "%-6s %-24s %-24s %16d\n", name, spread(ratios(nk, ok, "wall")),
        spread(ratios(nk, ok, "cpu")),
        median(list[nk SUBSEP "rss"]) - median(list[ok SUBSEP "rss"])
    }
  }
  if (nb == 2) printf "\nbaseline peak new-old %d KiB\n", base["new"] - base["old"]
}' "$work/times"
