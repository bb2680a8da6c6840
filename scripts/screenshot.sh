#!/usr/bin/env bash
# Starts the manager under a virtual X server with a temporary HOME and
# saves a picture of its window.
#   scripts/screenshot.sh [OUT.png] [PROGRAM]
# OUT.png defaults to build/screenshots/main_window.png, PROGRAM to the
# first of build/release/ostrevan-manager and build/ostrevan-manager.
# OSTREVAN_SCREENSHOT_WAIT (seconds, default 6) is how long the window is
# given to appear after the splash.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/screenshots/main_window.png}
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
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/fb"
# A free display number.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
# -fbdir keeps the screen as an XWD file that we read back.
Xvfb ":$display" -screen 0 1280x800x24 -fbdir "$work/fb" -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

# Nothing remote is reachable: the remote base addresses point at a closed port.
closed="http://127.0.0.1:9"
env -i PATH="$PATH" HOME="$work/home" DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG=C.UTF-8 \
  OV_SUPABASE_URL="$closed" OV_SPOTLIGHT_API_BASE_URL="$closed" OV_ACCOUNT_PORTAL_URL="$closed" \
  OSTREVAN_COMFYUI_REPO_URL="$closed/ComfyUI.git" OSTREVAN_PYTORCH_INDEX_URL="$closed/whl" \
  "$program" >"$work/manager.log" 2>&1 &
app_pid=$!

# The window is shown when the splash hands over (about 2 s after start).
deadline=$((SECONDS + 30))
until grep -q '"running": true' "$work/home/.ostrevan/state.json" 2>/dev/null; do
  if ! kill -0 "$app_pid" 2>/dev/null; then cat "$work/manager.log" >&2; echo "the manager ended" >&2; exit 1; fi
  [ $SECONDS -lt $deadline ] || { echo "the manager did not start" >&2; exit 1; }
  sleep 0.2
done
sleep "${OSTREVAN_SCREENSHOT_WAIT:-6}"

mkdir -p "$(dirname "$out")"
python3 scripts/xwd_to_png.py "$work/fb/Xvfb_screen0" "$out"
