// The tone and colour filters at their most expensive settings: the most
// chroma pushed out of the gamut (every such pixel goes through the gamut
// search), the finest film grain (the most lattice values per pixel), the
// smallest chroma-noise radius (the finest grid), the finest sky tiles and
// lines on every channel. Each case renders the fit-size preview and the
// full-size image (prepare plus all rows) at 8 workers and at 1.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "core/filter.h"
#include "core/registry.h"

namespace karvelo::bench {
namespace {

using ToneCase = FilterCase;

const std::vector<ToneCase>& tone_cases() {
    static const std::vector<ToneCase> cases = {
        {"basic_saturated", "basic", {{"exposure", 0.4}, {"contrast", 25.0}, {"hue", 90.0}, {"saturation", 100.0}}},
        {"split_tone_strong", "split_tone", {{"shadow_sat", 100.0}, {"light_sat", 100.0}}},
        {"film_finest_grain", "film", {{"size", 0.02}, {"amount", 100.0}, {"chroma", 100.0}}},
        {"chroma_denoise_smallest_radius", "chroma_denoise", {{"radius", 0.2}, {"strength", 100.0}}},
        {"sky_gradient_finest", "sky_gradient", {{"scale", 3.0}, {"reference", "darkest"}, {"neutral", true}}},
        {"sabattier_channels", "sabattier", {{"mode", "channels"}, {"lines", 100.0}}},
    };
    return cases;
}

void BM_ToneFilter(benchmark::State& state, const ToneCase& c) {
    const RgbImage& src = case_image(state);
    par::ScopedWorkerLimit limit(std::size_t(state.range(1)));
    const FilterBox filter = analysed_filter(state, c, src);
    if (!filter) return;
    time_whole_renders(state, *filter, src);
}

const bool registered = register_filter_cases("tone", tone_cases(), BM_ToneFilter);

}  // namespace
}  // namespace karvelo::bench
