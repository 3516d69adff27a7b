// Histogram and clipping marks of rendered previews.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/image.h"
#include "core/result.h"

namespace karvelo {

// Clipping-mark bits of a render request.
inline constexpr uint8_t MARK_HIGHLIGHTS = 1u << 0;  // a channel at 255 -> (255, 0, 0)
inline constexpr uint8_t MARK_SHADOWS = 1u << 1;     // all channels at 0 -> (0, 72, 255)
inline constexpr Rgb HIGHLIGHT_MARK{255, 0, 0};
inline constexpr Rgb SHADOW_MARK{0, 72, 255};

// 256-bin counts of R, G, B and luma ((54 R + 183 G + 19 B + 128) >> 8),
// pixels with a channel at 255 (over), with all channels at 0 (under), total.
struct Histogram {
    std::array<uint32_t, 256> r{};
    std::array<uint32_t, 256> g{};
    std::array<uint32_t, 256> b{};
    std::array<uint32_t, 256> luma{};
    uint64_t over = 0;
    uint64_t under = 0;
    uint64_t total = 0;
    friend bool operator==(const Histogram&, const Histogram&) = default;
};

// The counts of the image, in parallel pieces. The work pool running out of
// memory is OutOfMemory; nothing else fails.
Result<Histogram, CoreError> compute_histogram(const RgbImage& image);

// Paints highlight and shadow marks over the whole pixels of an RGB byte
// buffer; each pixel is tested once on its own values. The work pool
// running out of memory is OutOfMemory, with the pixels partly painted.
Result<void, CoreError> apply_clip_marks(std::span<uint8_t> pixels, bool highlights, bool shadows);

}  // namespace karvelo
