// Batch forms of the OKLab conversions for point filters that convert every
// pixel: each element gets exactly the bits of the one-pixel function in
// colour.h, several times faster (vector lanes, an inlined cube root).
#pragma once

#include <cstddef>

#include "core/image.h"

namespace karvelo {

// L[i], a[i], b[i] = linear_srgb_to_oklab(r[i], g[i], bl[i]) for i < n.
void linear_srgb_to_oklab_n(const float* r, const float* g, const float* bl, float* L, float* a, float* b,
                            std::size_t n) noexcept;

// out[i] = linear_to_srgb8(oklab_to_linear_srgb(L[i], a[i], b[i])) for i < n:
// gamut search, clamp and sRGB encode. The inputs are read before out is
// written, so out may share storage with nothing else it reads.
void oklab_to_srgb8_n(const float* L, const float* a, const float* b, Rgb* out, std::size_t n) noexcept;

// out[i] = linear_to_srgb8(oklab_to_linear_srgb_raw(L[i], a[i], b[i])) for
// i < n: no gamut handling, each channel encoded as it comes.
void oklab_raw_to_srgb8_n(const float* L, const float* a, const float* b, Rgb* out, std::size_t n) noexcept;

// L[i], a[i], b[i] = linear_srgb_to_oklab of the 8-bit pixel px[i], each
// channel decoded through `decode` (256 entries), for i < n.
void srgb8_to_oklab_n(const Rgb* px, const float* decode, float* L, float* a, float* b, std::size_t n) noexcept;

}  // namespace karvelo
