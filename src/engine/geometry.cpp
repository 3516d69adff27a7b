#include "engine/geometry.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"

namespace karvelo {
namespace {

// round(v) into [1, 2^32 - 1]
uint32_t round_at_least_1(double v) noexcept { return std::max<uint32_t>(1, sat_round<uint32_t>(v)); }

// max(v, 0) that also maps NaN to 0 (std::max would keep the NaN).
double positive_part(double v) noexcept { return v > 0.0 ? v : 0.0; }

uint32_t margin_px(double overhang, float scale) noexcept {
    return sat_cast<uint32_t>(std::ceil(positive_part(overhang) / double(scale) - 0.000001));
}

}  // namespace

TierSizes tier_sizes(uint32_t w, uint32_t h, uint32_t edge) noexcept {
    TierSizes t{w, h, 0, 0};
    const uint32_t m = std::max(w, h);
    if (edge < m) {
        const double k = double(edge) / double(m);
        t.fit_w = round_at_least_1(double(w) * k);
        t.fit_h = round_at_least_1(k * double(h));
    }
    t.draft_w = std::max<uint32_t>(1, t.fit_w / 2);
    t.draft_h = std::max<uint32_t>(1, t.fit_h / 2);
    return t;
}

std::pair<uint32_t, uint32_t> analysis_proxy_size(uint32_t w, uint32_t h) noexcept {
    const uint32_t m = std::max(w, h);
    if (m <= ANALYSIS_MAX_SIDE) return {w, h};
    const double k = double(ANALYSIS_MAX_SIDE) / double(m);
    return {round_at_least_1(double(w) * k), round_at_least_1(double(h) * k)};
}

RegionFrame region_frame(const Rect& rect, uint32_t out_w, uint32_t out_h, uint32_t width,
                         uint32_t height) noexcept {
    RegionFrame f{};
    f.out_w = out_w == 0 ? 1 : std::min(out_w, rect.w);
    f.out_h = out_h == 0 ? 1 : std::min(out_h, rect.h);
    f.scale = float(f.out_w) / float(rect.w);
    f.full_width = float(width) * f.scale;
    f.full_height = float(height) * f.scale;
    f.long_edge = float(std::max(width, height)) * f.scale;
    const double s = f.scale;
    f.wanted = Area{double(rect.x) * s, double(rect.y) * s, (double(rect.x) + double(rect.w)) * s,
                    (double(rect.y) + double(rect.h)) * s};
    return f;
}

Margins region_margins(const Area& wanted, const Area& needed, float scale) noexcept {
    Margins m;
    m.left = margin_px(wanted.x0 - needed.x0, scale);
    m.top = margin_px(wanted.y0 - needed.y0, scale);
    m.right = margin_px(needed.x1 - wanted.x1, scale);
    m.bottom = margin_px(needed.y1 - wanted.y1, scale);
    return m;
}

RegionCut region_cut(const Rect& rect, const Margins& m, const RegionFrame& f, uint32_t width,
                     uint32_t height) noexcept {
    constexpr uint64_t U32_MAX = 0xFFFFFFFFu;
    RegionCut c{};
    const uint32_t gx = m.left > rect.x ? 0 : rect.x - m.left;
    const uint32_t gy = m.top > rect.y ? 0 : rect.y - m.top;
    const uint64_t right_sum = std::min<uint64_t>(U32_MAX, uint64_t(rect.x) + rect.w + m.right);
    const uint64_t bottom_sum = std::min<uint64_t>(U32_MAX, uint64_t(rect.y) + rect.h + m.bottom);
    const uint32_t gr = uint32_t(std::min<uint64_t>(width, right_sum));
    const uint32_t gb = uint32_t(std::min<uint64_t>(height, bottom_sum));
    c.grown = Rect{gx, gy, gr - gx, gb - gy};
    c.scaled_w = std::max(sat_round<uint32_t>(float(c.grown.w) * f.scale), f.out_w);
    c.scaled_h = std::max(sat_round<uint32_t>(float(c.grown.h) * f.scale), f.out_h);
    c.origin_x = float(gx) * f.scale;
    c.origin_y = float(gy) * f.scale;
    c.cut_x = std::min(c.scaled_w - f.out_w, sat_round<uint32_t>(float(rect.x - gx) * f.scale));
    c.cut_y = std::min(c.scaled_h - f.out_h, sat_round<uint32_t>(float(rect.y - gy) * f.scale));
    return c;
}

}  // namespace karvelo
