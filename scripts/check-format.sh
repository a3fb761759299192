#!/usr/bin/env bash
# Checks that every C++ file of src/, tests/ and bench/ is laid out as .clang-format says (the
# clang-format of Debian 12, 14.x: other versions may place a few tokens differently). Lists the
# files that are not and fails; `clang-format -i FILE` lays one out.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
                                      'bench/*.cpp' 'bench/*.h')
# One clang-format for every file: it names each file that differs in its warnings.
report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1) && status=0 || status=$?
mapfile -t unformatted < <(grep -oE '^[^:]+:[0-9]+:[0-9]+: (warning|error)' <<<"$report" | cut -d: -f1 | sort -u)
if [ "$status" -ne 0 ] && [ ${#unformatted[@]} -eq 0 ]; then
  echo "$report" >&2  # clang-format itself failed
  exit 1
fi

if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-format: ${#unformatted[@]} of ${#files[@]} C++ files are not laid out as .clang-format says:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "First differences:" >&2
  head -n 20 <<<"$report" >&2
  echo "Fix with: clang-format -i FILE..." >&2
  exit 1
fi
echo "check-format: ${#files[@]} C++ files laid out as .clang-format says"
