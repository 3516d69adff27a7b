/*
 * Builds an oil-paint filter: each output pixel takes a weighted mix of the mean colours of four
 * (r+1)-square windows, and calm windows get far more weight than busy ones, so flat areas smooth
 * out while edges stay. The filter converts its radius fraction to pixels against the view's long
 * edge, and asks for a source margin one pixel wider than that radius. prepare passes the pixel
 * radius and sharpness to the stage. For each band, the stage builds summed-area tables of colour,
 * luma and squared luma over column tiles, then reads every window sum from four table entries.
 */
#include "core/filters/oil_paint.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_oil_paint_schema() {
    using namespace schema;
    return filter("oil_paint", 1, "oil")
        .add(group("brush", "oilGroup",
                   {
                       slider("radius", "oilRadius", 0.05, 1.5, 0.05, 0.4, SliderUnit::Percent).with_hint(),
                       slider("sharpness", "oilSharpness", 1, 16, 1, 8).with_hint(),
                   }));
}

// A window sum as a float. The sums stay far below 2^63, where the signed
// conversion gives the same float as the unsigned one, and costs less.
inline float to_float(uint64_t v) noexcept { return float(int64_t(v)); }

}  // namespace

void OilPaintFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

uint32_t OilPaintFilter::radius_px(float long_edge) const noexcept {
    // Rounds half away from zero and floors at 1; e.g. radius 0.004 at long edge 3000 gives 12 px.
    return sat_cast<uint32_t>(std::max(round_half_away(radius_ * long_edge), 1.0f));
}

// The windows reach r pixels past the pixel on each side, and the margin adds one pixel more.
uint32_t OilPaintFilter::margin(float long_edge) const { return radius_px(long_edge) + 1u; }

MarginXY OilPaintFilter::margin_xy(float long_edge) const {
    const uint32_t m = margin(long_edge);
    return MarginXY{m, m};
}

Bounds OilPaintFilter::source_rect(const Bounds& area, float long_edge, float, float) const {
    return grow_bounds(area, margin_xy(long_edge));
}

Result<StageBox, CoreError> OilPaintFilter::prepare(const RgbImage&, const RenderView& view) const {
    return make_stage<OilPaintStage>(radius_px(view.long_edge), sharpness_);
}

void OilPaintStage::stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const { copy_row(src_row, dst_row); }

// At least 64 rows and at least 2r rows: r=40 gives 80, r=10 gives 64.
uint32_t OilPaintStage::band_rows() const { return std::max<uint32_t>(uint32_t(2 * radius_), 64u); }

void OilPaintStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    const int64_t w = src.width(), h = src.height();
    const int64_t n = int64_t(dst.size()) / w;
    const int64_t r = int64_t(radius_);
    // Column tiles of max(4r, 512) keep the table at (n+2r+1)*(tile+2r+1) entries instead of
    // spanning the whole row width.
    const int64_t tile = std::max<int64_t>(4 * r, 512);
    // Every window is r+1 pixels on a side, e.g. r=3 gives 16 cells.
    const float cells = float((r + 1) * (r + 1));
    const float s = float(sharpness_);
    const int64_t rows = n + 2 * r + 1;
    std::vector<AreaSums> sat;

    for (int64_t x0 = 0; x0 < w; x0 += tile) {
        const int64_t tw = std::min(x0 + tile, w) - x0;
        const int64_t cols = tw + 2 * r + 1;
        // Refilling with zeros keeps table row 0 and column 0 at zero, which the
        // inclusion-exclusion in window depends on.
        sat.assign(std::size_t(rows * cols), AreaSums{});
        auto at = [&](int64_t y, int64_t x) -> AreaSums& { return sat[std::size_t(y * cols + x)]; };
        for (int64_t y = 0; y < n + 2 * r; ++y) {
            // Table row y+1 holds source row first_row - r + y, clamped so rows past the image
            // repeat the edge row; columns clamp the same way.
            const PixelSlice row = src.row(uint32_t(std::clamp<int64_t>(int64_t(first_row) - r + y, 0, h - 1)));
            AreaSums run{};
            for (int64_t x = 0; x < tw + 2 * r; ++x) {
                const Rgb p = row[std::size_t(std::clamp<int64_t>(x0 - r + x, 0, w - 1))];
                // Integer luma with weights 77+150+29=256, rounded, so it lands in 0..255.
                const uint64_t l = (77u * p.r + 150u * p.g + 29u * p.b + 128u) >> 8;
                run.r += p.r;
                run.g += p.g;
                run.b += p.b;
                run.luma += l;
                run.luma2 += l * l;
                // Each entry is the entry above it plus this row's running sum up to x.
                const AreaSums& up = at(y, x + 1);
                at(y + 1, x + 1) =
                    AreaSums{up.r + run.r, up.g + run.g, up.b + run.b, up.luma + run.luma, up.luma2 + run.luma2};
            }
        }
        // Sums the pixels in table rows a..b and columns c..d inclusive. q+u can exceed p, but
        // uint64 arithmetic is modular, so the final result is exact.
        auto window = [&](int64_t a, int64_t b, int64_t c, int64_t d) {
            const AreaSums& p = at(b + 1, d + 1);
            const AreaSums& q = at(a, d + 1);
            const AreaSums& u = at(b + 1, c);
            const AreaSums& v = at(a, c);
            return AreaSums{p.r - (q.r + u.r) + v.r, p.g - (q.g + u.g) + v.g, p.b - (q.b + u.b) + v.b,
                            p.luma - (q.luma + u.luma) + v.luma, p.luma2 - (q.luma2 + u.luma2) + v.luma2};
        };
        for (int64_t i = 0; i < n; ++i) {
            Rgb* out = dst.data() + i * w + x0;
            for (int64_t j = 0; j < tw; ++j) {
                // Output pixel (i, j) sits at table offset (i+r, j+r), so these are its
                // above-left, above-right, below-left and below-right quadrants, each sharing the
                // pixel as a corner.
                const AreaSums win[4] = {
                    window(i, i + r, j, j + r),
                    window(i, i + r, j + r, j + 2 * r),
                    window(i + r, i + 2 * r, j, j + r),
                    window(i + r, i + 2 * r, j + r, j + 2 * r),
                };
                float var[4];
                for (int k = 0; k < 4; ++k) {
                    const float mean = to_float(win[k].luma) / cells;
                    // Variance is E[l²] minus mean², floored at 0 because float rounding can push
                    // it slightly negative.
                    var[k] = std::max(to_float(win[k].luma2) / cells - mean * mean, 0.0f);
                }
                const float v =
                    std::min({var[0], std::numeric_limits<float>::max(), var[1], var[2], var[3]}) + 1.0f;
                // The weight is ((minvar+1)/(var+1))^s; with s=8, variances 3 and 7 give ratios 1
                // and 0.5, so weights 1 and about 0.0039.
                float wt[4];
                for (int k = 0; k < 4; ++k) {
                    // The calmest window's ratio is exactly 1, and pow(1, s) is 1.
                    const float ratio = v / (var[k] + 1.0f);
                    wt[k] = ratio == 1.0f ? 1.0f : std::pow(ratio, s);
                }
                // Dividing by the weight sum times cells turns the weighted window sums into a
                // weighted mean of the window means.
                const float den = ((((wt[0] + 0.0f) + wt[1]) + wt[2]) + wt[3]) * cells;
                auto chan = [&](uint64_t AreaSums::*m) {
                    float acc = 0.0f;
                    for (int k = 0; k < 4; ++k) acc = acc + to_float(win[k].*m) * wt[k];
                    // Adding 0.5 before truncation rounds to nearest, and the clamp keeps the
                    // result in 0..255.
                    return uint8_t(std::clamp(acc / den + 0.5f, 0.0f, 255.0f));
                };
                out[j] = Rgb{chan(&AreaSums::r), chan(&AreaSums::g), chan(&AreaSums::b)};
            }
        }
    }
}

const FilterSchema& OilPaintFactory::schema() const {
    static const FilterSchema s = build_oil_paint_schema();
    return s;
}

Result<FilterBox, CoreError> OilPaintFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    // The slider's percent becomes a fraction, and the clamp holds it to 0.0001..0.05 whatever
    // value arrives.
    const float radius = float(std::clamp(param_number(s, params, "radius") / 100.0, 0.0001, 0.05));
    // Sharpness is rounded to an integer and clamped to 1..32.
    const int32_t sharp = std::clamp(sat_round<int32_t>(param_number(s, params, "sharpness")), 1, 32);
    return make_filter<OilPaintFilter>(radius, sharp);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(oil_paint, OilPaintFactory)
