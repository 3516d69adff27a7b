#!/usr/bin/env bash
# Runs the end-to-end checks of the desktop application under a virtual screen.
# Usage: tests/e2e/run.sh <path to the karvelo binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "$1")
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1300x24" node "$here/shell.e2e.mjs" "$binary"
