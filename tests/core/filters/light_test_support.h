// Helpers shared by the light and lens filter tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/alloc.h"
#include "core/filter.h"
#include "core/image.h"
#include "core/parallel.h"
#include "core/registry.h"
#include "tone_test_support.h"

namespace karvelo::light_test {

// The image makers and catalogue check of the tone tests serve here too.
using tone_test::busy_image;
using tone_test::expect_schema;
using tone_test::solid;

// The concrete filter built by a factory.
template <class F, class Factory>
std::unique_ptr<F> build(const ParamMap& params) {
    auto f = Factory{}.create(params).value();
    return std::unique_ptr<F>(static_cast<F*>(f.release()));
}

// Renders with one worker and with all of them; both must agree.
inline RgbImage render_any_workers(const Filter& f, const RgbImage& src, const RenderView& view) {
    RgbImage all = apply_filter(f, src, view).value();
    par::ScopedWorkerLimit one(1);
    EXPECT_TRUE(apply_filter(f, src, view).value() == all) << "result depends on the worker count";
    return all;
}

// prepare with the first fallible reservation failing: OutOfMemory with `bytes`.
inline void expect_prepare_oom(const Filter& f, const RgbImage& src, const RenderView& view, uint64_t bytes) {
    inject_alloc_failure(1);
    auto st = f.prepare(src, view);
    inject_alloc_failure(0);
    ASSERT_FALSE(st.ok());
    ASSERT_EQ(st.error().kind(), CoreError::Kind::OutOfMemory);
    EXPECT_EQ(st.error().as<OutOfMemory>()->bytes, bytes);
}

// The identity stage is chosen without reserving anything and copies the image.
template <class Owner>
void expect_identity(const Filter& f, const RgbImage& src) {
    inject_alloc_failure(1);
    auto st = f.prepare(src, RenderView::whole(src));
    inject_alloc_failure(0);
    ASSERT_TRUE(st.ok());
    EXPECT_NE(dynamic_cast<const IdentityStage<Owner>*>(st->get()), nullptr);
    EXPECT_TRUE(apply_filter(f, src, RenderView::whole(src)).value() == src);
}

// A region render as the engine makes it: the region grown by the filter's
// halo and clipped to the image, rendered with its own origin; the region's
// pixels must equal those of the whole render.
inline void expect_region_equals_crop(const Filter& f, const RgbImage& src, Rect r) {
    const RenderView whole = RenderView::whole(src);
    const RgbImage full = apply_filter(f, src, whole).value();
    const Bounds b = f.source_rect(Bounds{double(r.x), double(r.y), double(r.x + r.w), double(r.y + r.h)},
                                   whole.long_edge, whole.full_width, whole.full_height);
    const uint32_t x0 = uint32_t(std::max(b.x0, 0.0)), y0 = uint32_t(std::max(b.y0, 0.0));
    const uint32_t x1 = uint32_t(std::min(b.x1, double(src.width())));
    const uint32_t y1 = uint32_t(std::min(b.y1, double(src.height())));
    const RgbImage grown = src.crop(Rect{x0, y0, x1 - x0, y1 - y0}).value();
    RenderView view = whole;
    view.origin_x = float(x0);
    view.origin_y = float(y0);
    const RgbImage part = apply_filter(f, grown, view).value();
    const RgbImage got = part.crop(Rect{r.x - x0, r.y - y0, r.w, r.h}).value();
    EXPECT_TRUE(got == full.crop(r).value()) << "region " << r.x << "," << r.y << " " << r.w << "x" << r.h;
}

// Largest per-channel difference between two images of equal size.
inline int max_diff(const RgbImage& a, const RgbImage& b) {
    int d = 0;
    for (uint32_t y = 0; y < a.height(); ++y)
        for (uint32_t x = 0; x < a.width(); ++x) {
            const Rgb p = a.at(x, y), q = b.at(x, y);
            d = std::max({d, std::abs(int(p.r) - int(q.r)), std::abs(int(p.g) - int(q.g)), std::abs(int(p.b) - int(q.b))});
        }
    return d;
}

}  // namespace karvelo::light_test
