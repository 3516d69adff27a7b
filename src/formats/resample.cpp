#include "formats/resample.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <vector>

#include "core/alloc.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo::formats {

namespace {

// Filter taps for one axis: output i reads len[i] consecutive source samples
// from start[i] with weights w[i * stride ...].
struct Taps {
    std::vector<uint32_t> start, len;
    std::vector<float> w;
    std::size_t stride = 0;
};

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

Taps make_taps(uint32_t src_len, uint32_t dst_len, bool smooth) {
    const double scale = double(src_len) / double(dst_len);
    const double fscale = std::max(scale, 1.0);
    const double support = smooth ? 3.0 * fscale : 0.5 * scale;
    Taps t;
    t.stride = std::size_t(std::ceil(support * 2.0)) + 2;
    t.start.resize(dst_len);
    t.len.resize(dst_len);
    t.w.assign(t.stride * dst_len, 0.0f);
    std::vector<double> tmp(t.stride);
    for (uint32_t i = 0; i < dst_len; ++i) {
        const double center = (i + 0.5) * scale;
        int64_t j0 = int64_t(std::floor(center - support));
        int64_t j1 = int64_t(std::ceil(center + support));
        j0 = std::max<int64_t>(j0, 0);
        j1 = std::min<int64_t>(j1, src_len);
        double sum = 0.0;
        std::size_t n = 0;
        for (int64_t j = j0; j < j1 && n < t.stride; ++j) {
            double wt;
            if (smooth) {
                wt = lanczos3((double(j) + 0.5 - center) / fscale);
            } else {  // the part of source pixel j inside [center - support, center + support)
                const double a = std::max(double(j), center - support);
                const double b = std::min(double(j) + 1.0, center + support);
                wt = std::max(0.0, b - a);
            }
            tmp[n++] = wt;
            sum += wt;
        }
        // Drop zero weights at both ends.
        std::size_t lo = 0, hi = n;
        while (lo < hi && tmp[lo] == 0.0) ++lo;
        while (hi > lo && tmp[hi - 1] == 0.0) --hi;
        if (lo == hi || sum == 0.0) {  // cannot happen for valid sizes; keep nearest
            lo = 0; hi = 1; tmp[0] = 1.0; sum = 1.0;
            j0 = std::min<int64_t>(int64_t(center), src_len - 1);
        }
        t.start[i] = uint32_t(j0 + int64_t(lo));
        t.len[i] = uint32_t(hi - lo);
        for (std::size_t k = lo; k < hi; ++k) t.w[i * t.stride + (k - lo)] = float(tmp[k] / sum);
    }
    return t;
}

// acc[0..n) (+)= w * src[0..n), in blocks the compiler turns into vector code.
inline void accumulate(float* acc, const uint8_t* src, std::size_t n, float w, bool first) {
    constexpr std::size_t B = 16;
    std::size_t i = 0;
    if (first) {
        for (; i + B <= n; i += B)
            for (std::size_t j = 0; j < B; ++j) acc[i + j] = w * float(src[i + j]);
        for (; i < n; ++i) acc[i] = w * float(src[i]);
    } else {
        for (; i + B <= n; i += B)
            for (std::size_t j = 0; j < B; ++j) acc[i + j] += w * float(src[i + j]);
        for (; i < n; ++i) acc[i] += w * float(src[i]);
    }
}

void resample(const RgbImage& src, const Rect& area, RgbImage& dst, bool smooth) {
    const Taps tx = make_taps(area.w, dst.width(), smooth);
    const Taps ty = make_taps(area.h, dst.height(), smooth);
    const std::size_t n = std::size_t(area.w) * 3;
    const std::size_t x_off = std::size_t(area.x) * 3;
    // Rows per parallel piece: enough work per piece to pay for scheduling.
    const std::size_t grain = std::max<std::size_t>(1, 65536 / std::max<std::size_t>(n, 1));
    par::for_range(dst.height(), grain, [&](std::size_t b, std::size_t e) {
        std::vector<float> acc(n);
        for (std::size_t y = b; y < e; ++y) {
            // Vertical pass over the covered source rows.
            const float* wy = ty.w.data() + y * ty.stride;
            for (uint32_t k = 0; k < ty.len[y]; ++k) {
                const uint8_t* row = src.data() + (std::size_t(area.y) + ty.start[y] + k) * src.stride() + x_off;
                accumulate(acc.data(), row, n, wy[k], k == 0);
            }
            // Horizontal pass into the output row.
            uint8_t* out = dst.data() + y * dst.stride();
            for (uint32_t x = 0; x < dst.width(); ++x) {
                const float* wx = tx.w.data() + std::size_t(x) * tx.stride;
                const float* p = acc.data() + std::size_t(tx.start[x]) * 3;
                float r = 0.0f, g = 0.0f, bl = 0.0f;
                for (uint32_t k = 0; k < tx.len[x]; ++k) {
                    r += wx[k] * p[3 * k];
                    g += wx[k] * p[3 * k + 1];
                    bl += wx[k] * p[3 * k + 2];
                }
                out[3 * x] = scale255_to_code(r);
                out[3 * x + 1] = scale255_to_code(g);
                out[3 * x + 2] = scale255_to_code(bl);
            }
        }
    });
}

}  // namespace

Result<RgbImage, FormatError> resize_rgb8_area(const RgbImage& src, const Rect& area, uint32_t width, uint32_t height,
                                               bool smooth) {
    if (width == 0 || height == 0) return err(CoreError(ZeroSize{}));
    if (area.w == 0 || area.h == 0 || uint64_t(area.x) + area.w > src.width() ||
        uint64_t(area.y) + area.h > src.height()) {
        return err(CoreError(RectOutside{area.x, area.y, area.w, area.h, src.width(), src.height()}));
    }
    if (width == area.w && height == area.h) {
        if (area.x == 0 && area.y == 0 && area.w == src.width() && area.h == src.height()) {
            auto copy = src.try_clone();
            if (!copy) return err(std::move(copy).error());
            return std::move(copy).value();
        }
        auto part = src.crop(area);
        if (!part) return err(std::move(part).error());
        return std::move(part).value();
    }
    auto dst = RgbImage::create(width, height);
    if (!dst) return err(std::move(dst).error());
    try {
        resample(src, area, dst.value(), smooth);
    } catch (const std::bad_alloc&) {
        return err(CoreError(OutOfMemory{uint64_t(area.w) * 3 * sizeof(float)}));
    }
    return std::move(dst).value();
}

Result<RgbImage, FormatError> resize_rgb8(const RgbImage& src, uint32_t width, uint32_t height, bool smooth) {
    return resize_rgb8_area(src, Rect{0, 0, src.width(), src.height()}, width, height, smooth);
}

}  // namespace karvelo::formats
