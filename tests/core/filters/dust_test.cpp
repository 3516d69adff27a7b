/*
 * Tests the dust filter. Percentage parameters become settings holding counts, a variant and a
 * size. dust_items turns those settings and a render view into specks, scratches and hairs, scaled
 * to the view's long edge and box-bounded. DustStage then draws the items into each row. The tests
 * cover the counts, sizes, polarity, a hand-built speck traced pixel by pixel, region rendering
 * and the schema.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/filters/dust.h"
#include "light_test_support.h"

namespace dust_test {
using namespace karvelo;
using namespace karvelo::light_test;

namespace {

// Builds a DustFilter from the parameters through the support template and its factory.
std::unique_ptr<DustFilter> dust(const ParamMap& p) { return build<DustFilter, DustFactory>(p); }

using Kind = DustItem::Kind;

// The counts scale linearly: 600 specks at dust 100 and 240 at the default 40, 10 scratches and 3
// at 30, 6 hairs and 1 at 20 (1.2 rounded). The variant is clamped to 100, and 2.5 rounds up to 3.
TEST(Dust, CountsAndNothingToDraw) {
    const auto full = dust({{"dust", 100}, {"scratches", 100}, {"hairs", 100}});
    EXPECT_EQ(full->settings().speck_count, 600u);
    EXPECT_EQ(full->settings().scratch_count, 10u);
    EXPECT_EQ(full->settings().hair_count, 6u);
    const auto def = dust(ParamMap::object());
    EXPECT_EQ(def->settings().speck_count, 240u);
    EXPECT_EQ(def->settings().scratch_count, 3u);
    EXPECT_EQ(def->settings().hair_count, 1u);
    EXPECT_EQ(dust({{"variant", 5000}})->settings().variant, 100u);
    EXPECT_EQ(dust({{"variant", 2.5}})->settings().variant, 3u);
    // When all three amounts are zero, no item is drawn and the image passes through unchanged.
    expect_identity<DustFilter>(*dust({{"dust", 0}, {"scratches", 0}, {"hairs", 0}}), busy_image(30, 20));
}

// The view fields are the long edge, origin x and y, then width and height. 616 is 600 specks plus
// 10 scratches plus 6 hairs.
TEST(Dust, SizesAtALongEdgeOf2000) {
    const auto f = dust({{"dust", 100}, {"scratches", 100}, {"hairs", 100}});
    const RenderView view{2000, 0, 0, 2000, 1500};
    const auto items = dust_items(f->settings(), view);
    ASSERT_EQ(items.size(), 616u);
    for (const DustItem& it : items) {
        switch (it.kind) {
            case Kind::Speck:
                EXPECT_TRUE(it.radius >= 0.8f - 1e-4f && it.radius <= 6.0f + 1e-3f) << it.radius;
                EXPECT_TRUE(it.centre_x >= 0 && it.centre_x <= 2000 && it.centre_y >= 0 && it.centre_y <= 1500);
                break;
            case Kind::Scratch:
                // In a landscape frame every scratch runs along x.
                EXPECT_TRUE(it.along_x);
                EXPECT_TRUE(it.half_width >= 0.16f - 1e-4f && it.half_width <= 0.6f + 1e-4f);
                EXPECT_LE(it.wobble_amp, 6.0f);
                break;
            case Kind::Hair: {
                // A hair is a chain of 24 strokes, and its chord runs from the first stroke's
                // start to the last stroke's end.
                EXPECT_EQ(it.strokes.size(), 24u);
                const float dx = it.strokes.back().x1 - it.strokes.front().x0;
                const float dy = it.strokes.back().y1 - it.strokes.front().y0;
                const float chord = std::sqrt(dx * dx + dy * dy);
                EXPECT_TRUE(chord >= 40.0f - 1e-2f && chord <= 160.0f + 1e-2f) << chord;
                EXPECT_TRUE(it.half_width >= 0.24f - 1e-4f && it.half_width <= 0.48f + 1e-4f);
                break;
            }
        }
    }
    // Size 50 % halves every radius and width; a half-size render places the
    // same items at half the positions.
    const auto half = dust({{"dust", 100}, {"scratches", 100}, {"hairs", 100}, {"size", 50}});
    // small changes only the size, while scaled keeps the size but halves the long edge. Comparing
    // item i across the lists relies on the same settings giving the same items in the same order.
    const auto small = dust_items(half->settings(), view);
    const auto scaled = dust_items(f->settings(), RenderView{1000, 0, 0, 1000, 750});
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind == Kind::Speck) {
            EXPECT_NEAR(small[i].radius, items[i].radius * 0.5f, 1e-4f);
            EXPECT_NEAR(scaled[i].centre_x, items[i].centre_x * 0.5f, 1e-3f);
        } else {
            EXPECT_NEAR(small[i].half_width, items[i].half_width * 0.5f, 1e-5f);
        }
    }
    // Portrait frames get scratches along y.
    for (const DustItem& it : dust_items(f->settings(), RenderView{2000, 0, 0, 1500, 2000}))
        if (it.kind == Kind::Scratch) {
            // In a 1500 × 2000 portrait frame the long side is y.
            EXPECT_FALSE(it.along_x);
        }
}

// On a grey of 128, every changed pixel's green must move up for white and down for dark. It must
// also lie within some item's bounding box.
TEST(Dust, PolarityPullsTowardItsColourAndLeavesTheRest) {
    const RgbImage src = solid(300, 200, Rgb{128, 128, 128});
    const struct {
        const char* polarity;
        int sign;
    } cases[] = {{"white", +1}, {"dark", -1}};
    for (const auto& c : cases) {
        const auto f = dust({{"polarity", c.polarity}, {"dust", 100}, {"scratches", 100}, {"hairs", 100}});
        const RgbImage out = render_any_workers(*f, src, RenderView::whole(src));
        const auto items = dust_items(f->settings(), RenderView::whole(src));
        int changed = 0;
        for (uint32_t y = 0; y < 200; ++y)
            for (uint32_t x = 0; x < 300; ++x) {
                const Rgb p = out.at(x, y);
                if (p == src.at(x, y)) continue;
                ++changed;
                ASSERT_EQ((int(p.g) - 128) * c.sign > 0, true) << c.polarity << " " << x << "," << y;
                const float px = float(x) + 0.5f, py = float(y) + 0.5f;
                const bool inside = std::any_of(items.begin(), items.end(), [&](const DustItem& it) {
                    // The pixel centre is tested with half a pixel of slack in x and none in y.
                    return it.x0 <= px + 0.5f && px - 0.5f <= it.x1 && it.y0 <= py && py <= it.y1;
                });
                ASSERT_TRUE(inside) << "changed outside every box at " << x << "," << y;
            }
        // More than 200 changed pixels shows the box check above actually ran.
        EXPECT_GT(changed, 200) << c.polarity;
    }
}

// One round speck drawn by the stage, pixel by pixel against its coverage:
// the edge ramp times the mottling 0.8 + 0.2 noise(x' * 1.5 / radius + 7,
// y' * 1.5 / radius + 7), blended toward the dust colour in linear light.
// (The radius and seed are ones where the order of that product shows.)
TEST(Dust, SpeckCoverageAndMottling) {
    const auto& lin = srgb_to_linear_table();
    DustItem it;
    it.kind = Kind::Speck;
    it.radius = 7.60092974f;
    // The feather is 20 % of the radius but at least 1 px; here 7.6 × 0.2 = 1.52.
    it.feather = std::max(it.radius * 0.2f, 1.0f);
    it.noise_seed = 35;
    it.centre_x = 20.25f, it.centre_y = 20.75f;
    it.opacity = 1;
    // The box covers the whole 41 × 41 image, so no pixel is skipped by bounds.
    it.x0 = it.y0 = 0, it.x1 = it.y1 = 41;
    // The colour is given in linear light: sRGB 248 on every channel.
    const std::array<float, 3> white{lin[248], lin[248], lin[248]};
    const RgbImage grey = solid(41, 41, Rgb{128, 128, 128});
    std::vector<DustItem> items;
    items.push_back(it);
    const DustStage stage(std::move(items), white, RenderView::whole(grey));
    RgbImage out = solid(41, 41, Rgb{});
    // out starts black, so every pixel the stage fails to write would show up.
    for (uint32_t y = 0; y < 41; ++y) stage.stage_row(y, grey.row(y), out.row_mut(y));
    for (uint32_t y = 0; y < 41; ++y)
        for (uint32_t x = 0; x < 41; ++x) {
            const float dx = (float(x) + 0.5f) - it.centre_x, dy = (float(y) + 0.5f) - it.centre_y;
            // The ramp is 0.5 exactly at the radius, 1 within radius − 0.76 and 0 beyond radius +
            // 0.76.
            float f = std::clamp(0.5f - (std::sqrt(dx * dx + dy * dy) - it.radius) / it.feather, 0.0f, 1.0f);
            if (f > 0.0f)
                f *= 0.8f + 0.2f * value_noise_2d(dx * 1.5f / it.radius + 7.0f, dy * 1.5f / it.radius + 7.0f, 35);
            const float v = lin[128];
            // Pixels with zero coverage must keep 128 exactly rather than pass through linear
            // light and back.
            const uint8_t want = f > 0.0f ? linear_to_srgb8(v + (white[0] - v) * f) : uint8_t{128};
            ASSERT_EQ(out.at(x, y), (Rgb{want, want, want})) << x << "," << y;
        }
}

// Size 300 makes large items cross the region edges. The third rect is a thin 7 px column.
TEST(Dust, RegionEqualsCrop) {
    const RgbImage src = busy_image(220, 150);
    const auto f = dust({{"dust", 100}, {"scratches", 100}, {"hairs", 100}, {"size", 300}, {"variant", 4}});
    expect_region_equals_crop(*f, src, Rect{0, 0, 80, 60});
    expect_region_equals_crop(*f, src, Rect{130, 90, 90, 60});
    expect_region_equals_crop(*f, src, Rect{50, 20, 7, 120});
}

TEST(Dust, CatalogueEntry) {
    // Polarity is a select defaulting to white, and variant is a slider from 1 to 100 with no
    // unit.
    expect_schema("dust", {
                              "filter dust v1 dstName dstHint",
                              "group dust dstGroup",
                              "polarity dstPolarity dstPolarityHint select white [white:dstWhite dark:dstDark ]",
                              "dust dstDust dstDustHint slider 0 100 1 40 percent",
                              "scratches dstScratches dstScratchesHint slider 0 100 1 30 percent",
                              "hairs dstHairs dstHairsHint slider 0 100 1 20 percent",
                              "size dstSize dstSizeHint slider 50 300 1 100 percent",
                              "variant dstVariant dstVariantHint slider 1 100 1 1 none",
                          });
}

}  // namespace
}  // namespace dust_test
