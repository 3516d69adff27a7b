#include "core/filters/motion_blur.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_motion_blur_schema() {
    using namespace schema;
    return filter("motion_blur", 1, "mbl")
        .add(group("blur", "mblGroup",
                   {
                       select("mode", "mblMode", {{"radial", "mblRadial"}, {"linear", "mblLinear"}}, "radial")
                           .with_hint(),
                       select("kind", "mblKind", {{"zoom", "mblZoom"}, {"spin", "mblSpin"}}, "zoom")
                           .with_hint()
                           .shown_if("mode", "radial"),
                       slider("amount", "mblAmount", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                       slider("angle", "mblAngle", 0, 180, 1, 0, SliderUnit::Degrees)
                           .with_hint()
                           .shown_if("mode", "linear"),
                       slider("center_x", "mblCenterX", -50, 50, 1, 0, SliderUnit::Percent, Signed)
                           .with_hint("mblCenterHint")
                           .shown_if("mode", "radial"),
                       slider("center_y", "mblCenterY", -50, 50, 1, 0, SliderUnit::Percent, Signed)
                           .with_hint("mblCenterHint")
                           .shown_if("mode", "radial"),
                   }));
}

// Widens [lo, hi] to v; a NaN leaves both as they are.
inline void widen(float v, float& lo, float& hi) noexcept {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
}

// The output byte of one channel from its sum over n samples.
inline uint8_t motion_blur_encode(float sum, float factor) noexcept { return linear_to_srgb8(sum * factor); }

}  // namespace

const std::array<float, 17>& motion_blur_offsets() noexcept {
    static const std::array<float, 17> offsets = [] {
        std::array<float, 17> o{};
        for (int i = 0; i <= 16; ++i) o[std::size_t(i)] = float(i) * 0.0625f - 0.5f;
        return o;
    }();
    return offsets;
}

Bounds MotionBlurFilter::source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const {
    using Tag = MotionPath::Tag;
    if (motion_.tag == Tag::None) return area;
    const float x0 = float(area.x0), y0 = float(area.y0), x1 = float(area.x1), y1 = float(area.y1);
    const float w = x1 - x0, h = y1 - y0;
    float min_x = x0, max_x = x1, min_y = y0, max_y = y1;
    static constexpr float ends[2] = {-0.5f, 0.5f};
    const float* fracs = ends;
    std::size_t nfracs = 2;
    if (motion_.tag == Tag::Spin) {
        fracs = motion_blur_offsets().data();
        nfracs = motion_blur_offsets().size();
    }
    const float cx = full_width * (center_x_ + 0.5f);
    const float cy = full_height * (center_y_ + 0.5f);
    const float seg = long_edge * motion_.length_frac();
    for (int k = 0; k <= 32; ++k) {
        const float t = float(k) * 0.03125f;
        const float pts[4][2] = {{x0 + t * w, y0}, {x0 + t * w, y1}, {x0, y0 + t * h}, {x1, y0 + t * h}};
        for (const auto& p : pts) {
            for (std::size_t i = 0; i < nfracs; ++i) {
                const float s = fracs[i];
                float qx = 0.0f, qy = 0.0f;
                switch (motion_.tag) {
                    case Tag::Linear: {
                        const float b = s * seg;
                        qx = p[0] + b * motion_.dir_x();
                        qy = p[1] + b * motion_.dir_y();
                        break;
                    }
                    case Tag::Zoom: {
                        const float g = 1.0f + s * motion_.zoom_frac();
                        qx = cx + (p[0] - cx) * g;
                        qy = cy + (p[1] - cy) * g;
                        break;
                    }
                    default: {
                        const float a = s * motion_.spin_angle();
                        const float ca = std::cos(a), sa = std::sin(a);
                        const float dx = p[0] - cx, dy = p[1] - cy;
                        qx = cx + (dx * ca - dy * sa);
                        qy = cy + (dy * ca + dx * sa);
                        break;
                    }
                }
                widen(qx, min_x, max_x);
                widen(qy, min_y, max_y);
            }
        }
    }
    const float pad = std::max(max_x - min_x, max_y - min_y) * 0.02f + 2.0f;
    return Bounds{double(min_x - pad), double(min_y - pad), double(max_x + pad), double(max_y + pad)};
}

Result<StageBox, CoreError> MotionBlurFilter::prepare(const RgbImage&, const RenderView& view) const {
    if (motion_.tag == MotionPath::Tag::None) return make_stage<MotionBlurIdentityStage>();
    const float fcx = view.full_width * (center_x_ + 0.5f);
    const float fcy = view.full_height * (center_y_ + 0.5f);
    const float length = motion_.tag == MotionPath::Tag::Linear ? view.long_edge * motion_.length_frac() : 0.0f;
    return make_stage<MotionBlurStage>(motion_, fcx, fcy, length, view.origin_x, view.origin_y);
}

void MotionBlurStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    using Tag = MotionPath::Tag;
    const uint32_t w = src.width();
    const float max_x = float(w - 1), max_y = float(src.height() - 1);
    const auto& lin = srgb_to_linear_table();
    const float cx = frame_centre_x_, cy = frame_centre_y_;
    const std::size_t rows = dst.size() / w;
    for (std::size_t k = 0; k < rows; ++k) {
        const uint32_t y = first_row + uint32_t(k);
        const PixelSlice srow = src.row(y);
        Rgb* out = dst.data() + k * w;
        const float py = (float(y) + origin_y_) + 0.5f;
        const float dy = py - cy;
        const uint32_t row_hash = hash_u32(sat_cast<uint32_t>(py));
        for (uint32_t i = 0; i < w; ++i) {
            const float px = (float(i) + origin_x_) + 0.5f;
            const float dx = px - cx;
            float r = 0.0f;
            switch (motion_.tag) {
                case Tag::Linear: r = length_px_; break;
                case Tag::Zoom: r = std::sqrt(dx * dx + dy * dy) * motion_.zoom_frac(); break;
                default: r = std::sqrt(dx * dx + dy * dy) * motion_.spin_angle(); break;
            }
            const uint32_t u = sat_cast<uint32_t>(std::ceil(r / 1.5f));
            if (u < 2) {
                out[i] = srow[i];
                continue;
            }
            const uint32_t n = std::min(u, 128u);
            const float nf = float(n);
            const uint32_t q = sat_cast<uint32_t>(px) * 0x9E3779B9u;
            const float j = float(hash_u32(q ^ row_hash)) * 2.3283064e-10f;  // 2^-32
            const float shift = j / nf - 0.5f;
            float sr = 0.0f, sg = 0.0f, sb = 0.0f;
            auto sample = [&](float sx, float sy) {
                const float lx = std::clamp(sx - origin_x_, 0.0f, max_x);
                const float ly = std::clamp(sy - origin_y_, 0.0f, max_y);
                const Rgb p = src.row(uint32_t(ly))[uint32_t(lx)];
                sr += lin[p.r];
                sg += lin[p.g];
                sb += lin[p.b];
            };
            switch (motion_.tag) {
                case Tag::Linear:
                    for (uint32_t m = 0; m < n; ++m) {
                        const float b = (float(m) / nf + shift) * length_px_;
                        sample(px + motion_.dir_x() * b, py + motion_.dir_y() * b);
                    }
                    break;
                case Tag::Zoom:
                    for (uint32_t m = 0; m < n; ++m) {
                        const float b = (float(m) / nf + shift) * motion_.zoom_frac() + 1.0f;
                        sample(cx + dx * b, cy + dy * b);
                    }
                    break;
                default: {
                    const float a0 = shift * motion_.spin_angle();
                    const float c0 = std::cos(a0), s0 = std::sin(a0);
                    float f = dx * c0 - dy * s0;
                    float g = dy * c0 + dx * s0;
                    const float step = motion_.spin_angle() / nf;
                    const float cd = std::cos(step), sd = std::sin(step);
                    for (uint32_t m = 0; m < n; ++m) {
                        sample(cx + f, cy + g);
                        const float f2 = f * cd - g * sd;
                        const float g2 = g * cd + f * sd;
                        f = f2;
                        g = g2;
                    }
                    break;
                }
            }
            const float inv = 1.0f / nf;
            out[i] = Rgb{motion_blur_encode(sr, inv), motion_blur_encode(sg, inv), motion_blur_encode(sb, inv)};
        }
    }
}

const FilterSchema& MotionBlurFactory::schema() const {
    static const FilterSchema s = build_motion_blur_schema();
    return s;
}

Result<FilterBox, CoreError> MotionBlurFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const float a = float(std::clamp(param_number(s, params, "amount") / 100.0, 0.0, 1.0));
    MotionPath motion = MotionPath::none();
    if (a != 0.0f) {
        if (param_select(s, params, "mode") == "linear") {
            const float theta = float(param_number(s, params, "angle")) * 0.017453292f;
            motion = MotionPath::linear(std::cos(theta), -std::sin(theta), a * 0.1f);
        } else if (param_select(s, params, "kind") == "spin") {
            motion = MotionPath::spin(a * 0.5235988f);
        } else {
            motion = MotionPath::zoom(a * 0.4f);
        }
    }
    const float cx = float(std::clamp(param_number(s, params, "center_x") / 100.0, -0.5, 0.5));
    const float cy = float(std::clamp(param_number(s, params, "center_y") / 100.0, -0.5, 0.5));
    return make_filter<MotionBlurFilter>(motion, cx, cy);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(motion_blur, MotionBlurFactory)
