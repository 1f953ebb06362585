#!/usr/bin/env bash
# Checks that every tracked *.cc and *.h is formatted as .clang-format says.
# Prints each file that is not, with clang-format's first complaints about
# it, and exits 1 if there is any; exits 0 when all are formatted.
#
#   .ci/check_format.sh             # check the whole tree
#   clang-format -i FILE...         # reformat what it names
#
# CLANG_FORMAT names the binary (default clang-format; CI uses Debian's
# clang-format package, and other versions may break lines differently).
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}

if ! command -v "$clang_format" >/dev/null; then
  echo "check_format: $clang_format not found (apt-get install clang-format)" >&2
  exit 2
fi

checked=0
unformatted=()
while IFS= read -r -d '' file; do
  # A file deleted but not yet staged as deleted is not there to check.
  [[ -f $file ]] || continue
  checked=$((checked + 1))
  if ! report=$("$clang_format" --dry-run --Werror "$file" 2>&1); then
    unformatted+=("$file")
    printf '%s\n' "$report" | head -n 12
  fi
done < <(git ls-files -z -- '*.cc' '*.h')

if ((${#unformatted[@]} > 0)); then
  echo "check_format: ${#unformatted[@]} of $checked files not formatted" \
       "($("$clang_format" --version)):"
  printf '  %s\n' "${unformatted[@]}"
  echo "check_format: run clang-format -i on them"
  exit 1
fi
echo "check_format: $checked files formatted"
