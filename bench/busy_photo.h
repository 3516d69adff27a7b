// Busy, photo-like content for the benchmarks and the memory probe: smooth
// light and colour gradients, a checker of saturated patches, hashed grain and
// a sprinkle of bright points, so tone, chroma, gamut and highlight code all
// have work and the JPEG compresses like a camera file rather than a flat card.
// Each seed gives a different photo; seed 0 is the benchmarks' image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/colour.h"
#include "core/image.h"
#include "core/parallel.h"

namespace karvelo::bench {

inline RgbImage busy_photo(uint32_t w, uint32_t h, uint32_t seed = 0) {
    RgbImage img = RgbImage::create(w, h).value();
    par::for_each_index(h, [&](std::size_t yy) {
        const auto y = uint32_t(yy);
        auto row = img.row_mut(y);
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t n = hash_u32((y * 0x9e3779b9u ^ x) + seed * 0x85ebca6bu);
            const uint32_t gx = (x + seed * 97) * 160 / w % 160, gy = y * 120 / h;
            const bool patch = (((x * 12 / w) + (y * 8 / h) + seed) & 1) != 0;
            Rgb p = patch ? Rgb{uint8_t(200 - gy + (n & 31)), uint8_t(30 + gx / 2 + ((n >> 8) & 15)),
                                uint8_t(60 + gy + ((n >> 16) & 31))}
                          : Rgb{uint8_t(40 + gx + (n & 15)), uint8_t(50 + gy + ((n >> 8) & 15)),
                                uint8_t(90 + gx / 2 + ((n >> 16) & 15))};
            if ((n >> 24) == 0) p = Rgb{255, 250, 240};
            row[x] = p;
        }
    });
    return img;
}

}  // namespace karvelo::bench
