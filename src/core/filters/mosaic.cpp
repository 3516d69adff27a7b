/*
 * Renders the mosaic filter's tiles and grout. locate_cell maps a whole-frame point to a square,
 * hex or glass cell plus its distance to the cell border, and CellColumns and CellRow split that
 * work into a per-column part computed once per render and a per-row part computed once per row.
 * prepare sums each cell's linear colour over the source in parallel row groups, then turns the
 * sums into one jittered colour and sRGB code per tile. MosaicStage, built from that table and its
 * own CellColumns, locates every output pixel again and writes the tile code, or blends it toward
 * the grout colour near the border.
 */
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

// Sliders are in percent; create divides them by 100 and clamps them, so the 0.3..8 size range
// becomes a pitch of 0.003..0.08 of the long edge.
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

// The float floor is saturated to the int32 range, so huge coordinates give the end values.
int32_t floor_i32(float v) noexcept { return sat_cast<int32_t>(std::floor(v)); }

using Site = GlassSite;

// The site is hashed from the lattice indices alone, so a cell gets the same site in every render
// and region. It lies in the cell's central 0.15..0.85 span on each axis, so sites of horizontally
// adjacent cells are at least 0.3 g apart in x.
Site glass_site(int64_t i, int64_t j, float g) noexcept {
    const uint32_t h = hash_u32((uint32_t(i) * 0x9E3779B9u) ^ hash_u32(uint32_t(j)));
    const float hx = float(h & 0xFFFFu) / 65535.0f;
    const float hy = float(h >> 16) / 65535.0f;
    return Site{(float(i) + 0.15f + 0.7f * hx) * g, (float(j) + 0.15f + 0.7f * hy) * g};
}

}  // namespace

namespace {

constexpr float SQRT3 = 1.7320508f;

// Hex cells, once the row's values are known: r = (0.6666667 py) / s,
// rr = round(r) and dr = |rr - r| depend on py alone.
CellHit hex_cell(float g, float s, float px, float py, float q, float r, float rr, float dr) noexcept {
    // Cube coordinates satisfy q + r + t = 0. After rounding, the coordinate with the largest
    // rounding error is rebuilt from the other two to keep that sum. When t has the largest error
    // nothing changes, because rt is not read later.
    const float t = -q - r;
    float rq = round_half_away(q);
    const float rt = round_half_away(t);
    const float dq = std::fabs(rq - q), dt = std::fabs(rt - t);
    if (dq > dr && dq > dt)
        rq = -rr - rt;
    else if (dr >= dt)
        rr = -rq - rt;
    // The offset is taken from the chosen cell's centre, and dist is g/2 minus the hexagon norm.
    // It is positive inside the cell and zero on its border.
    const float dx = std::fabs(px - SQRT3 * s * (rq + 0.5f * rr));
    const float dy = std::fabs(py - 1.5f * s * rr);
    const float dist = 0.5f * g - std::max(dx, 0.5f * dx + 0.8660254f * dy);
    return CellHit{sat_cast<int32_t>(rq), sat_cast<int32_t>(rr), dist};
}

// The sites of lattice cells cx - 1 .. cx + 1 (inner) by cy - 1 .. cy + 1
// (outer), in that order.
void glass_sites(int64_t cx, int64_t cy, float g, Site* out) noexcept {
    for (int64_t j = cy - 1, n = 0; j <= cy + 1; ++j)
        for (int64_t i = cx - 1; i <= cx + 1; ++i, ++n) out[n] = glass_site(i, j, g);
}

// Glass cells: the nearest of the nine sites around lattice cell (cx, cy).
CellHit glass_cell(int64_t cx, int64_t cy, const Site* sites, float px, float py) noexcept {
    // The two nearest squared distances are tracked. dist is the distance to the bisector between
    // the two nearest sites. Example: sites (0,0) and (10,0) with the point at (3,0) give best 9,
    // second 49 and sep 10, so (49 - 9) / 20 = 2, which is the distance to x = 5.
    float best = std::numeric_limits<float>::max(), second = std::numeric_limits<float>::max();
    Site best_site{0, 0}, second_site{0, 0};
    int64_t bi = cx, bj = cy;
    for (int64_t j = cy - 1, n = 0; j <= cy + 1; ++j) {
        for (int64_t i = cx - 1; i <= cx + 1; ++i, ++n) {
            const Site st = sites[n];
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
    // The 1e-6 floor avoids a division by zero when two sites coincide.
    const float dist = (second - best) / (2.0f * std::max(sep, 0.000001f));
    return CellHit{int32_t(std::clamp<int64_t>(bi, INT32_MIN, INT32_MAX)),
                   int32_t(std::clamp<int64_t>(bj, INT32_MIN, INT32_MAX)), dist};
}

}  // namespace

// Shape 1 is hex and 2 is glass; any other value is square. Square example: g = 10 and the point
// (23, 7) give cell (2, 0) with rx = 3 and ry = 7, so dist = min(3, 7, 7, 3) = 3.
CellHit locate_cell(float g, uint8_t shape, float px, float py) noexcept {
    if (shape == 1) {
        const float s = g / SQRT3;
        const float q = (0.57735026f * px - py / 3.0f) / s;
        const float r = (0.6666667f * py) / s;
        const float rr = round_half_away(r);
        return hex_cell(g, s, px, py, q, r, rr, std::fabs(rr - r));
    }
    if (shape == 2) {
        const int64_t cx = floor_i32(px / g), cy = floor_i32(py / g);
        Site sites[9];
        glass_sites(cx, cy, g, sites);
        return glass_cell(cx, cy, sites, px, py);
    }
    const float fx = std::floor(px / g), fy = std::floor(py / g);
    const float rx = px - g * fx, ry = py - g * fy;
    return CellHit{sat_cast<int32_t>(fx), sat_cast<int32_t>(fy), std::min({rx, g - rx, ry, g - ry})};
}

// Pixel centres are in whole-frame coordinates, (x + origin_x) + 0.5, the same expression
// CellRow::at relies on. Each shape fills only the vectors it reads.
CellColumns::CellColumns(float g, uint8_t shape, float origin_x, uint32_t width) : g_(g), shape_(shape) {
    px_.resize(width);
    for (uint32_t x = 0; x < width; ++x) px_[x] = (float(x) + origin_x) + 0.5f;
    if (shape == 0) {
        ix_.resize(width);
        edge_.resize(width);
        for (uint32_t x = 0; x < width; ++x) {
            const float fx = std::floor(px_[x] / g);
            const float rx = px_[x] - g * fx;
            ix_[x] = sat_cast<int32_t>(fx);
            edge_[x] = std::min(rx, g - rx);
        }
    } else if (shape == 1) {
        edge_.resize(width);
        for (uint32_t x = 0; x < width; ++x) edge_[x] = 0.57735026f * px_[x];
    } else {
        ix_.resize(width);
        for (uint32_t x = 0; x < width; ++x) ix_[x] = floor_i32(px_[x] / g);
    }
}

// c_ is a reference, so the CellColumns must outlive this row.
CellRow::CellRow(const CellColumns& columns, float py) noexcept : c_(columns), py_(py) {
    const float g = c_.g_;
    if (c_.shape_ == 0) {
        const float fy = std::floor(py / g);
        const float ry = py - g * fy;
        iy_ = sat_cast<int32_t>(fy);
        edge_ = std::min(ry, g - ry);
    } else if (c_.shape_ == 1) {
        s_ = g / SQRT3;
        py3_ = py / 3.0f;
        r_ = (0.6666667f * py) / s_;
        rr_ = round_half_away(r_);
        dr_ = std::fabs(rr_ - r_);
    } else {
        cy_ = floor_i32(py / g);
    }
}

// Each branch recombines the same terms locate_cell computes. For glass the nine sites are rebuilt
// only when the lattice column changes. When x rises, as it does in prepare and stage_row, each
// column's sites are built once per row.
CellHit CellRow::at(uint32_t x) noexcept {
    const float g = c_.g_, px = c_.px_[x];
    if (c_.shape_ == 0) {
        // min(rx, g - rx, ry, g - ry), none of them NaN or -0, grouped by axis.
        return CellHit{c_.ix_[x], iy_, std::min(c_.edge_[x], edge_)};
    }
    if (c_.shape_ == 1) return hex_cell(g, s_, px, py_, (c_.edge_[x] - py3_) / s_, r_, rr_, dr_);
    const int64_t cx = c_.ix_[x];
    if (!sites_ready_ || cx != sites_cx_) {
        glass_sites(cx, cy_, g, sites_);
        sites_cx_ = cx;
        sites_ready_ = true;
    }
    return glass_cell(cx, cy_, sites_, px, py_);
}

std::vector<CellHit> locate_cells_batch(float g, uint8_t shape, std::span<const std::array<float, 2>> points) {
    std::vector<CellHit> out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back(locate_cell(g, shape, p[0], p[1]));
    return out;
}

// ---- filter --------------------------------------------------------------------

void MosaicFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

// This is twice the tile pitch plus 2 pixels. Example: size 0.015 and long edge 2000 give a pitch
// of 30, so the margin is ceil(60) + 2 = 62.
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
    // The pitch is kept at 1 pixel or more.
    const float g = std::max(size_ * view.long_edge, 1.0f);
    const float ox = view.origin_x, oy = view.origin_y;
    const float ws = float(src.width()), hs = float(src.height());
    // The cells of the source's four corners bound the index range of the tile table.
    const std::array<float, 2> corners[4] = {{ox, oy}, {ox + ws, oy}, {ox, oy + hs}, {ox + ws, oy + hs}};
    const std::vector<CellHit> hits = locate_cells_batch(g, shape_, corners);
    int64_t min_ix = INT64_MAX, max_ix = INT64_MIN, min_iy = INT64_MAX, max_iy = INT64_MIN;
    for (const CellHit& h : hits) {
        min_ix = std::min<int64_t>(min_ix, h.ix);
        max_ix = std::max<int64_t>(max_ix, h.ix);
        min_iy = std::min<int64_t>(min_iy, h.iy);
        max_iy = std::max<int64_t>(max_iy, h.iy);
    }
    // In axial hex coordinates q falls by about half a cell per row at a fixed x, so the column
    // range widens with the row span. Example: iy from 3 to 9 gives f = 3 + 2 = 5, rows = 11 and
    // first_iy = 1. Other shapes get 2 spare columns on each side, and every shape gets 2 spare
    // rows above and below.
    const int64_t f = shape_ == 1 ? (max_iy - min_iy) / 2 + 2 : 2;
    const uint64_t columns = uint64_t(max_ix - min_ix + 1 + 2 * f);
    const uint64_t rows = uint64_t(max_iy - min_iy + 5);
    const int64_t first_ix = min_ix - f, first_iy = min_iy - 2;

    std::vector<CellSum> cells;
    KARVELO_TRY(try_resize(cells, std::size_t(columns * rows)));

    std::array<uint64_t, 256> lin16{};
    const auto& lin = srgb_to_linear_table();
    // Sums use 16-bit fixed-point linear values, so integer additions are exact and the parallel
    // grouping cannot change any tile's mean.
    for (int v = 0; v < 256; ++v) lin16[std::size_t(v)] = uint64_t(round_half_away(lin[std::size_t(v)] * 65535.0f));

    const CellColumns cols(g, shape_, ox, src.width());
    // Consecutive pixels in the same cell merge into one run. A cell can still get several runs in
    // a row when the pixels alternate between cells. Pixels whose cell falls outside the table are
    // skipped.
    auto row_runs = [&](std::size_t y) {
        std::vector<CellRun> runs;
        const PixelSlice row = src.row(uint32_t(y));
        CellRow locate(cols, (float(y) + oy) + 0.5f);
        for (uint32_t x = 0; x < src.width(); ++x) {
            const CellHit h = locate.at(x);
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
    // Each group of rows is mapped in parallel, and its run lists are then added into the cell
    // sums serially.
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

    // Each tile's colour, as every pixel of it computes it: the mean, times
    // the tile's brightness factor, and its code for the pixels off the grout.
    std::vector<CellTile> tiles;
    KARVELO_TRY(try_resize(tiles, cells.size()));
    const float jitter = jitter_;
    par::for_each_index(rows, [&](std::size_t cy) {
        const int32_t iy = int32_t(int64_t(first_iy) + int64_t(cy));
        for (uint64_t cx = 0; cx < columns; ++cx) {
            const std::size_t idx = std::size_t(cy * columns + cx);
            const CellSum& c = cells[idx];
            const int32_t ix = int32_t(int64_t(first_ix) + int64_t(cx));
            // An empty cell divides by 1 and gets zero sums. The 65535 factor undoes the
            // fixed-point scale.
            const float div = float(std::max<uint64_t>(c.count, 1)) * 65535.0f;
            const float mean[3] = {float(c.sum_r) / div, float(c.sum_g) / div, float(c.sum_b) / div};
            const uint32_t hh = hash_u32((uint32_t(ix) * 0x85EBCA6Bu) ^ hash_u32(uint32_t(iy) ^ 0x2C1B3C6Du));
            // The hash maps to [0, 1), so the factor lies in 1 ± 0.15 jitter. At jitter 1 this is
            // 0.85..1.15.
            const float e = (float(hh) * 0x1p-32f - 0.5f) * (jitter * 0.3f) + 1.0f;
            CellTile& t = tiles[idx];
            for (int ch = 0; ch < 3; ++ch) t.colour[std::size_t(ch)] = mean[ch] * e;
            t.code = linear_to_srgb8(t.colour);
        }
    });
    // The sums are released before the stage is built, since only the tiles are kept.
    cells = {};
    return make_stage<MosaicStage>(std::move(tiles), columns, rows, int32_t(first_ix), int32_t(first_iy), cols, *this,
                                   view);
}

MosaicStage::MosaicStage(std::vector<CellTile> tiles, uint64_t columns, uint64_t rows, int32_t first_ix,
                         int32_t first_iy, CellColumns cells_x, const MosaicFilter& filter, const RenderView& view)
    : tiles_(std::move(tiles)),
      columns_(columns),
      rows_(rows),
      first_ix_(first_ix),
      first_iy_(first_iy),
      cells_x_(std::move(cells_x)),
      grout_half_(cells_x_.pitch() * (filter.grout() * 0.15f) * 0.5f),
      origin_y_(view.origin_y) {
    const auto& lin = srgb_to_linear_table();
    // Glass uses a different grout colour from the other shapes. Both are linear values of fixed
    // sRGB bytes.
    grout_colour_ = filter.shape() == 2 ? std::array<float, 3>{lin[18], lin[18], lin[20]}
                                        : std::array<float, 3>{lin[46], lin[44], lin[42]};
}

// y is a row of the stage's own area, made whole-frame by adding origin_y_. Pixels whose cell lies
// outside the tile table are copied unchanged.
void MosaicStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    CellRow locate(cells_x_, (float(y) + origin_y_) + 0.5f);
    for (std::size_t x = 0; x < n; ++x) {
        const CellHit h = locate.at(uint32_t(x));
        const int64_t cx = int64_t(h.ix) - first_ix_, cy = int64_t(h.iy) - first_iy_;
        if (cx < 0 || cy < 0 || uint64_t(cx) >= columns_ || uint64_t(cy) >= rows_) {
            dst[x] = src[x];
            continue;
        }
        const CellTile& t = tiles_[uint64_t(cy) * columns_ + uint64_t(cx)];
        // w ramps across one pixel: 1 where dist ≤ half − 0.5 and 0 where dist ≥ half + 0.5.
        // Example: half 0.675 and dist 0.8 give w = 0.375.
        const float w = grout_half_ > 0.0f ? std::clamp(grout_half_ - h.dist + 0.5f, 0.0f, 1.0f) : 0.0f;
        // With no grout, (grout - v) * w + v is v itself (w is +0 or -0).
        if (w == 0.0f) {
            dst[x] = t.code;
            continue;
        }
        uint8_t out[3];
        for (int ch = 0; ch < 3; ++ch) {
            const float v = t.colour[std::size_t(ch)];
            out[ch] = linear_to_srgb8((grout_colour_[std::size_t(ch)] - v) * w + v);
        }
        dst[x] = Rgb{out[0], out[1], out[2]};
    }
}

// ---- factory -------------------------------------------------------------------

const FilterSchema& MosaicFactory::schema() const {
    // The schema is built once, on first use.
    static const FilterSchema s = build_mosaic_schema();
    return s;
}

Result<FilterBox, CoreError> MosaicFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const std::string_view sh = param_select(s, params, "shape");
    // Any string other than "glass" or "hex" selects square.
    const uint8_t shape = sh == "glass" ? 2 : sh == "hex" ? 1 : 0;
    const float size = float(std::clamp(param_number(s, params, "size") / 100.0, 0.001, 0.2));
    const float grout = float(std::clamp(param_number(s, params, "grout") / 100.0, 0.0, 1.0));
    const float jitter = float(std::clamp(param_number(s, params, "jitter") / 100.0, 0.0, 1.0));
    return make_filter<MosaicFilter>(size, grout, jitter, shape);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(mosaic, MosaicFactory)
