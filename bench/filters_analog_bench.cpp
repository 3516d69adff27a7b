// The lens and analog-artefact filters at their most expensive settings: the
// widest tilt-shift blur, the longest zoom, spin and linear paths (128 samples
// a pixel), full tape wear and a dense tube, every speck, scratch and hair,
// the most ragged burn, both-edge leaks and a full-strength aberration. Each
// case renders the fit-size preview and the full-size image (prepare plus all
// rows) at 8 workers and at 1.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "core/filter.h"
#include "core/registry.h"

namespace karvelo::bench {
namespace {

using AnalogCase = FilterCase;

const std::vector<AnalogCase>& analog_cases() {
    static const std::vector<AnalogCase> cases = {
        {"vhs_tape_worn", "vhs", {{"wear", 100.0}, {"bleed", 100.0}, {"tracking", 100.0}}},
        {"vhs_tube", "vhs", {{"mode", "crt"}, {"lines", 120.0}}},
        {"film_frame_35", "film_frame", {{"border", 25.0}, {"text", "safety"}, {"number", 88.0}}},
        {"film_frame_slide", "film_frame", {{"style", "slide"}, {"border", 25.0}}},
        {"film_burn_ragged", "film_burn", {{"width", 100.0}, {"ragged", 100.0}, {"hue", 300.0}}},
        {"dust_all", "dust", {{"dust", 100.0}, {"scratches", 100.0}, {"hairs", 100.0}, {"size", 300.0}}},
        {"chromatic_full", "chromatic", {{"amount", 100.0}}},
        {"tilt_shift_widest", "tilt_shift", {{"blur", 3.0}, {"band", 0.0}, {"transition", 1.0}}},
        {"motion_zoom_full", "motion_blur", {{"amount", 100.0}}},
        {"motion_spin_full", "motion_blur", {{"amount", 100.0}, {"kind", "spin"}}},
        {"motion_linear_full", "motion_blur", {{"amount", 100.0}, {"mode", "linear"}, {"angle", 30.0}}},
        {"light_leak_both", "light_leak", {{"side", "both"}, {"depth", 60.0}, {"strength", 100.0}}},
    };
    return cases;
}

void BM_AnalogFilter(benchmark::State& state, const AnalogCase& c) {
    const RgbImage& src = case_image(state);
    par::ScopedWorkerLimit limit(std::size_t(state.range(1)));
    const FilterFactory* factory = FilterRegistry::find(c.id);
    if (factory == nullptr) {
        state.SkipWithError("not registered");
        return;
    }
    FilterBox filter = factory->create(c.params).value();
    time_whole_renders(state, *filter, src);
}

const bool registered = register_filter_cases("analog", analog_cases(), BM_AnalogFilter);

}  // namespace
}  // namespace karvelo::bench
