#include "engine/histogram.h"

#include <algorithm>

namespace karvelo {

Histogram compute_histogram(const RgbImage& image) noexcept {
    Histogram h;
    for (const Rgb& p : image.pixels()) {
        h.r[p.r] += 1;
        h.g[p.g] += 1;
        h.b[p.b] += 1;
        h.luma[(54u * p.r + 183u * p.g + 19u * p.b + 128u) >> 8] += 1;
        const uint8_t m = std::max({p.r, p.g, p.b});
        if (m == 255) h.over += 1;
        if (m == 0) h.under += 1;
    }
    h.total = uint64_t(image.width()) * image.height();
    return h;
}

void apply_clip_marks(std::span<uint8_t> pixels, bool highlights, bool shadows) noexcept {
    if (!highlights && !shadows) return;
    for (Rgb& p : as_pixels(pixels)) {
        const uint8_t m = std::max({p.r, p.g, p.b});
        if (shadows && m == 0) {
            p = SHADOW_MARK;
        } else if (highlights && m == 255) {
            p = HIGHLIGHT_MARK;
        }
    }
}

}  // namespace karvelo
