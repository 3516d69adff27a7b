/*
 * Maps every output pixel through a kaleidoscope and reads the source photo there. Around the
 * frame's centre the angle of each pixel is folded into one wedge, then rotated, and the distance
 * is divided by the zoom; that polar point is placed around the chosen spot and folded back into
 * the frame on each axis. create turns the parameters into wedge, radians, zoom and centre;
 * prepare hands them to a stage whose map_row computes the source points a row at a time for the
 * band fill. source_rect bounds the same mapping so the renderer can supply enough of the source.
 */
#include "core/filters/kaleidoscope.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/filters/geometry_common.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

// Sliders read by create below, which rounds and clamps them and turns degrees into radians and
// percentages into fractions.
FilterSchema build_kaleidoscope_schema() {
    using namespace schema;
    return filter("kaleidoscope", 1, "kal")
        .add(group("mirrors", "kalGroup",
                   {
                       slider("segments", "kalSegments", 2, 16, 1, 6).with_hint(),
                       slider("rotate", "kalRotate", 0, 360, 1, 0, SliderUnit::Degrees, Wrap).with_hint(),
                       slider("zoom", "kalZoom", 25, 400, 1, 100, SliderUnit::Percent).with_hint(),
                       slider("center_x", "kalCenterX", -50, 50, 1, 0, SliderUnit::Percent, Signed)
                           .with_hint("kalCenterHint"),
                       slider("center_y", "kalCenterY", -50, 50, 1, 0, SliderUnit::Percent, Signed)
                           .with_hint("kalCenterHint"),
                   }));
}

// Folds v into [0, f] like a mirrored repeat: reduce modulo 2f into [0, 2f), then reflect the
// upper half. With f = 10, v = 13 stays 13 and reflects to 7; v = -3 becomes 17 and reflects to 3;
// v = 25 reduces to 5.
[[gnu::always_inline]] inline float fold(float v, float f) noexcept {
    float m = geometry::fmod_exact(v, 2.0f * f);
    if (m < 0.0f) m += 2.0f * f;
    if (m > f) m = 2.0f * f - m;
    return m;
}

}  // namespace

float kaleidoscope_fold(float v, float f) noexcept { return fold(v, f); }

void KaleidoscopeFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

// Bounds the source area an output area reads: the output's distances from the frame centre give a
// radius range, that range is swept through the wedge around the spot, and the sweep is folded
// into the frame per axis. The long-edge argument is not used.
Bounds KaleidoscopeFilter::source_rect(const Bounds& area, float, float fw, float fh) const {
    const float x0 = float(area.x0), y0 = float(area.y0), x1 = float(area.x1), y1 = float(area.y1);
    const float cx = fw / 2.0f, cy = fh / 2.0f;
    float r_far = 0.0f;
    for (const float px : {x0, x1})
        for (const float py : {y0, y1}) r_far = std::max(r_far, std::hypot(px - cx, py - cy));
    // The nearest point of the area to the centre; if the centre lies inside, r_near is 0 and the
    // radius range starts at the spot itself.
    const float nx = std::clamp(cx, x0, x1), ny = std::clamp(cy, y0, y1);
    const float r_near = std::hypot(nx - cx, ny - cy);
    // One pixel of slack at each end covers sub-samples that lie off the corners, and dividing by
    // zoom gives the radii the source is read at.
    const float rho_min = std::max(r_near - 1.0f, 0.0f) / zoom_;
    const float rho_max = (r_far + 1.0f) / zoom_;
    const float sx = (center_x_ + 0.5f) * fw, sy = (center_y_ + 0.5f) * fh;
    float lo[2] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    float hi[2] = {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()};
    auto add = [&](int axis, float v) {
        if (std::isnan(v)) return;
        lo[axis] = std::min(lo[axis], v);
        hi[axis] = std::max(hi[axis], v);
    };
    // The folded angle lies in [rotate, rotate + wedge], so 25 evenly spaced angles with both
    // extreme radii sample the swept annulus; for a fixed angle the point is linear in rho, so the
    // two radii bound it.
    for (int i = 0; i <= 24; ++i) {
        const float th = float(i) * wedge_ / 24.0f + rotate_;
        const float c = std::cos(th), s = std::sin(th);
        for (const float rho : {rho_min, rho_max}) {
            add(0, sx + rho * c);
            add(1, sy + rho * s);
        }
    }
    // Between two sampled angles, half a step (wedge / 48) apart at most, an arc bulges outward by
    // at most (1 - cos of that half step) times its radius; that bulge, a small share of the
    // radius range and two pixels are added to the sampled box.
    const float pad = 0.02f * (rho_max - rho_min) + (1.0f - std::cos(wedge_ / 48.0f)) * rho_max + 2.0f;
    float range[2][2];
    const float full[2] = {fw, fh};
    for (int axis = 0; axis < 2; ++axis) {
        const float f = full[axis];
        const float l = lo[axis] - pad, h = hi[axis] + pad;
        // A span of at least 2f contains a full mirror period, so the fold reaches every
        // coordinate from 0 to f.
        if (h - l >= 2.0f * f) {
            range[axis][0] = 0.0f;
            range[axis][1] = f;
            continue;
        }
        // Otherwise the folded span is bounded by its folded ends plus the turning points at
        // multiples of f, which fold to 0 or f.
        const float a = kaleidoscope_fold(l, f), b = kaleidoscope_fold(h, f);
        float rlo = std::min(a, b), rhi = std::max(a, b);
        // Fewer than three multiples of f lie in a span shorter than 2f.
        for (int64_t k = sat_cast<int64_t>(std::ceil(l / f)); float(k) * f < h; ++k) {
            const float v = kaleidoscope_fold(float(k) * f, f);
            rlo = std::min(rlo, v);
            rhi = std::max(rhi, v);
        }
        range[axis][0] = rlo;
        range[axis][1] = rhi;
    }
    // Two more pixels on each side give the sampler room around the folded extremes.
    return Bounds{double(range[0][0] - 2.0f), double(range[1][0] - 2.0f), double(range[0][1] + 2.0f),
                  double(range[1][1] + 2.0f)};
}

Result<StageBox, CoreError> KaleidoscopeFilter::prepare(const RgbImage&, const RenderView& view) const {
    return make_stage<KaleidoscopeStage>(*this, view);
}

// The pattern is centred on the frame's centre, while the wedge's tip sits on the spot: a centre
// of 0 gives the frame's centre and -0.5 gives its left or top edge.
KaleidoscopeStage::KaleidoscopeStage(const KaleidoscopeFilter& f, const RenderView& view) noexcept
    : pattern_x_(view.full_width / 2.0f),
      pattern_y_(view.full_height / 2.0f),
      spot_x_((f.center_x() + 0.5f) * view.full_width),
      spot_y_((f.center_y() + 0.5f) * view.full_height),
      full_w_(view.full_width),
      full_h_(view.full_height),
      wedge_(f.wedge()),
      rotate_(f.rotate()),
      zoom_(f.zoom()),
      origin_x_(view.origin_x),
      origin_y_(view.origin_y) {}

// The per-row hook only copies; the mapped pixels come from stage_band.
void KaleidoscopeStage::stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const {
    copy_row(src_row, dst_row);
}

// A row at a time, each step over the whole row before the next: the four
// sub-samples' offsets from the pattern's centre, their angles, their folds,
// their cosines and sines, then the points. Every value gets the operations
// of the one-pixel mapping, in the same order; the library calls come in
// tight loops instead of between the lane work.
void KaleidoscopeStage::map_row(uint32_t y, uint32_t w, float* scratch, float* px, float* py) const noexcept {
    using geometry::Lanes, geometry::load_lanes, geometry::select, geometry::splat, geometry::store_lanes;
    // Four sub-samples per pixel, so n lanes; scratch is cut into five consecutive arrays of n
    // floats (offsets x and y, angles, cosines, sines), which is why MAP_SCRATCH is 5.
    const std::size_t n = 4 * std::size_t(w);
    float* const dxs = scratch;
    float* const dys = dxs + n;
    float* const ths = dys + n;
    float* const cs = ths + n;
    float* const ss = cs + n;
    const float two_wedge = 2.0f * wedge_;
    // fold on each lane.
    auto fold_lanes = [](Lanes v, float f) {
        Lanes m = geometry::fmod_exact_lanes(v, 2.0f * f);
        m = select(m < Lanes{}, m + 2.0f * f, m);
        return select(m > splat(f), 2.0f * f - m, m);
    };
    geometry::sub_sample_offsets(y, w, origin_x_, origin_y_, pattern_x_, pattern_y_, dxs, dys);
    // atan2 gives angles in [-pi, pi]; the next loop folds them over 2 wedge into [0, wedge], the
    // same fold as the scalar one, and then adds the rotation.
    for (std::size_t i = 0; i < n; ++i) ths[i] = std::atan2(dys[i], dxs[i]);
    for (std::size_t i = 0; i < n; i += 4) {
        Lanes th = geometry::fmod_exact_lanes(load_lanes(ths + i), two_wedge);
        th = select(th < Lanes{}, th + two_wedge, th);
        th = select(th > splat(wedge_), two_wedge - th, th);
        store_lanes(ths + i, th + rotate_);
    }
    for (std::size_t i = 0; i < n; ++i) {
        cs[i] = std::cos(ths[i]);
        ss[i] = std::sin(ths[i]);
    }
    for (std::size_t i = 0; i < n; i += 4) {
        const Lanes dx = load_lanes(dxs + i), dyl = load_lanes(dys + i);
        // The distance from the pattern's centre divided by the zoom is the radius read around the
        // spot; a zoom of 2 halves it and so magnifies the wedge.
        const Lanes rho = geometry::sqrt_lanes(dx * dx + dyl * dyl) / zoom_;
        const Lanes qx = spot_x_ + rho * load_lanes(cs + i), qy = spot_y_ + rho * load_lanes(ss + i);
        // Folding into [0, full width] mirrors reads outside the photo; subtracting the origin
        // moves to buffer coordinates, and the 0.5 moves from pixel edges to pixel centres.
        store_lanes(px + i, fold_lanes(qx, full_w_) - origin_x_ - 0.5f);
        store_lanes(py + i, fold_lanes(qy, full_h_) - origin_y_ - 0.5f);
    }
}

void KaleidoscopeStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    geometry::fill_band_by_rows(first_row, src, dst, MAP_SCRATCH,
                                [this](uint32_t y, uint32_t w, float* scratch, float* px, float* py) {
                                    map_row(y, w, scratch, px, py);
                                });
}

const FilterSchema& KaleidoscopeFactory::schema() const {
    static const FilterSchema s = build_kaleidoscope_schema();
    return s;
}

Result<FilterBox, CoreError> KaleidoscopeFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    // Segments are rounded and kept at 2 or more; the wedge is half of one mirrored pair, so 6
    // segments give pi / 6 (30 degrees) and six pairs of 60 degrees fill the circle.
    const double segments = std::max(round_half_away(param_number(s, params, "segments")), 2.0);
    // Counts above 64 are held at a wedge of pi / 64.
    const float wedge = segments > 64 ? 3.1415927f / 64.0f : 3.1415927f / float(segments);
    const float rotate = float(param_number(s, params, "rotate")) * 0.017453292f;
    // Zoom percent 100 gives 1; it is clamped to [0.05, 20], which keeps the division in the
    // mapping away from zero.
    const float zoom = float(std::clamp(param_number(s, params, "zoom") / 100.0, 0.05, 20.0));
    const float cx = float(std::clamp(param_number(s, params, "center_x") / 100.0, -0.5, 0.5));
    const float cy = float(std::clamp(param_number(s, params, "center_y") / 100.0, -0.5, 0.5));
    return make_filter<KaleidoscopeFilter>(cx, cy, wedge, rotate, zoom);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(kaleidoscope, KaleidoscopeFactory)
