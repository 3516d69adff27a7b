// Shared pieces of the benchmark harness: the generated test images, the
// worker-count argument, peak-memory readings and a plain timer.
//
// Every benchmark that does parallel work takes its worker count as its last
// argument and runs at 8 and at 1 worker (counter "workers").
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "busy_photo.h"
#include "core/colour.h"
#include "core/filter.h"
#include "core/params.h"
#include "core/registry.h"
#include "core/image.h"
#include "core/parallel.h"
#include "formats/jpeg_common.h"
#include "formats/preview_encode.h"

namespace karvelo::bench {

// Full size: a 24-megapixel photo. Fit size: the default preview edge.
inline constexpr uint32_t FULL_W = 6000;
inline constexpr uint32_t FULL_H = 4000;
inline constexpr uint32_t FIT_W = 1600;
inline constexpr uint32_t FIT_H = 1067;
inline constexpr uint8_t SOURCE_QUALITY = 92;

// The busy photo of busy_photo.h (seed 0), built once per size.
inline const RgbImage& busy_image(uint32_t w, uint32_t h) {
    static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<RgbImage>> cache;
    auto& slot = cache[{w, h}];
    if (!slot) slot = std::make_unique<RgbImage>(busy_photo(w, h));
    return *slot;
}

// The busy 24-megapixel image as a camera-like JPEG (quality 92, 4:2:0).
inline const formats::Bytes& photo_jpeg() {
    static const formats::Bytes bytes =
        formats::encode_rgb_jpeg(busy_image(FULL_W, FULL_H), SOURCE_QUALITY, std::nullopt).value();
    return bytes;
}

// The worker count from benchmark argument `arg`, in force while alive.
struct Workers {
    Workers(benchmark::State& state, int arg) : count(std::size_t(state.range(arg))), limit(count) {
        state.counters["workers"] = double(count);
    }
    std::size_t count;
    par::ScopedWorkerLimit limit;
};

inline constexpr int WORKER_COUNTS[] = {8, 1};

// Settings under which a filter does visible work (the defaults of these
// change nothing). A filter not named here runs at its defaults.
inline ParamMap working_params(std::string_view id) {
    if (id == "basic") return {{"exposure", 0.4}, {"contrast", 25}, {"hue", 12}, {"saturation", 30}};
    if (id == "local_contrast") return {{"amount", 40.0}, {"radius", 3.0}};
    if (id == "sky_gradient") return {{"neutral", true}};
    if (id == "duotone") return {{"mix", 70}};
    return ParamMap::object();
}

// Peak resident memory of this process (Linux): reset the mark, read it.
inline void reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}
inline double status_mib(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string k(key);
    while (std::getline(f, line))
        if (line.rfind(k, 0) == 0) return std::stod(line.substr(k.size())) / 1024.0;
    return 0.0;
}
inline double peak_rss_mib() { return status_mib("VmHWM:"); }
inline double rss_mib() { return status_mib("VmRSS:"); }

using Clock = std::chrono::steady_clock;
inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One named filter setting of a per-filter benchmark table.
struct FilterCase {
    std::string name;
    std::string id;
    ParamMap params;
};

// The case's filter, analysed on `src` where it needs that; null, with the
// benchmark ended by an error, when the analysis fails.
inline FilterBox analysed_filter(benchmark::State& state, const FilterCase& c, const RgbImage& src) {
    FilterBox filter = FilterRegistry::find(c.id)->create(c.params).value();
    if (filter->needs_analysis() && !filter->analyze(src).ok()) {
        state.SkipWithError("analysis failed");
        return nullptr;
    }
    return filter;
}

// The timed loop of a filter benchmark: the whole of `src` rendered once per
// iteration (prepare plus all rows); a failed render ends it with an error.
inline void time_whole_renders(benchmark::State& state, const Filter& filter, const RgbImage& src) {
    const RenderView view = RenderView::whole(src);
    for (auto _ : state) {
        auto out = apply_filter(filter, src, view);
        if (!out.ok()) {
            state.SkipWithError("render failed");
            return;
        }
        benchmark::DoNotOptimize(out.value().data());
    }
    state.counters["workers"] = double(state.range(1));
}

// The image of a per-case benchmark: its first argument is the width, fit
// (FIT_W) or full (FULL_W) size.
inline const RgbImage& case_image(const benchmark::State& state) {
    return state.range(0) == FULL_W ? busy_image(FULL_W, FULL_H) : busy_image(FIT_W, FIT_H);
}

// Registers `prefix/name` for every case, at fit and full size, at 8 workers
// and at 1 (arguments: side, workers).
inline bool register_filter_cases(const std::string& prefix, const std::vector<FilterCase>& cases,
                                  void (*body)(benchmark::State&, const FilterCase&)) {
    for (const FilterCase& c : cases) {
        auto* b = benchmark::RegisterBenchmark((prefix + "/" + c.name).c_str(), body, c);
        b->ArgNames({"side", "workers"})->Unit(benchmark::kMillisecond)->UseRealTime();
        for (int side : {int(FIT_W), int(FULL_W)})
            for (int w : WORKER_COUNTS) b->Args({side, w});
    }
    return true;
}

}  // namespace karvelo::bench
