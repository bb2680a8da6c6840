#!/usr/bin/env bash
# Fails when one of our own C++ files differs from .clang-format. The
# version is pinned: another clang-format lays out some lines differently.
# `scripts/check-format.sh --fix` rewrites the files instead.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=clang-format-14
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "format check: $tool is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

mode=(--dry-run --Werror)
if [ "${1:-}" = "--fix" ]; then mode=(-i); fi

# Tracked files and new ones not yet added, in our own folders only (a file
# deleted but not yet committed is skipped).
files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files --cached --others --exclude-standard -z -- 'manager/*' 'tests/*' 'bench/*' \
  | grep -z -E '\.(cpp|h|mm)$')

failed=0
if ! printf '%s\0' "${files[@]}" | xargs -0 -r -n 40 -P "$(nproc)" "$tool" "${mode[@]}"; then
  failed=1
fi

# The translation tables are text included between the braces of a table
# in translations_table.cpp: alone they are no C++, so each is formatted as
# it stands there, between a table's first and last lines, and compared or
# written back without them.
open_line='const TranslationEntry TABLE[] = {'
close_line='};'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
while IFS= read -r -d '' f; do
  [ -f "$f" ] || continue
  { printf '%s\n' "$open_line"; cat "$f"; printf '%s\n' "$close_line"; } \
    | "$tool" --assume-filename=manager/app/translations_table.cpp >"$work/table"
  if [ "$(head -n 1 "$work/table")" != "$open_line" ] || [ "$(tail -n 1 "$work/table")" != "$close_line" ]; then
    echo "$f: formatted inside its table, it no longer stands between the table's own lines" >&2
    failed=1
    continue
  fi
  sed '1d;$d' "$work/table" >"$work/inner"
  if cmp -s "$work/inner" "$f"; then continue; fi
  if [ "${1:-}" = "--fix" ]; then
    cat "$work/inner" >"$f"
  else
    diff -u "$f" "$work/inner" --label "$f" --label "$f (formatted)" >&2 || true
    failed=1
  fi
done < <(git ls-files --cached --others --exclude-standard -z -- 'manager/app/translations/*.inc')

if [ "$failed" != 0 ]; then
  echo "format check: the files above differ from .clang-format; scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
