#!/bin/sh
# Checks that every C and C++ file git tracks is laid out as .clang-format
# says; lists the files that are not. `scripts/format-check.sh --fix`
# rewrites them instead.
# Exit status: 0 all formatted, 1 some are not, 2 no clang-format.
set -eu
cd "$(dirname "$0")/.."
tool=${CLANG_FORMAT:-clang-format}
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "format-check: $tool not found (Debian package clang-format)" >&2
  exit 2
fi
files=$(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  # shellcheck disable=SC2086
  "$tool" -i $files
  exit 0
fi
bad=""
for f in $files; do
  "$tool" --dry-run --Werror "$f" >/dev/null 2>&1 || bad="$bad $f"
done
if [ -n "$bad" ]; then
  echo "format-check: not laid out as .clang-format says (scripts/format-check.sh --fix):" >&2
  for f in $bad; do echo "  $f" >&2; done
  exit 1
fi
echo "format-check: $(echo "$files" | wc -l) files formatted"
