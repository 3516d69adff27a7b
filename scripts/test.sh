#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/install-deps.sh

# Release stage: the code as shipped (-O2), without debug information, which
# only lengthens the build. The sanitizer stages compile at -O1 with line tables:
# the checks are the same, the build is much shorter, and reports keep their lines.
release_flags="-O2 -DNDEBUG"
sanitizer_flags="-O1 -g1 -DNDEBUG"

configure() {  # configure <dir> <flags> [cmake options...]
  local dir=$1 flags=$2; shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$flags" "$@" >/dev/null
}

build_targets() {  # build_targets <dir> "<cmake options>" <target>...
  local dir=$1 opts=$2; shift 2
  # shellcheck disable=SC2086
  configure "$dir" "$sanitizer_flags" -DKARVELO_BENCH=OFF $opts
  cmake --build "$dir" -j "$jobs" --target "$@"
}

stage() {  # stage <title>: prints the title with the minutes since the start
  printf '== [%d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$1"
}
fuzz_replays=(replay_jpeg_decode replay_exif_read replay_exif_patch replay_xmp replay_wire_args replay_preview_request)

stage "build (release)"
configure build/release "$release_flags"
cmake --build build/release -j "$jobs"
bash scripts/check-install.sh build/release
stage "unit tests and fuzz corpus replay"
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600

# The same bytes from the portable builds of every kernel (the runs above take
# the AVX2 builds wherever the machine has AVX2).
stage "filter output lock and export tests on the portable code paths"
KARVELO_CPU=portable build/release/tests/core_tests --gtest_filter='*OutputLock*:CpuTable*:Inks*'
KARVELO_CPU=portable build/release/tests/formats_tests --gtest_filter='ExportJpeg*:ExportRoundTrip*:RgbToYcc*:Resample*'
KARVELO_CPU=portable build/release/tests/engine_tests --gtest_filter='Export*:CompareRows*:OverlappedExport*'

stage "unit tests and corpus replay under AddressSanitizer and UndefinedBehaviorSanitizer"
build_targets build/asan "-DKARVELO_SANITIZE=ON" core_tests formats_tests engine_tests desktop_tests "${fuzz_replays[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 1200

stage "concurrency tests under ThreadSanitizer (std::thread backend)"
build_targets build/tsan "-DKARVELO_TSAN=ON" core_tests engine_tests desktop_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
build/tsan/tests/core_tests --gtest_filter='Parallel*:*Worker*'
build/tsan/tests/engine_tests --gtest_filter='OverlappedExport.*:FusedRenders.ChainsMixingPointAndNeighbourhoodFilters'
build/tsan/tests/desktop_tests --gtest_filter='CommandLoad.*:ImageCommands.*'
unset TSAN_OPTIONS

if [ -d web/tests ] && ls web/tests/*.test.mjs >/dev/null 2>&1; then
  stage "page unit tests"
  node --test web/tests/
fi

stage "desktop end-to-end (WebKitWebDriver under a virtual screen)"
bash tests/e2e/run.sh build/release/src/desktop/karvelo
stage "done"
