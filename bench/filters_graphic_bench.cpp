// The graphic, print and geometric filters at their most expensive settings:
// both halftone ink sets with drawn dots, the three-ink risograph at full
// grain, an adaptive 256-colour reduction with sub-sampled dither, the
// smallest mosaic tiles of each shape, the widest oil-paint stroke, both
// engraving styles, a full-row pixel sort and the four resamplers. Each case
// renders the fit-size preview and the full-size image (prepare plus all rows) at 8 workers and at 1;
// the process-wide tables are built before the timed loop.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "core/filter.h"
#include "core/registry.h"

namespace karvelo::bench {
namespace {

using GraphicCase = FilterCase;

const std::vector<GraphicCase>& graphic_cases() {
    static const std::vector<GraphicCase> cases = {
        {"halftone_cmyk", "halftone", {{"screen", 3.0}, {"misregister", 100.0}}},
        {"halftone_black", "halftone", {{"inks", "black"}, {"screen", 3.0}}},
        {"risograph_three_inks", "risograph", {{"palette", "yellow_pink_blue"}, {"grain", 100.0}, {"misreg", 100.0}}},
        {"color_reduction_adaptive_256", "color_reduction", {{"colors", 256.0}, {"dither", 100.0}, {"dot", 0.02}}},
        {"color_reduction_pico8", "color_reduction", {{"palette", "pico8"}, {"dither", 100.0}, {"dot", 0.5}}},
        {"mosaic_square_small", "mosaic", {{"size", 0.3}}},
        {"mosaic_hex_small", "mosaic", {{"shape", "hex"}, {"size", 0.3}}},
        {"mosaic_glass_small", "mosaic", {{"shape", "glass"}, {"size", 0.3}}},
        {"oil_paint_widest", "oil_paint", {{"radius", 1.5}, {"sharpness", 16.0}}},
        {"engraving", "engraving", {{"pitch", 2.0}}},
        {"engraving_crosshatch", "engraving", {{"style", "crosshatch"}, {"pitch", 2.0}}},
        {"pixel_sort_full_rows", "pixel_sort", {{"low", 0.0}, {"high", 100.0}, {"length", 100.0}, {"key", "hue"}}},
        {"distortion_circle", "distortion", {{"amount", 100.0}, {"circle", true}}},
        {"kaleidoscope_16", "kaleidoscope", {{"segments", 16.0}, {"zoom", 25.0}}},
        {"little_planet", "little_planet", ParamMap::object()},
        {"anaglyph_dubois", "anaglyph", {{"separation", 3.0}, {"colors", "dubois"}}},
    };
    return cases;
}

void BM_GraphicFilter(benchmark::State& state, const GraphicCase& c) {
    const RgbImage& src = case_image(state);
    par::ScopedWorkerLimit limit(std::size_t(state.range(1)));
    const FilterBox filter = analysed_filter(state, c, src);
    if (!filter) return;
    // First use builds the shared separation, threshold and palette tables.
    if (!apply_filter(*filter, busy_image(16, 16), RenderView::whole(busy_image(16, 16))).ok()) {
        state.SkipWithError("warm-up failed");
        return;
    }
    time_whole_renders(state, *filter, src);
}

const bool registered = register_filter_cases("graphic", graphic_cases(), BM_GraphicFilter);

}  // namespace
}  // namespace karvelo::bench
