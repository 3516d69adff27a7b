// A region rendered below full size shows the pixels of the whole photo
// resampled at that scale (the fit preview at the same size), at the photo's
// edges too, with no filter and with filters that reach beyond the region.
#include <gtest/gtest.h>

#include <optional>

#include "core/parallel.h"
#include "fixture.h"

namespace karvelo::test {
namespace region_scale_test {
namespace {

constexpr uint32_t W = 360, H = 240;

// p output pixels for every q photo pixels.
struct Scale {
    uint32_t p, q;
};

// A rectangle in units of q photo pixels (p output pixels), so that it lies
// on whole output pixels at every scale; the photo is u x v units.
struct Box {
    const char* what;
    uint32_t x, y, w, h;
};

std::vector<Box> boxes(uint32_t u, uint32_t v) {
    return {
        {"inside", u / 4, v / 3, u / 3, v / 4},
        {"top-left corner", 0, 0, u / 3, v / 3},
        {"bottom-right corner", u - u / 3, v - v / 3, u / 3, v / 3},
        {"top edge", u / 5, 0, u / 2, v / 4},
        {"left edge strip", 0, v / 4, 1, v / 2},
        {"right edge strip", u - 1, 0, 1, v},
        {"bottom row", 0, v - 1, u, 1},
        {"1 x 1 inside", u / 2, v / 2, 1, 1},
        {"1 x 1 corner", u - 1, v - 1, 1, 1},
        {"whole photo", 0, 0, u, v},
    };
}

// Region renders at each scale against the crop of the fit preview built at
// that scale, each at one worker and at all.
void expect_regions_equal_whole_at_scale(Session& s, const std::string& chain) {
    const Scale scales[] = {{1, 2}, {1, 4}, {2, 5}, {3, 4}, {2, 3}, {3, 10}};
    for (const Scale sc : scales) {
        s.set_preview_edge(W * sc.p / sc.q);
        for (bool one_worker : {false, true}) {
            std::optional<par::ScopedWorkerLimit> limit;
            if (one_worker) limit.emplace(1);
            auto whole = s.render_base(true, true);
            ASSERT_TRUE(whole.ok()) << whole.error().message();
            ASSERT_EQ(whole->width(), W * sc.p / sc.q);
            ASSERT_EQ(whole->height(), H * sc.p / sc.q);
            for (const Box& b : boxes(W / sc.q, H / sc.q)) {
                const Rect rect{b.x * sc.q, b.y * sc.q, b.w * sc.q, b.h * sc.q};
                const Rect at_scale{b.x * sc.p, b.y * sc.p, b.w * sc.p, b.h * sc.p};
                auto region = s.render_region(rect, at_scale.w, at_scale.h, true);
                ASSERT_TRUE(region.ok()) << region.error().message();
                EXPECT_TRUE(*region == whole->crop(at_scale).value())
                    << chain << " at " << sc.p << "/" << sc.q << ", " << b.what << (one_worker ? ", 1 worker" : "");
            }
        }
    }
}

TEST(RegionBelowFullSize, EqualsTheWholePhotoResampledAtThatScale) {
    Session s;
    ASSERT_TRUE(s.open(jpeg_of(pattern(W, H)), "p.jpg").ok());
    expect_regions_equal_whole_at_scale(s, "no filter");

    struct Chain {
        const char* what;
        std::vector<ChainStep> steps;
    };
    const Chain chains[] = {
        {"oil_paint", {step("oil_paint", {{"radius", 1.5}, {"sharpness", 12}})}},
        {"chromatic", {step("chromatic", {{"amount", 100}})}},
        {"star_reduction", {step("star_reduction", {{"amount", 80}, {"size", 0.5}, {"threshold", 1}})}},
        {"engraving", {step("engraving", {{"pitch", 2}})}},
        {"vignette, oil_paint, chromatic",
         {step("vignette", {{"amount", 1.5}}), step("oil_paint", {{"radius", 1}}), step("chromatic")}},
    };
    for (const Chain& c : chains) {
        ASSERT_TRUE(s.set_chain(c.steps).ok()) << c.what;
        expect_regions_equal_whole_at_scale(s, c.what);
    }
}

// Off the output grid (a rectangle whose corner falls inside an output
// pixel) a region has no exact counterpart in the preview, but two regions
// at the same scale and on the same grid still agree where they overlap.
TEST(RegionBelowFullSize, RegionsOnTheSameGridAgree) {
    Session s;
    ASSERT_TRUE(s.open(jpeg_of(pattern(W, H)), "p.jpg").ok());
    ASSERT_TRUE(s.set_chain({step("oil_paint", {{"radius", 1.5}})}).ok());
    // At half size both start half-way into an output pixel.
    auto big = s.render_region({1, 3, 300, 200}, 150, 100, true);
    auto small = s.render_region({41, 23, 60, 40}, 30, 20, true);
    ASSERT_TRUE(big.ok() && small.ok());
    EXPECT_TRUE(*small == big->crop({20, 10, 30, 20}).value());
}

}  // namespace
}  // namespace region_scale_test
}  // namespace karvelo::test
