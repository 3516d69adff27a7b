/*
 * Sizes a before/after wipe from the image and the split fraction, then builds each output row
 * from source pixels left of the split and rendered pixels from it on, with a divider drawn over
 * the seam.
 */
#include "engine/wipe.h"

#include <algorithm>
#include <cstring>

#include "core/numeric.h"

namespace karvelo {

WipeGeometry wipe_geometry(uint32_t width, uint32_t height, float at) noexcept {
    WipeGeometry g;
    // std::max/min with NaN keep the NaN; sat_round maps it to 0.
    const float f = (at == at) ? std::min(1.0f, std::max(0.0f, at)) : 0.0f;
    g.split_x = sat_round<uint32_t>(static_cast<float>(width) * f);
    const uint32_t side = std::max(width, height);
    // E.g. 4000x3000 gives round(4000 / 800) = 5 pixels; a longest side under 1200 rounds to at
    // most 1 and is raised to 2.
    g.line = std::max<uint32_t>(2, sat_round<uint32_t>(static_cast<float>(side) / 800.0f));
    return g;
}

void compose_wipe_row(PixelSlice source_row, PixelSlice rendered_row, PixelSliceMut out, uint32_t split_x,
                      uint32_t line) noexcept {
    const std::size_t w = std::min({out.size(), source_row.size(), rendered_row.size()});
    const std::size_t s = std::min<std::size_t>(w, split_x);
    if (s > 0) std::memcpy(out.data(), source_row.data(), s * sizeof(Rgb));
    if (w > s) std::memcpy(out.data() + s, rendered_row.data() + s, (w - s) * sizeof(Rgb));

    // With s = 100 and line = 5: c = 98 and end = 103, so the divider covers 98..102 and pixels 97
    // and 103 are darkened; indices outside the row are skipped.
    const int64_t c = static_cast<int64_t>(s) - static_cast<int64_t>(line / 2);
    const int64_t end = c + static_cast<int64_t>(line);
    const int64_t wi = static_cast<int64_t>(w);
    for (int64_t i = c - 1; i <= end; ++i) {
        if (i < 0 || i >= wi) continue;
        Rgb& p = out[static_cast<std::size_t>(i)];
        if (i >= c && i < end) {
            p = WIPE_DIVIDER;
        } else {
            p = Rgb{uint8_t((p.r + 5) >> 1), uint8_t((p.g + 7) >> 1), uint8_t((p.b + 15) >> 1)};
        }
    }
}

}  // namespace karvelo
