#!/usr/bin/env bash
# Parses every file that a Windows build compiles with the MinGW-w64 cross
# compiler against Windows' own API headers, so that code no Linux build sees
# still compiles. Each file gets the precompiled header CMake forces into it
# on every platform: <QtWidgets> for the UI library, <QtCore> and the
# standard ones for the core. On Windows <QtWidgets> brings in windows.h,
# whose macros (near, far, small, ERROR, interface, ...) break names that
# compile on Linux; only a parse with those headers in finds that. Both
# headers are precompiled once per run, so a file costs its own parse only.
# Syntax only: nothing is linked or run.
#
# Usage: check-windows.sh [--out folder] [file ...]   (default build/windows-check)
# Without files, every file a Windows build compiles; with files, those.
# Fails when any file has an error, and prints the errors.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
out=build/windows-check
if [ "${1:-}" = --out ]; then out=$2; shift 2; fi
inc="$out/include"
arch=/usr/include/x86_64-linux-gnu
qt=$arch/qt6

flags=(-std=c++20 -w -DUNICODE -D_UNICODE -I. -I"$inc" -I"$qt")
for m in QtCore QtGui QtWidgets QtSvg QtNetwork QtDBus; do flags+=(-I"$qt/$m"); done

# The precompiled header a file gets: as manager/CMakeLists.txt gives them
# to the two libraries; main.cpp, the program's own, has none.
pch_of() {
  case $1 in
    manager/main.cpp) ;;
    manager/*/ui/*) echo "$out/pch/ui.h" ;;
    *) echo "$out/pch/core.h" ;;
  esac
}

# One file (the script calls itself for each, in parallel).
if [ "${1:-}" = --one ]; then
  file=$2
  flog="$out/logs/$(echo "$file" | tr / _).log"
  pch=$(pch_of "$file")
  "$cxx" "${flags[@]}" ${pch:+-include "$pch"} -fsyntax-only "$file" >"$flog" 2>&1 ||
    { echo "== $file"; cat "$flog"; exit 1; }
  exit 0
fi

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "windows check: $cxx is missing (package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

# Only the third-party headers the code names, never /usr/include itself:
# glibc's headers there would define __GLIBC__ and let POSIX-only code pass.
rm -rf "$out" && mkdir -p "$inc/openssl" "$out/logs" "$out/pch"
ln -s /usr/include/nlohmann "$inc/nlohmann"
ln -s /usr/include/httplib.h "$inc/httplib.h"
ln -s /usr/include/qt6keychain "$inc/qt6keychain"
ln -s "$arch/curl" "$inc/curl"
ln -s /usr/include/archive.h "$inc/archive.h"
ln -s /usr/include/archive_entry.h "$inc/archive_entry.h"
for h in /usr/include/openssl/*.h "$arch"/openssl/*.h; do ln -sf "$h" "$inc/openssl/"; done

# The files CMake builds on Windows: the platform rule of cmake/Ostrevan.cmake
# (no *_mac, *_linux or *_posix file), main.cpp included.
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find manager -name '*.cpp' | grep -v -E '_(mac|linux|posix)\.cpp$' | sort)
fi

printf '#pragma once\n#include <QtCore>\n#include <nlohmann/json.hpp>\n#include <string>\n#include <vector>\n#include <filesystem>\n' \
  >"$out/pch/core.h"
printf '#pragma once\n#include <QtWidgets>\n#include <nlohmann/json.hpp>\n' >"$out/pch/ui.h"
for h in core ui; do
  "$cxx" "${flags[@]}" -x c++-header "$out/pch/$h.h" -o "$out/pch/$h.h.gch" >"$out/logs/pch_$h.log" 2>&1 &
done
for h in core ui; do
  if ! wait -n; then
    cat "$out"/logs/pch_*.log
    echo "windows check: the precompiled headers do not build" >&2
    exit 1
  fi
done
# A header GCC finds unfit is parsed again for every file, unseen: a run
# that took minutes more. It says so under -H ("!" for a header it used).
echo >"$out/pch/probe.cpp"
for h in core ui; do
  if ! "$cxx" "${flags[@]}" -include "$out/pch/$h.h" -fsyntax-only -H "$out/pch/probe.cpp" 2>&1 |
    grep -q "^! .*$h.h.gch"; then
    echo "windows check: the precompiled header $h.h.gch is not used" >&2
    exit 1
  fi
done

jobs=${OSTREVAN_JOBS:-$(nproc)}
if ! printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} bash "$0" --out "$out" --one {} >"$out/errors"; then
  grep -E '^== |error' "$out/errors" | head -n 60
  echo "windows check: $(grep -c '^== ' "$out/errors") of ${#files[@]} files do not compile for Windows (all in $out/errors)"
  exit 1
fi
echo "windows check: ${#files[@]} files compile for Windows"
