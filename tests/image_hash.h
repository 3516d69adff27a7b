// A 64-bit FNV-1a hash of an image's size and bytes, for tests that pin
// outputs by hash.
#pragma once

#include <cstdint>

#include "core/image.h"

namespace karvelo::test {

inline uint64_t image_fnv1a(const RgbImage& img) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    for (int s = 0; s < 32; s += 8) mix(uint8_t(img.width() >> s));
    for (int s = 0; s < 32; s += 8) mix(uint8_t(img.height() >> s));
    for (uint8_t b : img.bytes()) mix(b);
    return h;
}

}  // namespace karvelo::test
