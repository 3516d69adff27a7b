#!/usr/bin/env bash
# Runs the end-to-end checks of the desktop application under a virtual screen.
# Usage: tests/e2e/run.sh <path to the karvelo binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "$1")
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
# A web process that crashes leaves a core file, whose stack the harness prints.
ulimit -c unlimited 2>/dev/null || ulimit -c "$(ulimit -H -c)" 2>/dev/null || true

# Without a display the start fails with exit code 101.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY "$binary" >/dev/null 2>&1
rc=$?
set -e
if [ "$rc" -ne 101 ]; then
  echo "FAIL start without a display: exit code $rc, expected 101" >&2
  exit 1
fi
echo "ok   start without a display ends with exit code 101"

# A data folder that cannot be created fails the application context: 101 as well.
set +e
XDG_DATA_HOME=/dev/null/nowhere "$binary" >/dev/null 2>&1
rc=$?
set -e
if [ "$rc" -ne 101 ]; then
  echo "FAIL start with an unusable data folder: exit code $rc, expected 101" >&2
  exit 1
fi
echo "ok   start with an unusable data folder ends with exit code 101"

xvfb-run -a -s "-screen 0 1600x1300x24" node "$here/shell.e2e.mjs" "$binary"
xvfb-run -a -s "-screen 0 1600x1300x24" bash "$here/drop.sh" "$binary"
# A laptop-sized screen: the window fits it and every control stays reachable.
xvfb-run -a -s "-screen 0 1366x768x24" node "$here/small_screen.e2e.mjs" "$binary"
# The page in the running application; KARVELO_E2E_SHOTS=<folder> keeps screenshots of its main screens.
xvfb-run -a -s "-screen 0 1600x1300x24" node "$here/page.e2e.mjs" "$binary"
