// Every registered filter alone, at fit size (1600 x 1067) and at full size
// (6000 x 4000), at 8 workers and at 1. One iteration is one whole pass:
// prepare (reductions, blurs, tables) and the rows; a filter that needs
// analysis is analysed once beforehand, and the analysis is timed on its own.
// A few filters also run with settings that take another code path.
// Counter "Mpx/s": megapixels per second.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/filter.h"
#include "core/registry.h"

namespace karvelo::bench {
namespace {

using json = nlohmann::json;

struct Variant {
    std::string name;
    std::string id;
    json params;
};

std::vector<Variant> variants() {
    std::vector<Variant> v;
    for (const FilterFactory* f : FilterRegistry::all())
        v.push_back({std::string(f->id()), std::string(f->id()), working_params(f->id())});
    v.push_back({"basic_tone_only", "basic", {{"exposure", 0.4}, {"contrast", 25}}});
    v.push_back({"bw_mixer_toned", "bw_mixer", {{"tint_on", true}}});
    v.push_back({"film_curve_only", "film", {{"amount", 0}}});
    v.push_back({"local_contrast_smallest_radius", "local_contrast", {{"amount", 40.0}, {"radius", 0.5}}});
    return v;
}

// args: long side, workers
void run_filter(benchmark::State& state, const Variant& v) {
    const bool full = state.range(0) == FULL_W;
    const RgbImage& src = full ? busy_image(FULL_W, FULL_H) : busy_image(FIT_W, FIT_H);
    auto built = FilterRegistry::find(v.id)->create(v.params);
    if (!built.ok()) {
        state.SkipWithError(built.error().message().c_str());
        return;
    }
    FilterBox filter = std::move(built.value());
    Workers workers(state, 1);
    if (filter->needs_analysis() && !filter->analyze(src).ok()) {
        state.SkipWithError("analysis failed");
        return;
    }
    auto dst = RgbImage::create(src.width(), src.height()).value();
    const RenderView view = RenderView::whole(src);
    for (auto _ : state) {
        auto r = apply_filter_into(*filter, src, dst, view);
        if (!r.ok()) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(src.width()) * src.height() * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

// The analysis pass alone, for the filters that have one.
void run_analysis(benchmark::State& state, const Variant& v) {
    const bool full = state.range(0) == FULL_W;
    const RgbImage& src = full ? busy_image(FULL_W, FULL_H) : busy_image(FIT_W, FIT_H);
    FilterBox filter = FilterRegistry::find(v.id)->create(v.params).value();
    Workers workers(state, 1);
    for (auto _ : state) {
        auto r = filter->analyze(src);
        benchmark::DoNotOptimize(r);
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(src.width()) * src.height() * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

const bool registered = [] {
    static const std::vector<Variant> all = variants();
    for (const Variant& v : all) {
        auto* b = benchmark::RegisterBenchmark(("filter/" + v.name).c_str(),
                                               [&v](benchmark::State& s) { run_filter(s, v); });
        b->ArgNames({"side", "workers"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3);
        for (int side : {int(FIT_W), int(FULL_W)})
            for (int w : WORKER_COUNTS) b->Args({side, w});
        if (FilterRegistry::find(v.id)->create(v.params).value()->needs_analysis() && v.name == v.id) {
            auto* a = benchmark::RegisterBenchmark(("filter_analysis/" + v.name).c_str(),
                                                   [&v](benchmark::State& s) { run_analysis(s, v); });
            a->ArgNames({"side", "workers"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3);
            for (int w : WORKER_COUNTS) a->Args({int(FULL_W), w});
        }
    }
    return true;
}();

}  // namespace
}  // namespace karvelo::bench
