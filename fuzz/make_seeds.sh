#!/usr/bin/env bash
# Regenerates fuzz/corpus/ (the seed inputs of every fuzz target) with the
# seed writer of the normal build. Usage: fuzz/make_seeds.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
cmake -S . -B "$build" -G Ninja -DKARVELO_BENCH=OFF >/dev/null
cmake --build "$build" --target karvelo_make_seeds -j 4
"$build/fuzz/karvelo_make_seeds" fuzz/corpus
