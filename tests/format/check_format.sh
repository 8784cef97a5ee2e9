#!/usr/bin/env bash
# Fails when a tracked .cc/.h file of the tree differs from what clang-format makes of it
# with the tree's .clang-format. Usage: check_format.sh SOURCE_DIR [CLANG_FORMAT]
# The fix: clang-format -i on the files named (Debian's clang-format, scripts/install-deps.sh).
set -euo pipefail
root=$1
clang_format=${2:-clang-format}
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cc' '*.h')
else  # an unpacked archive: every source file outside the build folders
  mapfile -t files < <(find . -name '*.cc' -o -name '*.h' | grep -v '/build[^/]*/' | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "no source files found under $root" >&2
  exit 1
fi
"$clang_format" --dry-run --Werror "${files[@]}"
echo "${#files[@]} files formatted as .clang-format says"
