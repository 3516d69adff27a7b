/*
 * Moves every output pixel to a source point by scaling its offset from the frame centre by a
 * ratio that depends only on its radius. The ratio is read from a 4097-entry table built once per
 * model. The factory turns the signed amount and the mode into a kind and a strength k. The filter
 * builds the model both when asked for the source area a region needs and when it prepares a
 * stage. The stage remaps four sub-samples per pixel at once and, for the circular fisheye, fades
 * pixels outside the inscribed circle to black.
 */
#include "core/filters/distortion.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/filters/geometry_common.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_distortion_schema() {
    using namespace schema;
    return filter("distortion", 1, "dis")
        .add(group("lens", "disGroup",
                   {
                       select("mode", "disMode", {{"fisheye", "disFisheye"}, {"lens", "disLens"}}, "fisheye").with_hint(),
                       slider("amount", "disAmount", -100, 100, 1, 50, SliderUnit::Percent, Signed).with_hint(),
                       checkbox("circle", "disCircle", false).with_hint().shown_if("mode", "fisheye"),
                   }));
}

}  // namespace

// Radii are measured in units of the half diagonal d, so r = 1 is a corner and r = e is the
// midpoint of a long side. For a 3 x 2 frame, d ≈ 1.803 and e ≈ 0.555.
DistortionModel build_distortion_model(DistortionKind kind, float k, float full_width, float full_height) {
    DistortionModel m;
    const float d = 0.5f * std::sqrt(full_width * full_width + full_height * full_height);
    const float e = 0.5f * std::min(full_width, full_height) / std::max(d, 0.000001f);
    m.centre_x = 0.5f * full_width;
    m.centre_y = 0.5f * full_height;
    m.half_diagonal = d;
    // f gives the normalised source radius for a normalised output radius r. The circular kind
    // holds r / e at 1, so everything past the inscribed circle reads from radius e.
    auto f = [&](float r) -> float {
        switch (kind) {
            case DistortionKind::Lens: return (k * (r * r) + 1.0f) * r;
            case DistortionKind::Fisheye: return std::tan(k * r) / std::tan(k);
            case DistortionKind::InverseFisheye: return std::atan(std::tan(k) * r) / k;
            case DistortionKind::CircularFisheye: return std::tan(std::min(r / e, 1.0f) * k) * e / std::tan(k);
            default: return r;
        }
    };
    // The other kinds are scaled so that the larger of the source/output ratios, taken at the edge
    // midpoint and at the corner, becomes 1. Lens with k = 0.25 on 3 x 2 gives edge 1.077 and
    // corner 1.25, so s = 0.8 and the corner reads the source corner. With k = -0.3 the edge ratio
    // 0.908 wins, so s ≈ 1.10. A NaN on one side is passed over for the other.
    float s = 1.0f;
    if (kind != DistortionKind::CircularFisheye) {
        const float ep = std::max(e, 0.0001f);
        const float edge = f(ep) / ep;
        const float corner = kind == DistortionKind::Fisheye          ? std::tan(k) / std::tan(k)
                             : kind == DistortionKind::InverseFisheye ? std::atan(std::tan(k)) / k
                                                                      : f(1.0f);
        float worst;
        if (std::isnan(edge))
            worst = corner;
        else if (std::isnan(corner))
            worst = edge;
        else
            worst = std::max(edge, corner);
        s = 1.0f / worst;
    }
    // The table holds the ratio f(r) / r rather than f(r), so remap only multiplies the offset. r
    // is held at 0.0001 for i = 0 to avoid 0 / 0.
    m.radius_table.resize(4097);
    for (int i = 0; i <= 4096; ++i) {
        const float r = std::max(float(i) / 4096.0f, 0.0001f);
        m.radius_table[std::size_t(i)] = s * f(r) / r;
    }
    m.circle_ratio = kind == DistortionKind::CircularFisheye ? e : 0.0f;
    return m;
}

std::array<float, 2> DistortionModel::remap(float dx, float dy) const noexcept {
    // rho is the radius in table steps, capped at 4096 (a corner). i stops at 4095 so that t[i +
    // 1] stays in the table; at rho = 4096 the weight 1 yields t[4096].
    const float rho = std::min(std::sqrt(dx * dx + dy * dy) / half_diagonal * 4096.0f, 4096.0f);
    // rho is at least 0 (or NaN, read as 0 either way): truncation is the floor.
    const uint32_t i = std::min<uint32_t>(sat_cast<uint32_t>(rho), 4095u);
    const float* t = radius_table.data();
    const float f = t[i] + (rho - float(i)) * (t[i + 1] - t[i]);
    return {centre_x + f * dx, centre_y + f * dy};
}

std::array<geometry::Lanes, 2> DistortionModel::remap_lanes(geometry::Lanes dx, geometry::Lanes dy) const noexcept {
    using geometry::Lanes, geometry::select, geometry::splat;
    const Lanes q = geometry::sqrt_lanes(dx * dx + dy * dy) / half_diagonal * 4096.0f;
    // std::min(q, 4096): q unless 4096 < q, so a NaN stays.
    const Lanes rho = select(splat(4096.0f) < q, splat(4096.0f), q);
    const float* t = radius_table.data();
    Lanes lo, hi, at;
    for (int l = 0; l < 4; ++l) {
        const uint32_t i = std::min<uint32_t>(sat_cast<uint32_t>(rho[l]), 4095u);
        lo[l] = t[i];
        hi[l] = t[i + 1];
        at[l] = float(i);
    }
    const Lanes f = lo + (rho - at) * (hi - lo);
    return {centre_x + f * dx, centre_y + f * dy};
}

void DistortionFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

// Remaps 65 evenly spaced points on each side of the area's border and takes the bounding box of
// their non-NaN coordinates. The box is then widened by 2% of its larger extent plus 2 pixels.
Bounds DistortionFilter::source_rect(const Bounds& area, float, float full_width, float full_height) const {
    if (kind_ == DistortionKind::None) return area;
    const DistortionModel m = build_distortion_model(kind_, strength_, full_width, full_height);
    const float x0 = float(area.x0), y0 = float(area.y0), x1 = float(area.x1), y1 = float(area.y1);
    float lox = std::numeric_limits<float>::max(), loy = lox;
    float hix = std::numeric_limits<float>::lowest(), hiy = hix;
    auto add = [&](float x, float y) {
        const auto p = m.remap(x - m.centre_x, y - m.centre_y);
        if (!std::isnan(p[0])) {
            lox = std::min(lox, p[0]);
            hix = std::max(hix, p[0]);
        }
        if (!std::isnan(p[1])) {
            loy = std::min(loy, p[1]);
            hiy = std::max(hiy, p[1]);
        }
    };
    for (int t = 0; t <= 64; ++t) {
        const float u = float(t) / 64.0f;
        add(x0 + (x1 - x0) * u, y0);
        add(x0 + (x1 - x0) * u, y1);
        add(x0, y0 + (y1 - y0) * u);
        add(x1, y0 + (y1 - y0) * u);
    }
    const float pad = 0.02f * std::max(hix - lox, hiy - loy) + 2.0f;
    return Bounds{double(lox - pad), double(loy - pad), double(hix + pad), double(hiy + pad)};
}

Result<StageBox, CoreError> DistortionFilter::prepare(const RgbImage&, const RenderView& view) const {
    if (kind_ == DistortionKind::None) return make_stage<DistortionIdentityStage>();
    return make_stage<DistortionStage>(build_distortion_model(kind_, strength_, view.full_width, view.full_height),
                                       view);
}

void DistortionStage::stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const {
    copy_row(src_row, dst_row);
}

void DistortionStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    const float wmax = float(src.width() - 1), hmax = float(src.height() - 1);
    const DistortionModel& m = model_;
    // rim is the circle radius in pixels (e times d is half the shorter side). c is a one-pixel
    // soft edge: it is 1 out to rim - 0.5 and 0 from rim + 0.5 outward, where the pixel is black
    // without sampling.
    const float rim = m.circle_ratio * m.half_diagonal;
    geometry::fill_band(first_row, src, dst, origin_x_, origin_y_, [&](float xx, float yy) {
        float c = 1.0f;
        if (m.circle_ratio > 0.0f) {
            const float ddx = xx - m.centre_x, ddy = yy - m.centre_y;
            c = std::max(rim - std::sqrt(ddx * ddx + ddy * ddy) + 0.5f, 0.0f);
            if (c > 1.0f) c = 1.0f;
            if (c <= 0.0f) return Rgb{0, 0, 0};
        }
        // The four sub-samples at once (supersample_sum's sum, lane by lane).
        const auto sum = geometry::supersample_sum_lanes(src, xx, yy, wmax, hmax, [&](geometry::Lanes qx, geometry::Lanes qy) {
            const auto p = m.remap_lanes(qx - m.centre_x, qy - m.centre_y);
            // Subtracting the view origin and the half-pixel centre offset turns the remapped
            // whole-frame point into src pixel coordinates.
            return std::array<geometry::Lanes, 2>{p[0] - (origin_x_ + 0.5f), p[1] - (origin_y_ + 0.5f)};
        });
        return geometry::average_of_four(sum, c);
    });
}

const FilterSchema& DistortionFactory::schema() const {
    static const FilterSchema s = build_distortion_schema();
    return s;
}

Result<FilterBox, CoreError> DistortionFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    // The amount becomes a in -1..1, and below |k| = 0.001 no remap is done. Lens uses 0.5 k for
    // positive amounts and 0.3 k for negative ones. A negative fisheye amount becomes the inverse
    // fisheye with a positive strength, so both fisheye kinds take k in 0..1.3962635.
    const double a = std::clamp(param_number(s, params, "amount") / 100.0, -1.0, 1.0);
    const float k = float(a);
    if (std::fabs(k) < 0.001f) return make_filter<DistortionFilter>(DistortionKind::None, k);
    if (param_select(s, params, "mode") == "lens")
        return make_filter<DistortionFilter>(DistortionKind::Lens, a > 0 ? k * 0.5f : k * 0.3f);
    if (a < 0) return make_filter<DistortionFilter>(DistortionKind::InverseFisheye, k * -1.3962635f);
    const DistortionKind kind = param_bool(s, params, "circle") ? DistortionKind::CircularFisheye : DistortionKind::Fisheye;
    return make_filter<DistortionFilter>(kind, k * 1.3962635f);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(distortion, DistortionFactory)
