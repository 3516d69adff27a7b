// Destinations are not cleared before a pass (a reused buffer still holds
// old pixels), so every stage of every filter must write each destination
// pixel: the same pass into buffers holding two different patterns gives
// the same image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/filter.h"
#include "core/image.h"
#include "core/registry.h"
#include "tone_test_support.h"

namespace karvelo {
namespace writes_every_pixel_test {
namespace {

RgbImage pass_into(const Filter& f, const RgbImage& src, uint8_t poison) {
    RgbImage dst = RgbImage::create(src.width(), src.height()).value();
    std::memset(dst.data(), poison, dst.byte_size());
    EXPECT_TRUE(apply_filter_into(f, src, dst, RenderView::whole(src)).ok());
    return dst;
}

TEST(EveryFilter, WritesEveryDestinationPixel) {
    const RgbImage src = tone_test::busy_image(97, 61, 5);  // no multiple of any band height
    for (const FilterFactory* factory : FilterRegistry::all()) {
        std::vector<ParamMap> settings{ParamMap::object()};
        for (const Preset& p : factory->schema().presets) {
            ParamMap m = ParamMap::object();
            for (const auto& [k, v] : p.values) m[k] = v;
            settings.push_back(std::move(m));
        }
        for (const ParamMap& params : settings) {
            FilterBox f = factory->create(params).value();
            if (f->needs_analysis()) {
                ASSERT_TRUE(f->analyze(src).ok());
            }
            EXPECT_TRUE(pass_into(*f, src, 0x00) == pass_into(*f, src, 0xA7))
                << factory->id() << " " << params.dump();
        }
    }
}

}  // namespace
}  // namespace writes_every_pixel_test
}  // namespace karvelo
