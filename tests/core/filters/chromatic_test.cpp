/*
 * Checks the chromatic filter, which scales the red and blue channels about the frame centre and
 * leaves green alone. Cases cover zero shift as an identity with no margin, the threshold for
 * building the real stage, a worked corner example of margin, source rectangle and scales, region
 * renders against crops, and the catalogue entry.
 */
#include <gtest/gtest.h>

#include "core/filters/chromatic.h"
#include "light_test_support.h"

namespace chromatic_test {
using namespace karvelo;
using namespace karvelo::light_test;

namespace {

// Builds the concrete filter through the shared `build` helper.
std::unique_ptr<ChromaticFilter> chroma(const ParamMap& p) { return build<ChromaticFilter, ChromaticFactory>(p); }

TEST(Chromatic, NoShiftIsTheIdentityWithNoMargin) {
    const RgbImage src = busy_image(41, 29);
    // A zero amount and zero red and blue shares must each give no margin and an unchanged image.
    for (const ParamMap& p : {ParamMap{{"amount", 0}}, ParamMap{{"red", 0}, {"blue", 0}}}) {
        const auto f = chroma(p);
        EXPECT_EQ(f->margin(4000.0f), 0u);
        expect_identity<ChromaticFilter>(*f, src);
    }
    // 1 x 1: every sample clamps to the only pixel.
    const RgbImage one = busy_image(1, 1);
    // On a 1 × 1 image every sample clamps to the only pixel, so the output equals the source.
    EXPECT_TRUE(apply_filter(*chroma({{"amount", 100}}), one, RenderView::whole(one)).value() == one);
}

TEST(Chromatic, SwitchesToTheRealStageAtAHundredthOfAPixel) {
    // Long edge 100, amount 50 %: s = 1.5; a share of 1 % shifts 0.015 px.
    const RgbImage src = busy_image(100, 60);
    const struct {
        double red, blue;
        bool real;
    } cases[] = {{1, 0, true}, {0, -1, true}, {0.5, 0.5, false}, {0, 0, false}};
    // Red 1 % gives 0.015 px, above the 0.01 px switch, so the real stage is built. Shares of 0.5
    // % give 0.0075 px, so the no-op stage is used. The margin is nonzero exactly when the real
    // stage is used.
    for (const auto& c : cases) {
        const auto f = chroma({{"amount", 50}, {"red", c.red}, {"blue", c.blue}});
        auto st = f->prepare(src, RenderView::whole(src)).value();
        EXPECT_EQ(dynamic_cast<const ChromaticStage*>(st.get()) != nullptr, c.real) << c.red << " " << c.blue;
        EXPECT_EQ(f->margin(100.0f) > 0, c.real);
    }
}

TEST(Chromatic, WorkedCornerExample) {
    const auto f = chroma({{"amount", 100}, {"red", 100}, {"blue", -100}});
    // A margin of 122 grows (10, 20, 30, 40) to (-112, -102, 152, 162).
    EXPECT_EQ(f->margin(4000.0f), 122u);
    EXPECT_EQ(f->source_rect(Bounds{10, 20, 30, 40}, 4000.0f, 4000.0f, 3000.0f), (Bounds{-112, -102, 152, 162}));
    // Scales from a 1 x 1 image placed in a 4000 x 3000 frame.
    const RgbImage px = busy_image(1, 1);
    // The view places the single pixel at x 3999 of a 4000 × 3000 frame, its top-right corner. Red
    // samples nearer the centre (scale below 1) and blue farther out (scale above 1).
    auto st = f->prepare(px, RenderView{4000, 3999, 0, 4000, 3000}).value();
    const auto* cs = dynamic_cast<const ChromaticStage*>(st.get());
    ASSERT_NE(cs, nullptr);
    EXPECT_NEAR(cs->scale_red(), 0.9541985f, 1e-6f);
    EXPECT_NEAR(cs->scale_blue(), 1.0504202f, 1e-6f);

    // Red at (3999, 0) reads (3907.42, 68.68): a horizontal ramp in red and a
    // vertical ramp in blue show the sample position in the output.
    RgbImage ramp = RgbImage::create(4000, 200).value();
    // Red holds x mod 256, green a constant 77 and blue y, so each output channel shows where it
    // was sampled.
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 4000; ++x) ramp.row_mut(y)[x] = Rgb{uint8_t(x % 256), 77, uint8_t(y)};
    const RgbImage band = ramp.crop(Rect{3900, 0, 100, 100}).value();
    // The crop starts at x 3900, and the view offset keeps it in frame coordinates.
    const RgbImage out = apply_filter(*f, band, RenderView{4000, 3900, 0, 4000, 3000}).value();
    // Red sample x 3907.42 -> offset 7.42 in the crop; 3907 % 256 = 67, plus 0.42.
    EXPECT_EQ(out.at(99, 0).r, 67);
    EXPECT_EQ(out.at(99, 0).g, 77);
    // Blue falls outside the frame and clamps to the crop's corner (row 0).
    EXPECT_EQ(out.at(99, 0).b, 0);
}

TEST(Chromatic, GreenUntouchedAndCentreKept) {
    const RgbImage src = busy_image(61, 45);
    const auto f = chroma({{"amount", 100}, {"red", 70}, {"blue", -40}});
    // In a 61 × 45 image, (30, 22) is the centre pixel, where the shift is zero.
    const RgbImage out = render_any_workers(*f, src, RenderView::whole(src));
    for (uint32_t y = 0; y < src.height(); ++y)
        for (uint32_t x = 0; x < src.width(); ++x) ASSERT_EQ(out.at(x, y).g, src.at(x, y).g);
    EXPECT_EQ(out.at(30, 22), src.at(30, 22));
    EXPECT_GT(max_diff(out, src), 10);
}

TEST(Chromatic, RegionEqualsCrop) {
    const RgbImage src = busy_image(150, 97);
    for (const ParamMap& p : {ParamMap{{"amount", 100}}, ParamMap{{"amount", 80}, {"red", -60}, {"blue", 100}}}) {
        const auto f = chroma(p);
        // The regions cover a corner, the far edges, and a strip three pixels wide.
        expect_region_equals_crop(*f, src, Rect{0, 0, 30, 20});
        expect_region_equals_crop(*f, src, Rect{101, 60, 49, 37});
        expect_region_equals_crop(*f, src, Rect{70, 5, 3, 70});
    }
}

TEST(Chromatic, CatalogueEntry) {
    // Red defaults to 100 and blue to -100, shifting the two channels in opposite directions.
    expect_schema("chromatic", {
                                   "filter chromatic v3 caName caHint",
                                   "group aberration caGroup",
                                   "amount caAmount caAmountHint slider 0 100 1 50 percent",
                                   "red caRed caRedHint slider -100 100 1 100 percent signed",
                                   "blue caBlue caBlueHint slider -100 100 1 -100 percent signed",
                               });
}

}  // namespace
}  // namespace chromatic_test
