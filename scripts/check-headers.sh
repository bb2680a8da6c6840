#!/usr/bin/env bash
# Parses each of our headers alone, with the build's include paths and
# definitions and no precompiled header: a header that leans on what the
# precompiled header (or the file including it) brought in before it breaks
# the next file that includes it first, and every build without that
# precompiled header. Syntax only, warnings as errors as in the build.
#
# Usage: check-headers.sh [build folder] [header ...]   (default build/asan)
# The build folder need only be configured: its compile_commands.json gives
# the flags. Without headers, every header of manager/, tests/ and bench/
# but those of another system (*_mac.h, *_win.h).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/asan}
[ $# -gt 0 ] && shift
out="$build/header-check"

# One header (the script calls itself for each, in parallel).
if [ "${1:-}" = --one ]; then
  header=$2
  mapfile -t flags <"$out/flags"
  log="$out/logs/$(echo "$header" | tr / _).log"
  # Included into an empty file rather than compiled as the main one, where
  # GCC warns of its #pragma once.
  c++ "${flags[@]}" -fsyntax-only -include "$PWD/$header" -x c++ /dev/null >"$log" 2>&1 ||
    { echo "== $header"; cat "$log"; exit 1; }
  exit 0
fi

commands="$build/compile_commands.json"
if [ ! -f "$commands" ]; then
  echo "header check: $commands is missing (configure $build first)" >&2
  exit 1
fi
rm -rf "$out" && mkdir -p "$out/logs"
# The include paths and definitions of every file the build compiles (the
# test programs' take in GoogleTest's and QtTest's), one set for all.
python3 - "$commands" >"$out/flags" <<'EOF'
import json, shlex, sys
seen, names = [], set()
for entry in json.load(open(sys.argv[1])):
    words = shlex.split(entry["command"])
    for i, word in enumerate(words):
        if word in ("-I", "-isystem"):
            flag = (word, words[i + 1])
        elif word.startswith("-I"):
            flag = (word,)
        elif word.startswith("-D") and not word.endswith("_EXPORTS"):
            # A macro once: the test folders each give their own folder.
            name = word.split("=")[0]
            if name in names:
                continue
            names.add(name)
            flag = (word,)
        else:
            continue
        if flag not in seen:
            seen.append(flag)
for flag in seen:
    print("\n".join(flag))
EOF
printf '%s\n' -std=c++20 -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers -Wno-subobject-linkage >>"$out/flags"

if [ $# -gt 0 ]; then
  headers=("$@")
else
  mapfile -t headers < <(find manager tests bench -name '*.h' | grep -v -E '_(mac|win)\.h$' | sort)
fi
jobs=${OSTREVAN_JOBS:-$(nproc)}
if ! printf '%s\n' "${headers[@]}" | xargs -P "$jobs" -I{} bash "$0" "$build" --one {} >"$out/errors"; then
  grep -E '^== |error' "$out/errors" | head -n 60
  echo "header check: $(grep -c '^== ' "$out/errors") of ${#headers[@]} headers do not compile alone (all in $out/errors)"
  exit 1
fi
echo "header check: ${#headers[@]} headers compile alone"
