#include "core/filters/mosaic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/alloc.h"
#include "core/colour.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

FilterSchema build_mosaic_schema() {
    using namespace schema;
    return filter("mosaic", 1, "mos")
        .add(group("tiles", "mosGroup",
                   {
                       select("shape", "mosShape", {{"square", "mosSquare"}, {"hex", "mosHex"}, {"glass", "mosGlass"}},
                              "square")
                           .with_hint(),
                       slider("size", "mosSize", 0.3, 8, 0.1, 1.5, SliderUnit::Percent).with_hint(),
                       slider("grout", "mosGrout", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                       slider("jitter", "mosJitter", 0, 100, 1, 20, SliderUnit::Percent).with_hint(),
                   }));
}

int32_t floor_i32(float v) noexcept { return sat_cast<int32_t>(std::floor(v)); }

struct Site {
    float x, y;
};

Site glass_site(int64_t i, int64_t j, float g) noexcept {
    const uint32_t h = hash_u32((uint32_t(i) * 0x9E3779B9u) ^ hash_u32(uint32_t(j)));
    const float hx = float(h & 0xFFFFu) / 65535.0f;
    const float hy = float(h >> 16) / 65535.0f;
    return Site{(float(i) + 0.15f + 0.7f * hx) * g, (float(j) + 0.15f + 0.7f * hy) * g};
}

}  // namespace

CellHit locate_cell(float g, uint8_t shape, float px, float py) noexcept {
    if (shape == 1) {
        const float s = g / 1.7320508f;
        const float q = (0.57735026f * px - py / 3.0f) / s;
        const float r = (0.6666667f * py) / s;
        const float t = -q - r;
        float rq = round_half_away(q), rr = round_half_away(r);
        const float rt = round_half_away(t);
        const float dq = std::fabs(rq - q), dr = std::fabs(rr - r), dt = std::fabs(rt - t);
        if (dq > dr && dq > dt)
            rq = -rr - rt;
        else if (dr >= dt)
            rr = -rq - rt;
        const float dx = std::fabs(px - 1.7320508f * s * (rq + 0.5f * rr));
        const float dy = std::fabs(py - 1.5f * s * rr);
        const float dist = 0.5f * g - std::max(dx, 0.5f * dx + 0.8660254f * dy);
        return CellHit{sat_cast<int32_t>(rq), sat_cast<int32_t>(rr), dist};
    }
    if (shape == 2) {
        const int64_t cx = floor_i32(px / g), cy = floor_i32(py / g);
        float best = std::numeric_limits<float>::max(), second = std::numeric_limits<float>::max();
        Site best_site{0, 0}, second_site{0, 0};
        int64_t bi = cx, bj = cy;
        for (int64_t j = cy - 1; j <= cy + 1; ++j) {
            for (int64_t i = cx - 1; i <= cx + 1; ++i) {
                const Site st = glass_site(i, j, g);
                const float dx = px - st.x, dy = py - st.y;
                const float d2 = dx * dx + dy * dy;
                if (d2 < best) {
                    second = best;
                    second_site = best_site;
                    best = d2;
                    best_site = st;
                    bi = i;
                    bj = j;
                } else if (d2 < second) {
                    second = d2;
                    second_site = st;
                }
            }
        }
        const float sx = second_site.x - best_site.x, sy = second_site.y - best_site.y;
        const float sep = std::sqrt(sx * sx + sy * sy);
        const float dist = (second - best) / (2.0f * std::max(sep, 0.000001f));
        return CellHit{int32_t(std::clamp<int64_t>(bi, INT32_MIN, INT32_MAX)),
                       int32_t(std::clamp<int64_t>(bj, INT32_MIN, INT32_MAX)), dist};
    }
    const float fx = std::floor(px / g), fy = std::floor(py / g);
    const float rx = px - g * fx, ry = py - g * fy;
    return CellHit{sat_cast<int32_t>(fx), sat_cast<int32_t>(fy), std::min({rx, g - rx, ry, g - ry})};
}

std::vector<CellHit> locate_cells_batch(float g, uint8_t shape, std::span<const std::array<float, 2>> points) {
    std::vector<CellHit> out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back(locate_cell(g, shape, p[0], p[1]));
    return out;
}

// ---- filter --------------------------------------------------------------------

void MosaicFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

uint32_t MosaicFilter::margin(float long_edge) const {
    return sat_cast<uint32_t>(std::ceil(2.0f * size_ * long_edge)) + 2u;
}

MarginXY MosaicFilter::margin_xy(float long_edge) const {
    const uint32_t m = margin(long_edge);
    return MarginXY{m, m};
}

Bounds MosaicFilter::source_rect(const Bounds& area, float long_edge, float, float) const {
    return grow_bounds(area, margin_xy(long_edge));
}

Result<StageBox, CoreError> MosaicFilter::prepare(const RgbImage& src, const RenderView& view) const {
    const float g = std::max(size_ * view.long_edge, 1.0f);
    const float ox = view.origin_x, oy = view.origin_y;
    const float ws = float(src.width()), hs = float(src.height());
    const std::array<float, 2> corners[4] = {{ox, oy}, {ox + ws, oy}, {ox, oy + hs}, {ox + ws, oy + hs}};
    const std::vector<CellHit> hits = locate_cells_batch(g, shape_, corners);
    int64_t min_ix = INT64_MAX, max_ix = INT64_MIN, min_iy = INT64_MAX, max_iy = INT64_MIN;
    for (const CellHit& h : hits) {
        min_ix = std::min<int64_t>(min_ix, h.ix);
        max_ix = std::max<int64_t>(max_ix, h.ix);
        min_iy = std::min<int64_t>(min_iy, h.iy);
        max_iy = std::max<int64_t>(max_iy, h.iy);
    }
    const int64_t f = shape_ == 1 ? (max_iy - min_iy) / 2 + 2 : 2;
    const uint64_t columns = uint64_t(max_ix - min_ix + 1 + 2 * f);
    const uint64_t rows = uint64_t(max_iy - min_iy + 5);
    const int64_t first_ix = min_ix - f, first_iy = min_iy - 2;

    std::vector<CellSum> cells;
    KARVELO_TRY(try_resize(cells, std::size_t(columns * rows)));

    std::array<uint64_t, 256> lin16{};
    const auto& lin = srgb_to_linear_table();
    for (int v = 0; v < 256; ++v) lin16[std::size_t(v)] = uint64_t(round_half_away(lin[std::size_t(v)] * 65535.0f));

    const uint8_t shape = shape_;
    auto row_runs = [&](std::size_t y) {
        std::vector<CellRun> runs;
        const PixelSlice row = src.row(uint32_t(y));
        const float py = (float(y) + oy) + 0.5f;
        for (uint32_t x = 0; x < src.width(); ++x) {
            const CellHit h = locate_cell(g, shape, (float(x) + ox) + 0.5f, py);
            const int64_t cx = int64_t(h.ix) - first_ix, cy = int64_t(h.iy) - first_iy;
            if (cx < 0 || cy < 0 || uint64_t(cx) >= columns || uint64_t(cy) >= rows) continue;
            const uint64_t idx = uint64_t(cy) * columns + uint64_t(cx);
            const Rgb p = row[x];
            if (runs.empty() || runs.back().cell != idx) runs.push_back(CellRun{idx, 0, 0, 0, 0});
            CellRun& r = runs.back();
            r.sum_r += lin16[p.r];
            r.sum_g += lin16[p.g];
            r.sum_b += lin16[p.b];
            ++r.count;
        }
        return runs;
    };
    // Rows in groups, so the run lists held at once stay bounded.
    constexpr std::size_t GROUP = 64;
    for (std::size_t y0 = 0; y0 < src.height(); y0 += GROUP) {
        const std::size_t n = std::min<std::size_t>(GROUP, src.height() - y0);
        const auto lists = par::map(n, [&](std::size_t k) { return row_runs(y0 + k); });
        for (const auto& list : lists)
            for (const CellRun& r : list) {
                CellSum& c = cells[r.cell];
                c.sum_r += r.sum_r;
                c.sum_g += r.sum_g;
                c.sum_b += r.sum_b;
                c.count += r.count;
            }
    }
    return make_stage<MosaicStage>(std::move(cells), columns, rows, int32_t(first_ix), int32_t(first_iy), g, *this,
                                   view);
}

MosaicStage::MosaicStage(std::vector<CellSum> cells, uint64_t columns, uint64_t rows, int32_t first_ix,
                         int32_t first_iy, float cell, const MosaicFilter& filter, const RenderView& view)
    : cells_(std::move(cells)),
      columns_(columns),
      rows_(rows),
      first_ix_(first_ix),
      first_iy_(first_iy),
      cell_(cell),
      shape_(filter.shape()),
      filter_(filter),
      grout_half_(cell * (filter.grout() * 0.15f) * 0.5f),
      origin_x_(view.origin_x),
      origin_y_(view.origin_y) {
    const auto& lin = srgb_to_linear_table();
    grout_colour_ = shape_ == 2 ? std::array<float, 3>{lin[18], lin[18], lin[20]}
                                : std::array<float, 3>{lin[46], lin[44], lin[42]};
}

void MosaicStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const float py = (float(y) + origin_y_) + 0.5f;
    const float jitter = filter_.jitter();
    for (std::size_t x = 0; x < n; ++x) {
        const CellHit h = locate_cell(cell_, shape_, (float(x) + origin_x_) + 0.5f, py);
        const int64_t cx = int64_t(h.ix) - first_ix_, cy = int64_t(h.iy) - first_iy_;
        if (cx < 0 || cy < 0 || uint64_t(cx) >= columns_ || uint64_t(cy) >= rows_) {
            dst[x] = src[x];
            continue;
        }
        const CellSum& c = cells_[uint64_t(cy) * columns_ + uint64_t(cx)];
        const float div = float(std::max<uint64_t>(c.count, 1)) * 65535.0f;
        const float mean[3] = {float(c.sum_r) / div, float(c.sum_g) / div, float(c.sum_b) / div};
        const uint32_t hh = hash_u32((uint32_t(h.ix) * 0x85EBCA6Bu) ^ hash_u32(uint32_t(h.iy) ^ 0x2C1B3C6Du));
        const float e = (float(hh) * 0x1p-32f - 0.5f) * (jitter * 0.3f) + 1.0f;
        const float w = grout_half_ > 0.0f ? std::clamp(grout_half_ - h.dist + 0.5f, 0.0f, 1.0f) : 0.0f;
        uint8_t out[3];
        for (int ch = 0; ch < 3; ++ch) {
            const float v = mean[ch] * e;
            out[ch] = linear_to_srgb8((grout_colour_[std::size_t(ch)] - v) * w + v);
        }
        dst[x] = Rgb{out[0], out[1], out[2]};
    }
}

// ---- factory -------------------------------------------------------------------

const FilterSchema& MosaicFactory::schema() const {
    static const FilterSchema s = build_mosaic_schema();
    return s;
}

Result<FilterBox, CoreError> MosaicFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const std::string_view sh = param_select(s, params, "shape");
    const uint8_t shape = sh == "glass" ? 2 : sh == "hex" ? 1 : 0;
    const float size = float(std::clamp(param_number(s, params, "size") / 100.0, 0.001, 0.2));
    const float grout = float(std::clamp(param_number(s, params, "grout") / 100.0, 0.0, 1.0));
    const float jitter = float(std::clamp(param_number(s, params, "jitter") / 100.0, 0.0, 1.0));
    return make_filter<MosaicFilter>(size, grout, jitter, shape);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(mosaic, MosaicFactory)
