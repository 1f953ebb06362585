#!/usr/bin/env bash
# Fails on any include of the program's own headers that points up or
# sideways between folders. The layers, top to bottom:
#   1 run
#   2 scanner, report
#   3 crcstore, writer, archive
#   4 qwk, output
#   5 platform
# A folder includes only from itself and from the levels below it. Tests
# (*_test.cc) may include from anywhere.
#
#   tests/checks/include_layers.sh [SOURCE_DIR]
set -u
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root/src" || exit 2

level() {
  case $1 in
    run) echo 1 ;;
    scanner | report) echo 2 ;;
    crcstore | writer | archive) echo 3 ;;
    qwk | output) echo 4 ;;
    platform) echo 5 ;;
    *) echo 0 ;;
  esac
}

bad=0
for file in */*.h */*.cc; do
  [ -f "$file" ] || continue
  case $file in *_test.cc) continue ;; esac
  folder=${file%%/*}
  own=$(level "$folder")
  if [ "$own" = 0 ]; then
    echo "src/$file: folder '$folder' has no layer"
    bad=1
    continue
  fi
  while IFS=: read -r line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([a-z_]+)\/.*/\1/' <<<"$text")
    [ "$target" = "$folder" ] && continue
    theirs=$(level "$target")
    if [ "$theirs" = 0 ] || [ "$theirs" -le "$own" ]; then
      echo "src/$file:$line: $folder/ (layer $own) includes $target/ (layer $theirs): $text"
      bad=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$file")
done
exit $bad
