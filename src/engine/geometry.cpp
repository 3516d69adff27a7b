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

// pos, len: the region on this axis in photo pixels; out: its output pixels;
// full: the photo's side; before, after: margins in photo pixels.
RegionAxis region_axis(uint32_t pos, uint32_t len, uint32_t out, uint32_t full, uint32_t before,
                       uint32_t after) noexcept {
    const uint64_t at = uint64_t(pos) * out;  // the region's start in grid pixels, times len
    const uint64_t k = at / len;
    const auto grid_px = [&](uint32_t px) { return (uint64_t(px) * out + len - 1) / len; };
    // Room after the region: its end, (pos + len) * out / len, plus this stays
    // within the grid's length full * out / len.
    const uint64_t room_after = uint64_t(full - pos - len) * out / len;
    const uint64_t mb = std::min(grid_px(before), k);
    const uint64_t ma = std::min(grid_px(after), room_after);
    RegionAxis a;
    a.first = uint32_t(k - mb);
    a.count = uint32_t(mb + out + ma);
    a.phase = double(at % len) / double(len);
    a.cut = uint32_t(mb);
    return a;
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
    RegionCut c{};
    c.x = region_axis(rect.x, rect.w, f.out_w, width, m.left, m.right);
    c.y = region_axis(rect.y, rect.h, f.out_h, height, m.top, m.bottom);
    c.origin_x = float(double(c.x.first) + c.x.phase);
    // The view measures both axes at the width's scale; rows on a grid of
    // their own (a request whose height is not scaled as its width) are
    // placed by the source row they start at.
    const bool same_grid = uint64_t(rect.h) * f.out_w == uint64_t(rect.w) * f.out_h;
    const double row_scale = same_grid ? 1.0 : double(rect.h) / double(f.out_h) * double(f.scale);
    c.origin_y = float((double(c.y.first) + c.y.phase) * row_scale);
    return c;
}

}  // namespace karvelo
