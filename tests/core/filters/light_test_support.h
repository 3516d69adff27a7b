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
using tone_test::expect_region_equals_crop;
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
