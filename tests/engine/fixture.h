// Shared helpers of the engine tests: generated photos and a session that
// builds its chains from the test filters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/image.h"
#include "engine/session.h"
#include "formats/preview_encode.h"
#include "test_filters.h"

namespace karvelo::test {

using json = nlohmann::json;

// A photo with structure everywhere (gradients and a hash pattern), so that
// a pixel taken from the wrong place shows.
inline RgbImage pattern(uint32_t w, uint32_t h) {
    RgbImage img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y) {
        PixelSliceMut row = img.row_mut(y);
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t hsh = (x * 2654435761u) ^ (y * 2246822519u);
            row[x] = Rgb{uint8_t((x * 255) / std::max(1u, w - 1)), uint8_t((y * 255) / std::max(1u, h - 1)),
                         uint8_t(hsh >> 24)};
        }
    }
    return img;
}

inline std::vector<uint8_t> jpeg_of(const RgbImage& img) {
    return formats::encode_rgb_jpeg(img, 95, std::nullopt).value();
}

inline ChainStep step(const char* id, json params = json::object()) { return ChainStep{id, std::move(params)}; }

// A session over the test filters with a w x h photo open.
struct Fixture {
    Session session{Session::FactoryTable(test_factories)};
    explicit Fixture(uint32_t w = 0, uint32_t h = 0) {
        probe.reset();
        if (w != 0) {
            auto r = session.open(jpeg_of(pattern(w, h)), "photo.jpg");
            EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        }
        probe.reset();
    }
    const RgbImage& source() const { return *session.source(); }
};

inline RenderView whole(const RgbImage& img) { return RenderView::whole(img); }

// The chain applied to a whole image, entry by entry.
inline RgbImage apply_all(const Session& s, const RgbImage& img) {
    RgbImage cur = img.try_clone().value();
    for (const ChainEntry& e : s.chain()) cur = apply_filter(*e.filter, cur, whole(img)).value();
    return cur;
}

}  // namespace karvelo::test
