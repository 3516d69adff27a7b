// The light and lens filters at their most expensive settings: the longest
// streaks and rays, the largest star window, five flaring lights, and a
// thousand JPEG generations on a fixed grid and a hundred on a shifting one
// (which seldom settles, so every generation is a full frame pass). Each case
// renders the fit-size preview and the full-size image (prepare plus all rows) at 8 workers and at 1.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "core/filter.h"
#include "core/registry.h"

namespace karvelo::bench {
namespace {

using LightCase = FilterCase;

const std::vector<LightCase>& light_cases() {
    static const std::vector<LightCase> cases = {
        {"anamorphic_long", "anamorphic", {{"length", 100.0}, {"thickness", 1.0}, {"glow", 50.0}, {"strength", 80.0}}},
        {"diffraction_8_long", "diffraction", {{"count", "8"}, {"length", 50.0}, {"strength", 80.0}}},
        {"lens_flare_5_ring", "lens_flare", {{"lights", 5.0}, {"ring", 60.0}, {"ghost_size", 300.0}}},
        {"halation_wide", "halation_film", {{"radius", 2.0}, {"tail", 100.0}}},
        {"pro_mist_wide", "pro_mist", {{"radius", 6.0}, {"density", 100.0}}},
        {"orton_wide", "orton", {{"radius", 5.0}}},
        {"star_reduction_large", "star_reduction", {{"size", 0.5}, {"amount", 80.0}}},
        {"jpeg_dehancer_1000", "jpeg_dehancer", {{"quality", 5.0}, {"generations", 1000.0}}},
        {"jpeg_dehancer_100_shift", "jpeg_dehancer", {{"quality", 5.0}, {"generations", 100.0}, {"shift", true}}},
    };
    return cases;
}

void BM_LightFilter(benchmark::State& state, const LightCase& c) {
    const RgbImage& src = case_image(state);
    par::ScopedWorkerLimit limit(std::size_t(state.range(1)));
    const FilterBox filter = analysed_filter(state, c, src);
    if (!filter) return;
    time_whole_renders(state, *filter, src);
}

const bool registered = register_filter_cases("light", light_cases(), BM_LightFilter);

}  // namespace
}  // namespace karvelo::bench
