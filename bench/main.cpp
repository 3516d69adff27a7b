// The benchmark program's entry: the heap set up as the application sets it
// up, then Google Benchmark's usual main.
#include <benchmark/benchmark.h>

#include "core/alloc.h"

int main(int argc, char** argv) {
    karvelo::keep_freed_memory_for_reuse();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
