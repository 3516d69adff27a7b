// Helpers for the graphic, print and geometric filter tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/filter.h"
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

}  // namespace karvelo::graphic_test
