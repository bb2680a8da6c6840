#!/usr/bin/env bash
# Parses every file that a Windows build compiles (the *_win.cpp files and
# the _WIN32 branches of the shared ones) with the MinGW-w64 cross compiler
# against Windows' own API headers, so that code no Linux build sees still
# compiles. Syntax only: nothing is linked or run.
#
# Usage: check-windows.sh [--all] [output folder]   (default build/windows-check)
# By default only the files whose Windows build differs from the Linux one:
# the *_win.cpp files and every file that has a Windows branch or includes
# one of our headers that has one (the others are the Linux build's files,
# compiled by it). --all parses every file a Windows build compiles.
# Fails when any file has an error, and prints the errors.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
all=0
if [ "${1:-}" = --all ]; then all=1; shift; fi
out=${1:-build/windows-check}
inc="$out/include"
arch=/usr/include/x86_64-linux-gnu
qt=$arch/qt6

flags=(-fsyntax-only -std=c++20 -w -DUNICODE -D_UNICODE -I. -I"$inc" -I"$qt")
for m in QtCore QtGui QtWidgets QtSvg QtNetwork QtDBus; do flags+=(-I"$qt/$m"); done

# One file (the script calls itself for each, in parallel).
if [ "${2:-}" = --one ]; then
  file=$3
  flog="$out/logs/$(echo "$file" | tr / _).log"
  "$cxx" "${flags[@]}" "$file" >"$flog" 2>&1 || { echo "== $file"; cat "$flog"; exit 1; }
  exit 0
fi

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "windows check: $cxx is missing (package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

# Only the third-party headers the code names, never /usr/include itself:
# glibc's headers there would define __GLIBC__ and let POSIX-only code pass.
rm -rf "$out" && mkdir -p "$inc/openssl" "$out/logs"
ln -s /usr/include/nlohmann "$inc/nlohmann"
ln -s /usr/include/httplib.h "$inc/httplib.h"
ln -s /usr/include/qt6keychain "$inc/qt6keychain"
ln -s "$arch/curl" "$inc/curl"
ln -s /usr/include/archive.h "$inc/archive.h"
ln -s /usr/include/archive_entry.h "$inc/archive_entry.h"
for h in /usr/include/openssl/*.h "$arch"/openssl/*.h; do ln -sf "$h" "$inc/openssl/"; done

# The files CMake builds on Windows: the platform rule of cmake/Ostrevan.cmake
# (no *_mac, *_linux or *_posix file), main.cpp included.
mapfile -t files < <(find manager -name '*.cpp' | grep -v -E '_(mac|linux|posix)\.cpp$' | sort)
if [ "$all" -eq 0 ]; then
  branch='_WIN32|Q_OS_WIN'
  mapfile -t headers < <(grep -rlE "$branch" manager --include='*.h' | sort)
  picked=()
  for f in "${files[@]}"; do
    if [[ $f == *_win.cpp ]] || grep -qE "$branch" "$f"; then picked+=("$f"); continue; fi
    for h in "${headers[@]}"; do
      if grep -qF "#include \"$h\"" "$f"; then picked+=("$f"); break; fi
    done
  done
  files=("${picked[@]}")
fi

jobs=${OSTREVAN_JOBS:-$(nproc)}
if ! printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} bash "$0" "$out" --one {} >"$out/errors"; then
  grep -E '^== |error' "$out/errors" | head -n 60
  echo "windows check: $(grep -c '^== ' "$out/errors") of ${#files[@]} files do not compile for Windows (all in $out/errors)"
  exit 1
fi
echo "windows check: ${#files[@]} files compile for Windows"
