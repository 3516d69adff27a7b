// The neighbourhood filters on degenerate shapes (single pixels, single rows
// and columns) and at render scales far larger than the image, where grids
// collapse to one cell and blur windows cover everything.
#include <gtest/gtest.h>

#include <string>

#include "core/filter.h"
#include "core/registry.h"

namespace neighbourhood_shapes_test {
using namespace karvelo;

namespace {

TEST(NeighbourhoodFilters, DegenerateShapesKeepFlatImages) {
    const struct {
        const char* id;
        ParamMap params;
        int tolerance;  // chroma_denoise round-trips through OKLab
    } filters[] = {
        {"local_contrast", {{"amount", 100.0}, {"radius", 0.5}}, 0},
        {"local_contrast", {{"amount", -100.0}, {"radius", 10.0}}, 0},
        {"chroma_denoise", {{"strength", 100.0}, {"radius", 3.0}}, 1},
        {"sabattier", {{"reversal", 0.0}, {"lines", 100.0}}, 0},
        {"sky_gradient", {{"scale", 3.0}}, 0},
    };
    const struct {
        uint32_t w, h;
    } shapes[] = {{1, 1}, {1, 37}, {53, 1}, {2, 2}, {33, 65}};
    const float long_edges[] = {0.0f, 1.0f, 65.0f, 4000.0f, 30000.0f};
    for (const auto& f : filters) {
        const FilterBox filter = FilterRegistry::find(f.id)->create(f.params).value();
        for (const auto& s : shapes) {
            auto img = RgbImage::create(s.w, s.h).value();
            for (Rgb& p : img.pixels_mut()) p = Rgb{140, 90, 200};
            for (float le : long_edges) {
                const RenderView view{le, 3.0f, 7.0f, le, le};
                auto out = apply_filter(*filter, img, view);
                ASSERT_TRUE(out.ok()) << f.id << " " << s.w << "x" << s.h << " at " << le;
                for (Rgb p : out->pixels()) {
                    ASSERT_LE(std::abs(p.r - 140), f.tolerance) << f.id << " " << s.w << "x" << s.h << " at " << le;
                    ASSERT_LE(std::abs(p.g - 90), f.tolerance) << f.id << " " << s.w << "x" << s.h << " at " << le;
                    ASSERT_LE(std::abs(p.b - 200), f.tolerance) << f.id << " " << s.w << "x" << s.h << " at " << le;
                }
            }
        }
    }
}

}  // namespace
}  // namespace neighbourhood_shapes_test
