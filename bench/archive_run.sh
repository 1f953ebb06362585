#!/usr/bin/env bash
# Times a run of twnsweep on a packet archive against the round trip that a
# sysop's batch file makes of the same archive today.
#
#   bench/archive_run.sh [BUILD_DIR] [MIB] [ROUNDS]
#
# Generates a packet of about MIB MiB (default 64) with a few percent of
# repeats (make_bench_packet) and packs its MESSAGES.DAT and CONTROL.DAT
# into ID.QWK with zip -q. Then, interleaved in each of ROUNDS rounds
# (default 5), each on a fresh copy of the archive after a sync, with an
# empty tracking file:
#   archive     twnsweep ID.QWK (remove mode)
#   roundtrip   unzip -q ID.QWK into a folder, twnsweep MESSAGES.DAT there,
#               zip -q of the same members, in the archive's order and at
#               zip's default level (the level the run deflates at too),
#               into a new archive, and sync of that archive (an fsync)
# and prints the median wall time and CPU time (user + sys) of each, the
# archive run's as a ratio to the round trip's (the goal: at most 1.0), and
# the sizes of the two new archives (the goal: within 2 %). Last, one more
# run of each under strace tells how long the tracking file's lock (bytes 2
# and 3) is held: from the fcntl that takes it to the one that gives it up.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mib=${2:-64}
rounds=${3:-5}
tool="$build/twnsweep"
for t in "$tool" "$build/make_bench_packet" "$build/time_run"; do
  [[ -x $t ]] || { echo "archive_run.sh: no $t (build it first)" >&2; exit 2; }
done
for p in zip unzip sync; do
  command -v "$p" >/dev/null || { echo "archive_run.sh: no $p" >&2; exit 2; }
done
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}" twinsweep-archive.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$build/make_bench_packet" "$work" "$mib" >/dev/null
(cd "$work" && zip -q ID.QWK MESSAGES.DAT CONTROL.DAT)
members=$(unzip -Z1 "$work/ID.QWK" | tr '\n' ' ')
mkdir "$work/run"

# The batch file's way, as one command for the timer.
cat >"$work/roundtrip.sh" <<EOF
#!/usr/bin/env bash
set -e
cd "$work/run"
rm -rf unpacked && mkdir unpacked && cd unpacked
unzip -q ../ID.QWK
"$tool" MESSAGES.DAT -CF:../t.crc >/dev/null || [ \$? -le 1 ]
zip -q ../RT.QWK $members
sync ../RT.QWK
EOF
chmod +x "$work/roundtrip.sh"

measure() {  # name, then the command; appends "name wall cpu maxrss_kib"
  local name=$1; shift
  "$build/time_run" "$work/one" "$@"
  echo "$name $(cat "$work/one")" >>"$work/times"
}

fresh() {  # a fresh copy of the archive, nothing else, not timed
  rm -rf "$work/run" && mkdir "$work/run"
  cp "$work/ID.QWK" "$work/run/ID.QWK"
  : >"$work/run/t.crc"
  sync
}

run_case() {
  fresh
  case $1 in
    archive) (cd "$work/run" && measure archive "$tool" ID.QWK -CF:t.crc) ;;
    roundtrip) measure roundtrip "$work/roundtrip.sh" ;;
  esac
}

cases=(archive roundtrip)
for ((r = 1; r <= rounds; r++)); do
  # The two take turns to go first.
  if ((r % 2)); then run_case archive; run_case roundtrip
  else run_case roundtrip; run_case archive; fi
done

median() {  # name column
  awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$work/times" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The sizes of the two new archives, from one more run of each.
fresh
(cd "$work/run" && "$tool" ID.QWK -CF:t.crc >/dev/null) || true
archive_size=$(stat -c %s "$work/run/ID.QWK")
fresh
"$work/roundtrip.sh"
roundtrip_size=$(stat -c %s "$work/run/RT.QWK")

# Seconds between the fcntl calls of a trace that take and give up the
# lock on bytes 2 and 3.
lock_time() {
  awk '/l_start=2, l_len=2/ && /F_WRLCK/ && / = 0$/ && !t0 { t0 = $2 }
       /l_start=2, l_len=2/ && /F_UNLCK/ { t1 = $2 }
       END { if (t0 && t1) printf "%.3f", t1 - t0; else print "?" }' "$1"
}
archive_lock="?"
roundtrip_lock="?"
if command -v strace >/dev/null; then
  fresh
  (cd "$work/run" && strace -f -ttt -e trace=fcntl -o "$work/archive.trace" \
      "$tool" ID.QWK -CF:t.crc >/dev/null) || true
  archive_lock=$(lock_time "$work/archive.trace")
  fresh
  sed -i "s|^\"$tool\"|strace -f -ttt -e trace=fcntl -o $work/roundtrip.trace \"$tool\"|" \
      "$work/roundtrip.sh"
  "$work/roundtrip.sh"
  roundtrip_lock=$(lock_time "$work/roundtrip.trace")
fi

size=$(stat -c %s "$work/MESSAGES.DAT")
rt_wall=$(median roundtrip 2)
rt_cpu=$(median roundtrip 3)
printf 'MESSAGES.DAT %d bytes in an archive of %d bytes, %d rounds, medians\n' \
  "$size" "$(stat -c %s "$work/ID.QWK")" "$rounds"
printf '%-10s %8s %8s %14s %14s %14s\n' run wall_s cpu_s wall/roundtrip \
  new_archive_B lock_held_s
for name in roundtrip archive; do
  if [[ $name == archive ]]; then bytes=$archive_size lock=$archive_lock
  else bytes=$roundtrip_size lock=$roundtrip_lock; fi
  printf '%-10s %8.3f %8.3f %14.3f %14d %14s\n' "$name" "$(median "$name" 2)" \
    "$(median "$name" 3)" "$(echo "$(median "$name" 2) / $rt_wall" | bc -l)" \
    "$bytes" "$lock"
done
printf 'archive/roundtrip: wall %.3f (goal <= 1.0), cpu %.3f, size %+.2f %% (goal within 2 %%)\n' \
  "$(echo "$(median archive 2) / $rt_wall" | bc -l)" \
  "$(echo "$(median archive 3) / $rt_cpu" | bc -l)" \
  "$(echo "($archive_size - $roundtrip_size) * 100 / $roundtrip_size" | bc -l)"
