#include "engine/histogram.h"

#include <algorithm>
#include <new>
#include <vector>

#include "core/parallel.h"

namespace karvelo {

namespace {

// Pixels per piece of the parallel count: large enough that merging the
// pieces' bins costs little, small enough to share a preview among workers.
constexpr std::size_t HISTOGRAM_PIECE = std::size_t(1) << 16;

void count_pixels(PixelSlice pixels, Histogram& h) noexcept {
    for (const Rgb& p : pixels) {
        h.r[p.r] += 1;
        h.g[p.g] += 1;
        h.b[p.b] += 1;
        h.luma[(54u * p.r + 183u * p.g + 19u * p.b + 128u) >> 8] += 1;
        const uint8_t m = std::max({p.r, p.g, p.b});
        if (m == 255) h.over += 1;
        if (m == 0) h.under += 1;
    }
}

}  // namespace

Result<Histogram, CoreError> compute_histogram(const RgbImage& image) {
    Histogram h;
    const PixelSlice all = image.pixels();
    const std::size_t pieces = (all.size() + HISTOGRAM_PIECE - 1) / HISTOGRAM_PIECE;
    // Counts are integers, so the pieces add up to the same bins in any
    // order and for any worker count.
    std::vector<Histogram> part;
    if (pieces > 1) {
        try {
            part.resize(pieces);
        } catch (const std::bad_alloc&) {
            // part stays empty: the pixels are counted in one go below
        }
    }
    if (part.empty()) {
        count_pixels(all, h);
    } else {
        try {
            par::for_range(pieces, 1, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) {
                    const std::size_t at = i * HISTOGRAM_PIECE;
                    count_pixels(all.subspan(at, std::min(HISTOGRAM_PIECE, all.size() - at)), part[i]);
                }
            });
        } catch (const std::bad_alloc&) {
            return err(OutOfMemory{0});
        }
        for (const Histogram& p : part) {
            for (std::size_t k = 0; k < 256; ++k) {
                h.r[k] += p.r[k];
                h.g[k] += p.g[k];
                h.b[k] += p.b[k];
                h.luma[k] += p.luma[k];
            }
            h.over += p.over;
            h.under += p.under;
        }
    }
    h.total = uint64_t(image.width()) * image.height();
    return h;
}

Result<void, CoreError> apply_clip_marks(std::span<uint8_t> pixels, bool highlights, bool shadows) {
    if (!highlights && !shadows) return {};
    const PixelSliceMut all = as_pixels(pixels);
    const std::size_t pieces = (all.size() + HISTOGRAM_PIECE - 1) / HISTOGRAM_PIECE;
    // Each pixel is tested on its own values, so the pieces are independent.
    try {
        par::for_range(pieces, 1, [&](std::size_t b, std::size_t e) {
            const std::size_t end = std::min(all.size(), e * HISTOGRAM_PIECE);
            for (Rgb& p : all.subspan(b * HISTOGRAM_PIECE, end - b * HISTOGRAM_PIECE)) {
                const uint8_t m = std::max({p.r, p.g, p.b});
                if (shadows && m == 0) {
                    p = SHADOW_MARK;
                } else if (highlights && m == 255) {
                    p = HIGHLIGHT_MARK;
                }
            }
        });
    } catch (const std::bad_alloc&) {
        return err(OutOfMemory{0});
    }
    return {};
}

}  // namespace karvelo
