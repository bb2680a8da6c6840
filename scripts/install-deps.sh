#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need; only the
# missing ones, so a prepared machine pays nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
  qt6-image-formats-plugins  # without it Qt decodes no .webp (Spotlight pictures)
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev openssl
  libarchive-dev qtkeychain-qt6-dev zlib1g-dev libbrotli-dev
  gnome-keyring dbus-daemon  # a private Secret Service (dbus-run-session) for the credential store's own tests
  libgtest-dev libgmock-dev libbenchmark-dev
  git python3 python3-venv lsof xvfb xauth ca-certificates
  clang-format-14  # the format check: pinned, as other versions lay out some lines differently
  lld  # links the test build's many programs fast
  g++-mingw-w64-x86-64-posix  # compiles the Windows files for a syntax check
  chromium  # the editor page of "Edit in ComfyUI" is tested in headless Chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
