// Tone and colour filters on a generated busy 24-megapixel frame, with all
// workers and with one. Counters: gigapixels per second ("Gpx/s").
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/filter.h"
#include "core/image.h"
#include "core/parallel.h"
#include "core/registry.h"

namespace {

using namespace karvelo;

constexpr uint32_t W = 6000;
constexpr uint32_t H = 4000;

const RgbImage& frame() {
    static const RgbImage img = [] {
        RgbImage im = RgbImage::create(W, H).value();
        for (uint32_t y = 0; y < H; ++y) {
            auto row = im.row_mut(y);
            for (uint32_t x = 0; x < W; ++x) {
                uint32_t n = (x * 73856093u) ^ (y * 19349663u);
                n ^= n >> 13;
                n *= 0x5bd1e995u;
                n ^= n >> 15;
                row[x] = Rgb{uint8_t((x * 255u) / W ^ (n & 0x3fu)), uint8_t((y * 255u) / H + (n >> 8 & 0x1fu)),
                             uint8_t(((x / 9 + y / 7) & 1u) ? 190u + (n >> 16 & 0x3fu) : (n >> 20 & 0x7fu))};
            }
        }
        return im;
    }();
    return img;
}

struct Case {
    const char* name;
    const char* id;
    ParamMap params;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        {"auto_levels", "auto_levels", ParamMap::object()},
        {"bw_mixer", "bw_mixer", ParamMap::object()},
        {"bw_mixer_toned", "bw_mixer", {{"tint_on", true}}},
        {"color_splash", "color_splash", ParamMap::object()},
        {"split_tone", "split_tone", ParamMap::object()},
        {"duotone", "duotone", {{"mix", 70}}},
        {"film", "film", ParamMap::object()},
        {"film_curve_only", "film", {{"amount", 0}}},
        {"bleach_bypass", "bleach_bypass", ParamMap::object()},
        {"cross_process", "cross_process", ParamMap::object()},
        {"alt_print", "alt_print", ParamMap::object()},
        {"vignette", "vignette", ParamMap::object()},
    };
    return c;
}

void run_filter(benchmark::State& state, const Case& c) {
    const RgbImage& src = frame();
    FilterBox f = FilterRegistry::find(c.id)->create(c.params).value();
    if (f->needs_analysis()) (void)f->analyze(src);
    RgbImage dst = RgbImage::create(W, H).value();
    const RenderView view = RenderView::whole(src);
    const std::size_t workers = state.range(0) == 0 ? par::worker_count() : std::size_t(state.range(0));
    par::ScopedWorkerLimit limit(workers);
    for (auto _ : state) {
        auto r = apply_filter_into(*f, src, dst, view);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.counters["Gpx/s"] =
        benchmark::Counter(double(W) * H * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["workers"] = double(workers);
}

void auto_levels_analysis(benchmark::State& state) {
    const RgbImage& src = frame();
    FilterBox f = FilterRegistry::find("auto_levels")->create(ParamMap::object()).value();
    const std::size_t workers = state.range(0) == 0 ? par::worker_count() : std::size_t(state.range(0));
    par::ScopedWorkerLimit limit(workers);
    for (auto _ : state) {
        auto r = f->analyze(src);
        benchmark::DoNotOptimize(r);
    }
    state.counters["Gpx/s"] =
        benchmark::Counter(double(W) * H * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["workers"] = double(workers);
}

// Arg 0: all workers; arg 1: one worker.
const bool registered = [] {
    for (const Case& c : cases())
        benchmark::RegisterBenchmark((std::string("tone/") + c.name).c_str(),
                                     [&c](benchmark::State& s) { run_filter(s, c); })
            ->Arg(0)
            ->Arg(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("tone/auto_levels_analysis", auto_levels_analysis)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return true;
}();

}  // namespace
