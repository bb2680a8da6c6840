#!/usr/bin/env bash
# Starts the manager under a virtual X server with a temporary HOME and
# saves a picture of its window. Without --engine the start view is the
# Spotlight page, which shows its demo feed (the service address is closed).
#   scripts/screenshot.sh [--engine] [OUT.png] [PROGRAM]
# With --engine the test fake of ComfyUI is installed as the managed ComfyUI
# and the picture is taken once state.json says it is ready (default
# OUT.png build/screenshots/engine_page.png, else main_window.png).
# PROGRAM defaults to the first of build/release/ostrevan-manager and
# build/ostrevan-manager. OSTREVAN_SCREENSHOT_WAIT (seconds, default 6
# without --engine, 1 with it) is how long the window is given to draw.
set -euo pipefail
cd "$(dirname "$0")/.."

engine=false
if [ "${1:-}" = "--engine" ]; then engine=true; shift; fi
if $engine; then default_out=build/screenshots/engine_page.png; wait_s=1; ready='"comfyui_ready": true'; limit=60
else default_out=build/screenshots/main_window.png; wait_s=6; ready='"running": true'; limit=30; fi
out=${1:-$default_out}
program=${2:-}
if [ -z "$program" ]; then
  for candidate in build/release/ostrevan-manager build/ostrevan-manager; do
    if [ -x "$candidate" ]; then program=$candidate; break; fi
  done
fi
[ -n "$program" ] && [ -x "$program" ] || { echo "no ostrevan-manager found; build it first" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is needed (apt-get install xvfb)" >&2; exit 1; }

work=$(mktemp -d /tmp/ostrevan-shot.XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
mkdir -p "$home" "$work/fb"
if $engine; then
  comfy="$home/.ostrevan/comfyui_ostrevan"
  mkdir -p "$comfy/.venv/bin" "$home/.config/ostrevan-comfyui-bridge"
  python=$(python3 -c 'import sys; print(sys.executable)')
  cp tests/engine/fake_comfyui.py "$comfy/main.py"
  printf '#!/bin/sh\nexec %q "$@"\n' "$python" >"$comfy/.venv/bin/python"
  chmod +x "$comfy/.venv/bin/python"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
  printf '{\n  "port": %s,\n  "enable_spotlight": false\n}\n' "$port" >"$home/.config/ostrevan-comfyui-bridge/config.json"
fi

# A free display number.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
# -fbdir keeps the screen as an XWD file that we read back.
Xvfb ":$display" -screen 0 1280x800x24 -fbdir "$work/fb" -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

# Nothing remote is reachable: the remote base addresses point at a closed port.
closed="http://127.0.0.1:9"
env -i PATH="$PATH" HOME="$home" DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG=C.UTF-8 \
  OV_SUPABASE_URL="$closed" OV_SPOTLIGHT_API_BASE_URL="$closed" OV_ACCOUNT_PORTAL_URL="$closed" \
  OSTREVAN_COMFYUI_REPO_URL="$closed/ComfyUI.git" OSTREVAN_PYTORCH_INDEX_URL="$closed/whl" \
  OSTREVAN_UPDATE_BASE_URL="$closed/api/updates" \
  OSTREVAN_FFMPEG_BASE_URL="$closed/ffmpeg" \
  "$program" >"$work/manager.log" 2>&1 &
app_pid=$!

deadline=$((SECONDS + limit))
until grep -q "$ready" "$home/.ostrevan/state.json" 2>/dev/null; do
  if ! kill -0 "$app_pid" 2>/dev/null; then cat "$work/manager.log" >&2; echo "the manager ended" >&2; exit 1; fi
  [ $SECONDS -lt $deadline ] || { cat "$work/manager.log" >&2; echo "the manager did not get ready" >&2; exit 1; }
  sleep 0.2
done
sleep "${OSTREVAN_SCREENSHOT_WAIT:-$wait_s}"

mkdir -p "$(dirname "$out")"
python3 scripts/xwd_to_png.py "$work/fb/Xvfb_screen0" "$out"
echo "$out"
