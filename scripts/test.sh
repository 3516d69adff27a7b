#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/install-deps.sh

build() {  # build <dir> [cmake options...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== build (release)"
build build/release
echo "== unit tests"
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600

if [ -d web/tests ] && ls web/tests/*.test.mjs >/dev/null 2>&1; then
  echo "== page unit tests"
  node --test web/tests/
fi

echo "== desktop end-to-end (WebKitWebDriver under a virtual screen)"
bash tests/e2e/run.sh build/release/src/desktop/karvelo
