// Properties shared by the tone and colour filters.
#include <gtest/gtest.h>

#include "tone_test_support.h"

namespace tone_filters_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

// The ten registry ids the loops below iterate; only auto_levels is expected to need an analysis
// pass.
constexpr const char* TONE_FILTERS[] = {"auto_levels", "bw_mixer",      "color_splash", "split_tone", "duotone",
                                        "film",        "bleach_bypass", "cross_process", "alt_print", "vignette"};

TEST(ToneFilters, PointFiltersRenderThroughTheirRowOperation) {
    const RgbImage src = busy_image(45, 17);
    // These six point filters must prepare a PointStage, and apply_filter must equal row_op
    // applied row by row, with one buffer reused for every row.
    for (const char* id : {"bw_mixer", "color_splash", "split_tone", "duotone", "bleach_bypass", "cross_process"}) {
        const auto f = make(id);
        auto stage = f->prepare(src, RenderView::whole(src)).value();
        EXPECT_NE(dynamic_cast<const PointStage*>(stage.get()), nullptr) << id;
        const RgbImage out = apply_filter(*f, src, RenderView::whole(src)).value();
        std::vector<Rgb> row(src.width());
        for (uint32_t y = 0; y < src.height(); ++y) {
            f->row_op(src.row(y), row);
            ASSERT_TRUE(std::equal(row.begin(), row.end(), out.row(y).begin())) << id << " row " << y;
        }
    }
}

TEST(ToneFilters, EmptyParametersEqualTheDefaultsSpelledOut) {
    const RgbImage src = busy_image(61, 29, 4);
    RenderView view = RenderView::whole(src);
    view.long_edge = 2500.0f;  // grain and paper fibres at full weight
    // No parameters, every schema default written out, and only unknown keys must all render
    // identically; the last check stops the comparison from passing on a filter that changes
    // nothing.
    for (const char* id : TONE_FILTERS) {
        const FilterFactory* factory = FilterRegistry::find(id);
        ASSERT_NE(factory, nullptr) << id;
        const auto empty = factory->create(ParamMap::object()).value();
        const auto spelled = factory->create(default_params(factory->schema())).value();
        // Unknown keys must be ignored rather than rejected, since create() must succeed.
        const auto unrelated = factory->create({{"nonsense", 3}, {"other", "x"}}).value();
        const RgbImage a = apply_filter(*empty, src, view).value();
        EXPECT_TRUE(a == apply_filter(*spelled, src, view).value()) << id;
        EXPECT_TRUE(a == apply_filter(*unrelated, src, view).value()) << id;
        EXPECT_FALSE(a == src) << id << " changes nothing at its defaults";
    }
}

TEST(ToneFilters, NoHaloAndOnlyAutoLevelsNeedsAnalysis) {
    for (const char* id : TONE_FILTERS) {
        const auto f = make(id);
        EXPECT_EQ(f->needs_analysis(), std::string_view(id) == "auto_levels") << id;
        // Every listed filter must need a zero halo in both axes at a 4000 px long edge.
        EXPECT_EQ(f->margin_xy(4000.0f), (MarginXY{0, 0})) << id;
    }
}

}  // namespace
}  // namespace tone_filters_test
