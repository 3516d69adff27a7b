// Helpers for the graphic, print and geometric filter tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "core/filter.h"
#include "core/filters/geometry_common.h"
#include "core/parallel.h"
#include "tone_test_support.h"

namespace karvelo::graphic_test {

using tone_test::busy_image;
using tone_test::make;
using tone_test::near;
using tone_test::solid;

inline RgbImage render(const Filter& f, const RgbImage& src) {
    return apply_filter(f, src, RenderView::whole(src)).value();
}

// Renders the area `want` of src as a zoomed region would be: the input is
// `want` joined with the source_rect answer, clipped to the image, rendered
// with that crop's origin; the pixels of `want` must equal the same pixels of
// the whole render.
inline void expect_region_matches_whole(const Filter& f, const RgbImage& src, Rect want) {
    const RenderView whole = RenderView::whole(src);
    const RgbImage full = apply_filter(f, src, whole).value();
    const Bounds need = f.source_rect(Bounds{double(want.x), double(want.y), double(want.x + want.w),
                                             double(want.y + want.h)},
                                      whole.long_edge, whole.full_width, whole.full_height);
    const double x0 = std::clamp(std::floor(std::min(need.x0, double(want.x))), 0.0, double(src.width()));
    const double y0 = std::clamp(std::floor(std::min(need.y0, double(want.y))), 0.0, double(src.height()));
    const double x1 = std::clamp(std::ceil(std::max(need.x1, double(want.x + want.w))), 0.0, double(src.width()));
    const double y1 = std::clamp(std::ceil(std::max(need.y1, double(want.y + want.h))), 0.0, double(src.height()));
    const Rect grown{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
    RenderView view = whole;
    view.origin_x = float(grown.x);
    view.origin_y = float(grown.y);
    const RgbImage part = apply_filter(f, src.crop(grown).value(), view).value();
    const RgbImage got = part.crop(Rect{want.x - grown.x, want.y - grown.y, want.w, want.h}).value();
    EXPECT_TRUE(got == full.crop(want).value()) << "region " << want.x << "," << want.y << " " << want.w << "x"
                                                << want.h;
}

// The same render with one worker and with all of them.
inline void expect_same_with_any_workers(const Filter& f, const RgbImage& src) {
    RgbImage one = [&] {
        par::ScopedWorkerLimit limit(1);
        return render(f, src);
    }();
    EXPECT_TRUE(one == render(f, src));
}

// A stage's bands rendered one after the other, as the framework hands them
// out (for stages built directly, not through prepare).
inline RgbImage render_bands(const Stage& stage, const RgbImage& src) {
    RgbImage out = RgbImage::create(src.width(), src.height()).value();
    const uint32_t rows = std::max(stage.band_rows(), 1u);
    for (uint32_t y = 0; y < src.height(); y += rows) {
        const uint32_t n = std::min(rows, src.height() - y);
        stage.stage_band(y, src, PixelSliceMut(out.row_mut(y).data(), std::size_t(n) * src.width()));
    }
    return out;
}

// A geometric filter whose stage (of type StageT) maps a row at a time gives
// the points of its mapping taken one output pixel at a time, bit for bit,
// and so the same pixels: `mapping_of(view)` is that mapping of the four
// sub-samples' points (as supersample_sum_lanes takes it) for the view. Over
// a whole odd-sized frame and crops of it with their origins: a region, the
// last column and the last row.
template <class StageT, class MappingOf>
void expect_rows_map_as_pixels(const Filter& f, MappingOf&& mapping_of) {
    using geometry::Lanes, geometry::splat;
    const RgbImage full = busy_image(161, 107);
    const Rect crops[] = {{0, 0, 161, 107}, {37, 21, 90, 55}, {160, 0, 1, 107}, {0, 106, 161, 1}};
    for (const Rect& c : crops) {
        const RgbImage src = full.crop(c).value();
        RenderView view = RenderView::whole(full);
        view.origin_x = float(c.x);
        view.origin_y = float(c.y);
        const StageBox box = f.prepare(src, view).value();
        const auto* stage = dynamic_cast<const StageT*>(box.get());
        ASSERT_NE(stage, nullptr);
        const auto map = mapping_of(view);
        const uint32_t w = src.width();
        const std::size_t n = 4 * std::size_t(w);
        std::vector<float> scratch(StageT::MAP_SCRATCH * n), px(n), py(n);
        RgbImage want = RgbImage::create(w, src.height()).value();
        const float wmax = float(w - 1), hmax = float(src.height() - 1);
        for (uint32_t y = 0; y < src.height(); ++y) {
            stage->map_row(y, w, scratch.data(), px.data(), py.data());
            const float yy = float(y) + view.origin_y + 0.5f;
            for (uint32_t x = 0; x < w; ++x) {
                const float xx = float(x) + view.origin_x + 0.5f;
                const std::array<Lanes, 2> p = map(splat(xx) + geometry::SUB_X, splat(yy) + geometry::SUB_Y);
                for (int l = 0; l < 4; ++l) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(px[4 * x + l]), std::bit_cast<uint32_t>(p[0][l]))
                        << "crop " << c.x << "," << c.y << " pixel " << x << "," << y << " lane " << l;
                    ASSERT_EQ(std::bit_cast<uint32_t>(py[4 * x + l]), std::bit_cast<uint32_t>(p[1][l]))
                        << "crop " << c.x << "," << c.y << " pixel " << x << "," << y << " lane " << l;
                }
                want.row_mut(y)[x] = geometry::average_of_four(geometry::supersample_sum_lanes(src, xx, yy, wmax, hmax, map));
            }
        }
        EXPECT_TRUE(apply_filter(f, src, view).value() == want) << "crop " << c.x << "," << c.y;
    }
}

}  // namespace karvelo::graphic_test
