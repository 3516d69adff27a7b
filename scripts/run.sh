#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it (under a
# virtual display when there is none).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVELO_TESTS=OFF -DKARVELO_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target karvelo
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1300x24" build/release/src/desktop/karvelo "$@"
fi
exec build/release/src/desktop/karvelo "$@"
