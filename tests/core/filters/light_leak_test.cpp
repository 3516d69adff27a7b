/*
 * Tests the light-leak filter: its seeded tongue generator, how the factory turns parameters into
 * edge layouts, seeds, colour and power, and the rendered output. Rendering checks cover the
 * identity case at zero strength, which edges get lit, agreement between a rendered region and a
 * crop of the whole, and exact noise values at two pixels. The local helper builds the concrete
 * filter through its factory, so tests can read layouts, colour and power directly. Renders go
 * through apply_filter or through render_any_workers, which also checks that one worker gives the
 * same bytes.
 */
#include <gtest/gtest.h>

#include "core/filters/light_leak.h"
#include "light_test_support.h"

namespace light_leak_test {
using namespace karvelo;
using namespace karvelo::light_test;

namespace {

// Creation must succeed, because build calls value() on the factory's result and then downcasts it
// to the concrete filter.
std::unique_ptr<LightLeakFilter> leak(const ParamMap& p) { return build<LightLeakFilter, LightLeakFactory>(p); }

// Pins the tongues for seeds 1 and 3 to within 1e-4, then checks every seed from 1 to 200 against
// the allowed count and ranges.
TEST(LightLeak, SeededTongues) {
    const struct {
        uint32_t seed;
        std::vector<LeakTongue> want;
    } cases[] = {
        {1, {{0.3932f, 0.0778f, 1.0f}, {0.5132f, 0.1081f, 0.9242f}}},
        {3, {{0.7538f, 0.1983f, 1.0f}, {0.1896f, 0.1978f, 0.9604f}}},
    };
    for (const auto& c : cases) {
        const auto got = light_leak_tongues(c.seed);
        ASSERT_EQ(got.size(), c.want.size()) << c.seed;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].offset, c.want[i].offset, 1e-4f);
            EXPECT_NEAR(got[i].spread, c.want[i].spread, 1e-4f);
            EXPECT_NEAR(got[i].intensity, c.want[i].intensity, 1e-4f);
        }
    }
    for (uint32_t s = 1; s <= 200; ++s) {
        const auto t = light_leak_tongues(s);
        // Each seed yields two or three tongues, with offset in [0.1, 0.9], spread in [0.06, 0.24]
        // and intensity in [0.4, 1.0].
        ASSERT_TRUE(t.size() == 2 || t.size() == 3);
        for (const auto& g : t) {
            EXPECT_TRUE(g.offset >= 0.1f && g.offset <= 0.9f && g.spread >= 0.06f && g.spread <= 0.24f);
            EXPECT_TRUE(g.intensity >= 0.4f && g.intensity <= 1.0f);
        }
    }
}

TEST(LightLeak, CreateLayoutsAndColour) {
    // With side "both" there are two layouts, left first, and the right one's seed is the variant
    // plus 1000, so variant 7 gives 1007.
    const auto both = leak({{"side", "both"}, {"variant", 7}});
    ASSERT_EQ(both->layouts().size(), 2u);
    EXPECT_EQ(both->layouts()[0].entry_edge, LeakEdge::Left);
    EXPECT_EQ(both->layouts()[1].entry_edge, LeakEdge::Right);
    EXPECT_EQ(both->layouts()[1].seed, 1007u);
    // An unknown side name falls back to the left edge.
    EXPECT_EQ(leak({{"side", "sideways"}})->layouts()[0].entry_edge, LeakEdge::Left);
    // The variant is rounded to the nearest integer and halves go up: 1.4 gives seed 1 and 2.5
    // gives seed 3.
    EXPECT_EQ(leak({{"variant", 1.4}})->layouts()[0].seed, 1u);
    EXPECT_EQ(leak({{"variant", 2.5}})->layouts()[0].seed, 3u);

    const struct {
        double hue;
        std::array<float, 3> rgb;
    } colours[] = {{20, {1, 0.0908f, 0.04f}}, {60, {1, 1, 0.04f}}, {240, {0.04f, 0.04f, 1}}, {-60, {1, 0.04f, 1}}};
    for (const auto& c : colours) {
        const auto f = leak({{"hue", c.hue}});
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(f->colour()[i], c.rgb[i], 2e-4f) << c.hue << " " << i;
    }
    // Strength 50 maps to a power of 3.
    EXPECT_FLOAT_EQ(leak({{"strength", 50}})->power(), 3.0f);
}

TEST(LightLeak, StrengthZeroIsTheIdentity) {
    expect_identity<LightLeakFilter>(*leak({{"strength", 0}}), busy_image(40, 30));
}

TEST(LightLeak, LightEntersFromTheChosenEdge) {
    const RgbImage src = solid(300, 200, Rgb{40, 40, 40});
    const struct {
        const char* side;
        Rect lit, dark;
    } cases[] = {
        {"left", {0, 0, 10, 200}, {290, 0, 10, 200}},
        {"right", {290, 0, 10, 200}, {0, 0, 10, 200}},
        {"top", {0, 0, 300, 8}, {0, 192, 300, 8}},
        {"bottom", {0, 192, 300, 8}, {0, 0, 300, 8}},
    };
    for (const auto& c : cases) {
        // Depth 10 at full strength must change the edge strip by more than 60 but leave the strip
        // on the opposite edge byte for byte unchanged.
        const auto f = leak({{"side", c.side}, {"depth", 10}, {"strength", 100}});
        const RgbImage out = render_any_workers(*f, src, RenderView::whole(src));
        const RgbImage lit = out.crop(c.lit).value(), dark = out.crop(c.dark).value();
        EXPECT_GT(max_diff(lit, src.crop(c.lit).value()), 60) << c.side;
        // Far from the edge every contribution is under the threshold: bytes kept.
        EXPECT_TRUE(dark == src.crop(c.dark).value()) << c.side;
    }
    // Both side edges light up at once.
    const RgbImage b = apply_filter(*leak({{"side", "both"}, {"depth", 10}}), src, RenderView::whole(src)).value();
    EXPECT_GT(max_diff(b.crop(Rect{0, 0, 10, 200}).value(), src.crop(Rect{0, 0, 10, 200}).value()), 30);
    EXPECT_GT(max_diff(b.crop(Rect{290, 0, 10, 200}).value(), src.crop(Rect{290, 0, 10, 200}).value()), 30);
    // Warm light: red rises first.
    const Rgb edge = b.at(0, 100);
    EXPECT_GE(edge.r, edge.g);
    EXPECT_GE(edge.g, edge.b);
}

TEST(LightLeak, RaysOffKeepsTheBlotchTexture) {
    const RgbImage src = solid(200, 200, Rgb{30, 30, 30});
    const RgbImage out = apply_filter(*leak({{"streaks", 0}, {"depth", 60}, {"strength", 30}}), src,
                                      RenderView::whole(src)).value();
    // Along one column near the edge the light still varies (blotches and tongues).
    int lo = 255, hi = 0;
    // Tracks the lowest and highest red value down column 2, near the left entry edge.
    for (uint32_t y = 0; y < 200; ++y) lo = std::min<int>(lo, out.at(2, y).r), hi = std::max<int>(hi, out.at(2, y).r);
    EXPECT_GT(hi - lo, 5);
}

TEST(LightLeak, RegionEqualsCrop) {
    const RgbImage src = busy_image(160, 110);
    for (const char* side : {"left", "top", "both", "bottom"}) {
        const auto f = leak({{"side", side}, {"variant", 5}, {"depth", 40}});
        // Checks one region at the corner where a leak enters and one in the opposite interior.
        expect_region_equals_crop(*f, src, Rect{0, 0, 50, 40});
        expect_region_equals_crop(*f, src, Rect{100, 70, 60, 40});
    }
}

TEST(LightLeak, CatalogueEntry) {
    expect_schema("light_leak",
                  {
                      "filter light_leak v1 lekName lekHint",
                      "group shape lekShapeGroup",
                      "side lekSide lekSideHint select left [left:lekLeft right:lekRight top:lekTop "
                      "bottom:lekBottom both:lekBoth ]",
                      "variant lekVariant lekVariantHint slider 1 100 1 1 none",
                      "depth lekDepth lekDepthHint slider 5 60 1 25 percent",
                      "streaks lekStreaks lekStreaksHint slider 0 100 1 40 percent",
                      "group light lekLightGroup",
                      "hue lekHue - hue 20 [chipRed:5 chipOrange:30 chipYellow:50 chipMagenta:330 ]",
                      "strength lekStrength lekStrengthHint slider 0 100 1 60 percent",
                      "dice side",
                      "dice variant",
                      "dice depth",
                      "dice streaks",
                      "dice hue",
                      "dice strength",
                  });
    // The dice entries follow the order of the schema's dice lines: index 0 is side, 2 depth, 4
    // hue and 5 strength.
    const auto& dice = LightLeakFactory{}.schema().dice;
    // Side has no numeric range, so its min and max are both zero.
    EXPECT_FALSE(dice[0].min || dice[0].max);
    // The hue dice range wraps through zero, from 330 up to 55.
    EXPECT_EQ(dice[4].min, 330.0);
    EXPECT_EQ(dice[4].max, 55.0);
    EXPECT_EQ(dice[2].min, 12.0);
    EXPECT_EQ(dice[5].max, 90.0);
}

// The rays' noise is seeded 7 x variant + 1 and the blotches' 7 x variant
// + 2: two pixels of the left leak of variant 1 over grey 60 on a 1000 px
// square frame (another ray seed gives (229, 114, 89) and (245, 132, 102)).
TEST(LightLeak, RayAndBlotchNoise) {
    // Default parameters, so the variant is 1 and the side is left.
    const auto f = leak(ParamMap::object());
    const struct {
        uint32_t x, y;
        Rgb want;
    } cases[] = {{200, 450, {226, 111, 88}}, {120, 450, {240, 125, 97}}};
    for (const auto& c : cases) {
        const RgbImage one = solid(1, 1, Rgb{60, 60, 60});
        // The view places the one grey pixel at (x, y) of a 1000 x 1000 frame, so one pixel's
        // output gives exact values to compare.
        EXPECT_EQ(apply_filter(*f, one, RenderView{1000, float(c.x), float(c.y), 1000, 1000}).value().at(0, 0), c.want)
            << c.x << "," << c.y;
    }
}

}  // namespace
}  // namespace light_leak_test
