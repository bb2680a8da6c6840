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

if ! printf '%s\0' "${files[@]}" | xargs -0 -r -n 40 -P "$(nproc)" "$tool" "${mode[@]}"; then
  echo "format check: the files above differ from .clang-format; scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
