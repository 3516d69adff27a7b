/*
 * Renders the little-planet effect, which wraps the photo into a disc: the distance of each output
 * point from the frame's centre picks a source row and its angle picks a source column. The
 * factory turns the parameters into a LittlePlanetFilter. source_rect bounds the source region
 * that an output area reads, and prepare builds a LittlePlanetStage holding the view's geometry.
 * That stage's stage_band fills the output a row at a time from map_row, which gives the source
 * point of each of a pixel's four sub-samples. row_op and stage_row only copy rows.
 */
#include "core/filters/little_planet.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/filters/geometry_common.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

constexpr float TWO_PI = 6.2831855f;
constexpr float PI = 3.1415927f;

FilterSchema build_little_planet_schema() {
    using namespace schema;
    return filter("little_planet", 1, "lpl")
        .add(group("planet", "lplGroup",
                   {
                       select("mode", "lplMode", {{"planet", "lplPlanet"}, {"tunnel", "lplTunnel"}}, "planet").with_hint(),
                       slider("size", "lplSize", 10, 200, 1, 60, SliderUnit::Percent).with_hint(),
                       slider("rotate", "lplRotate", 0, 360, 1, 0, SliderUnit::Degrees, Wrap).with_hint(),
                       checkbox("mirror", "lplMirror", true).with_hint(),
                   }));
}

// The photo column (0..1) of a direction, as in the kernel.
[[gnu::always_inline]] inline float column_of(float angle_plus_rotate, bool mirror) noexcept {
    // The angle becomes a fraction of a turn, and a negative remainder is moved into 0..1.
    float u = geometry::fmod_exact(angle_plus_rotate / TWO_PI, 1.0f);
    if (u < 0.0f) u += 1.0f;
    // Mirroring folds the turn so the column goes 0 to 1 and back: u = 0.25 and u = 0.75 both give
    // 0.5.
    if (mirror) u = 1.0f - std::fabs(2.0f * u - 1.0f);
    return u;
}

}  // namespace

void LittlePlanetFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

Bounds LittlePlanetFilter::source_rect(const Bounds& area, float, float fw, float fh) const {
    const float x0 = float(area.x0), y0 = float(area.y0), x1 = float(area.x1), y1 = float(area.y1);
    const float cx = fw / 2.0f, cy = fh / 2.0f;
    // Same radius as the stage's base_radius_: half the shorter full dimension.
    const float r = std::min(fw, fh) / 2.0f;
    // Clamping the centre into the area gives the area's nearest point to the centre. The farthest
    // point is always a corner.
    const float nx = std::clamp(cx, x0, x1), ny = std::clamp(cy, y0, y1);
    const float r_near = std::hypot(nx - cx, ny - cy);
    float r_far = 0.0f;
    for (const float px : {x0, x1})
        for (const float py : {y0, y1}) r_far = std::max(r_far, std::hypot(px - cx, py - cy));
    // The row fraction grows with radius, so the nearest and farthest radii bound the rows. For
    // example, with fw 4000, fh 3000, r 1500 and size 0.6, radius 900 gives atan(1) * 2/π = 0.5,
    // which is row 1500.
    float v_near = std::atan(r_near / r / size_) * 0.63661975f;
    float v_far = std::atan(r_far / r / size_) * 0.63661975f;
    if (!tunnel_) {
        v_near = 1.0f - v_near;
        v_far = 1.0f - v_far;
    }
    const float row_lo = std::min(v_near * fh, v_far * fh), row_hi = std::max(v_near * fh, v_far * fh);

    float col_lo, col_hi;
    // An area containing the centre sees every angle, so it needs every column.
    if (x0 <= cx && cx <= x1 && y0 <= cy && cy <= y1) {
        col_lo = 0.0f;
        col_hi = fw;
    } else {
        const float a0 = std::atan2(y0 - cy, x0 - cx);
        const float corners[4] = {a0, std::atan2(y0 - cy, x1 - cx), std::atan2(y1 - cy, x0 - cx),
                                  std::atan2(y1 - cy, x1 - cx)};
        float dmin = std::numeric_limits<float>::max(), dmax = std::numeric_limits<float>::lowest();
        for (const float a : corners) {
            // Each corner's angle is wrapped to within ±π of the first corner. This keeps an area
            // that straddles the ±π seam as one contiguous span from lo to hi.
            float d = std::fmod(a - a0 + PI, TWO_PI);
            if (d < 0.0f) d += TWO_PI;
            d -= PI;
            dmin = std::min(dmin, d);
            dmax = std::max(dmax, d);
        }
        const float lo = a0 + dmin, hi = a0 + dmax;
        // Without mirroring, a span that crosses a whole turn once rotated wraps from the last
        // column back to the first, so the full width is taken.
        if (!mirror_ && std::floor((lo + rotate_) / TWO_PI) != std::floor((hi + rotate_) / TWO_PI)) {
            col_lo = 0.0f;
            col_hi = fw;
        } else {
            col_lo = std::numeric_limits<float>::max();
            col_hi = std::numeric_limits<float>::lowest();
            // The columns come from 65 evenly spaced angles over the span, and NaN columns are
            // skipped.
            for (int g = 0; g <= 64; ++g) {
                const float t = column_of((float(g) * (hi - lo)) / 64.0f + lo + rotate_, mirror_) * fw;
                if (std::isnan(t)) continue;
                col_lo = std::min(col_lo, t);
                col_hi = std::max(col_hi, t);
            }
        }
    }
    // The box is widened by 2% of its larger extent plus 2 pixels beyond the sampled extremes.
    const float pad = 0.02f * std::max(col_hi - col_lo, row_hi - row_lo) + 2.0f;
    return Bounds{double(col_lo - pad), double(row_lo - pad), double(col_hi + pad), double(row_hi + pad)};
}

Result<StageBox, CoreError> LittlePlanetFilter::prepare(const RgbImage&, const RenderView& view) const {
    return make_stage<LittlePlanetStage>(*this, view);
}

LittlePlanetStage::LittlePlanetStage(const LittlePlanetFilter& f, const RenderView& view) noexcept
    : origin_x_(view.origin_x),
      origin_y_(view.origin_y),
      centre_x_(view.full_width / 2.0f),
      centre_y_(view.full_height / 2.0f),
      base_radius_(std::min(view.full_width, view.full_height) / 2.0f),
      full_w_(view.full_width),
      full_h_(view.full_height),
      size_(f.size()),
      rotate_(f.rotate()),
      tunnel_(f.tunnel()),
      mirror_(f.mirror()) {}

void LittlePlanetStage::stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const {
    copy_row(src_row, dst_row);
}

// A row at a time, each step over the whole row before the next: the four
// sub-samples' offsets from the centre and their radii, their angles, the arc
// tangents of the radii, then the points. Every value gets the operations of
// the one-pixel mapping, in the same order; the library calls come in tight
// loops instead of between the lane work.
void LittlePlanetStage::map_row(uint32_t y, uint32_t w, float* scratch, float* px, float* py) const noexcept {
    using geometry::Lanes, geometry::load_lanes, geometry::select, geometry::store_lanes;
    // There are four sub-samples per pixel, and scratch is split into four arrays of n floats: x
    // offsets, y offsets, angles and radii.
    const std::size_t n = 4 * std::size_t(w);
    float* const dxs = scratch;
    float* const dys = dxs + n;
    float* const as = dys + n;
    float* const vs = as + n;
    geometry::sub_sample_offsets(y, w, origin_x_, origin_y_, centre_x_, centre_y_, dxs, dys);
    for (std::size_t i = 0; i < n; i += 4) {
        const Lanes dx = load_lanes(dxs + i), dy = load_lanes(dys + i);
        // vs first holds the radius relative to base_radius_ * size_, and the atan loop below then
        // overwrites it.
        store_lanes(vs + i, geometry::sqrt_lanes(dx * dx + dy * dy) / base_radius_ / size_);
    }
    for (std::size_t i = 0; i < n; ++i) as[i] = std::atan2(dys[i], dxs[i]);
    for (std::size_t i = 0; i < n; ++i) vs[i] = std::atan(vs[i]);
    for (std::size_t i = 0; i < n; i += 4) {
        // column_of on each lane.
        Lanes u = geometry::fmod_exact_lanes((load_lanes(as + i) + rotate_) / TWO_PI, 1.0f);
        u = select(u < Lanes{}, u + 1.0f, u);
        if (mirror_) u = 1.0f - geometry::abs_lanes(2.0f * u - 1.0f);
        Lanes v = load_lanes(vs + i) * 0.63661975f;
        if (!tunnel_) v = 1.0f - v;
        // Subtracting the origin and 0.5 puts the point in buffer coordinates, with pixel centres
        // at integer positions.
        store_lanes(px + i, u * full_w_ - origin_x_ - 0.5f);
        store_lanes(py + i, v * full_h_ - origin_y_ - 0.5f);
    }
}

void LittlePlanetStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    geometry::fill_band_by_rows(first_row, src, dst, MAP_SCRATCH,
                                [this](uint32_t y, uint32_t w, float* scratch, float* px, float* py) {
                                    map_row(y, w, scratch, px, py);
                                });
}

const FilterSchema& LittlePlanetFactory::schema() const {
    static const FilterSchema s = build_little_planet_schema();
    return s;
}

Result<FilterBox, CoreError> LittlePlanetFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const bool tunnel = param_select(s, params, "mode") == "tunnel";
    // The percent becomes a fraction clamped to 0.05..5. The slider's own range of 10..200 already
    // gives 0.1..2.
    const float size = float(std::clamp(param_number(s, params, "size") / 100.0, 0.05, 5.0));
    // Degrees become radians.
    const float rotate = float(param_number(s, params, "rotate")) * 0.017453292f;
    const bool mirror = param_bool(s, params, "mirror");
    return make_filter<LittlePlanetFilter>(size, rotate, tunnel, mirror);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(little_planet, LittlePlanetFactory)
