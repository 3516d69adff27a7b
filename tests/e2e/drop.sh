#!/usr/bin/env bash
# A real drag and drop of a file from another application onto the window:
# the page opens the photo, so the window title names it. Needs a display.
# Usage: tests/e2e/drop.sh <karvelo binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "$1")
work=$(mktemp -d)
app=
alive() { [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
cleanup() {
  if [ -n "$app" ]; then
    # Its web processes outlive the application for a moment, writing their
    # caches: they go too before the folder does. (On a loaded machine one
    # can take longer than WebKit's ten seconds to notice and then dumps core.)
    local helpers
    helpers=$(ps -o pid= --ppid "$app" 2>/dev/null || true)
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    for pid in $helpers; do
      for _ in $(seq 1 40); do alive "$pid" || break; sleep 0.05; done
      kill -KILL "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.05; done
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2046
cc -o "$work/drag_source" "$here/drag_source.c" $(pkg-config --cflags --libs gtk+-3.0 xtst x11)
convert -size 320x240 gradient:green-yellow "$work/dropped photo.jpg"

export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CACHE_HOME=$work/cache
"$binary" >"$work/app.log" 2>&1 &
app=$!
titles() { xwininfo -root -tree 2>/dev/null || true; }
for _ in $(seq 1 100); do titles | grep -q '"Karvelo 0.9.43"' && break; sleep 0.2; done
# The page takes drops once it has started; it has when it has drawn its
# sidebar (white, where the bare window is grey).
pixel() { import -window root -crop 1x1+160+600 -depth 8 txt:- 2>/dev/null | tail -1; }
for _ in $(seq 1 150); do pixel | grep -q '(255,255,255)' && break; sleep 0.2; done

"$work/drag_source" "file://${work// /%20}/dropped%20photo.jpg" 640 585
for _ in $(seq 1 150); do
  if titles | grep -q '"Karvelo 0.9.43 — dropped photo.jpg"'; then
    echo "ok   a file dropped from another application opens"
    exit 0
  fi
  sleep 0.2
done
echo "FAIL a file dropped from another application opens: window title $(titles | grep -o '"Karvelo 0[^"]*"' | head -1)" >&2
exit 1
