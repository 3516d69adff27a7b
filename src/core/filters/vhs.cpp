/*
 * Renders the VHS filter in one of two modes chosen by its settings. In tape mode each row is
 * shifted sideways by row noise, a tracking band and a bottom tear, then turned into fixed-point
 * YIQ prefix sums. Each pixel is then rebuilt from box means of luma, with ringing, and of
 * shifted, smeared chroma, plus keyed noise and lifted blacks. In tube mode the constructor fills
 * a per-code linear table and a per-column table of triad mask and horizontal distance; each row
 * box-blurs linear values, applies scanline, mask and corner factors, and converts back to sRGB.
 * margin_xy sizes the horizontal margin from the radii and displacements the rows use, and the
 * factory clamps every parameter into range.
 */
#include "core/filters/vhs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_vhs_schema() {
    using namespace schema;
    // Tape sliders are shown only in vhs mode and tube sliders only in crt mode.
    auto tape = [](ParamSchema&& p) { return std::move(p).with_hint().shown_if("mode", "vhs"); };
    auto tube = [](ParamSchema&& p) { return std::move(p).with_hint().shown_if("mode", "crt"); };
    return filter("vhs", 1, "vhs")
        .add(group("video", "vhsGroup",
                   {
                       select("mode", "vhsMode", {{"vhs", "vhsTape"}, {"crt", "vhsCrt"}}, "vhs").with_hint(),
                       tape(slider("wear", "vhsWear", 0, 100, 1, 50, SliderUnit::Percent)),
                       tape(slider("bleed", "vhsBleed", 0, 100, 1, 50, SliderUnit::Percent)),
                       tape(slider("tracking", "vhsTracking", 0, 100, 1, 30, SliderUnit::Percent)),
                       tape(slider("track_pos", "vhsTrackPos", 0, 100, 1, 70, SliderUnit::Percent)),
                       tape(slider("variant", "vhsVariant", 1, 100, 1, 1)),
                       tube(slider("lines", "vhsLines", 120, 720, 1, 288)),
                       tube(slider("scanlines", "vhsScanlines", 0, 100, 1, 60, SliderUnit::Percent)),
                       tube(slider("mask", "vhsMask", 0, 100, 1, 40, SliderUnit::Percent)),
                   }));
}

constexpr float TWO_PI = 6.2831855f;
// Scales a 32-bit hash into [0, 1).
constexpr float INV_2_32 = 2.3283064e-10f;

uint64_t luma_radius_for(float long_edge) noexcept {
    // At a long edge of 4000 px this is round(2.4) = 2; small images still get radius 1.
    return std::max<uint64_t>(1, sat_round<uint64_t>(0.0006f * long_edge));
}

uint64_t smear_radius_for(float bleed, float long_edge) noexcept {
    // With bleed 0.5 at 4000 px: 0.65 * 24 = 15.6, rounded to 16.
    return std::max<uint64_t>(1, sat_round<uint64_t>((bleed * 0.7f + 0.3f) * (0.006f * long_edge)));
}

// Mean of the window [lo, hi) from 64-bit prefix sums.
inline float window_mean(const std::vector<int64_t>& s, std::size_t lo, std::size_t hi) noexcept {
    // s holds W + 1 running sums starting at 0; every caller's window contains its centre sample,
    // so lo < hi and the divisor is never zero.
    return float(s[hi] - s[lo]) / float(hi - lo);
}

}  // namespace

MarginXY VhsFilter::margin_xy(float L) const {
    // Tube rows read only their own source row, so the vertical margin is 0; the horizontal margin
    // grows with L / lines, the scale of the row box blur.
    if (s_.crt) return MarginXY{sat_cast<uint32_t>(std::ceil(L * 0.25f / s_.lines)) + 1u, 0};
    // The terms mirror tape_row: the wide luma window (3 luma radii), the chroma shift, the chroma
    // smear radius, the row displacement terms (tear 0.012 L, noise 0.0015 L, tracking 0.03 L,
    // each scaled by its setting), plus 2 samples.
    uint32_t h = 3u * sat_cast<uint32_t>(float(luma_radius_for(L)));
    h += sat_cast<uint32_t>(std::ceil(0.004f * L * s_.bleed));
    h += sat_cast<uint32_t>(float(smear_radius_for(s_.bleed, L)));
    h += sat_cast<uint32_t>(std::ceil((s_.wear * 0.012f + (s_.tracking * 0.03f + 0.0015f * s_.wear)) * L));
    h += 2u;
    return MarginXY{h, 0};
}

Result<StageBox, CoreError> VhsFilter::prepare(const RgbImage& src, const RenderView& view) const {
    return make_stage<VhsStage>(*this, view, src.width());
}

VhsStage::VhsStage(const VhsFilter& filter, const RenderView& view, uint32_t width)
    : filter_(filter),
      luma_radius_(luma_radius_for(view.long_edge)),
      smear_radius_(smear_radius_for(filter.settings().bleed, view.long_edge)),
      chroma_shift_((0.004f * view.long_edge) * filter.settings().bleed),
      view_(view) {
    if (!filter.settings().crt) return;
    // What the tube's rows share: the codes' blur inputs, and per column of
    // this render the triad mask of each channel and the squared distance
    // to the frame's centre column. The same expressions as in the row.
    const auto& lin = srgb_to_linear_table();
    // Integer codes keep the per-row prefix sums exact.
    for (int v = 0; v < 256; ++v) tube_codes_[std::size_t(v)] = sat_round<int64_t>(lin[std::size_t(v)] * 65535.0f);
    const Tube t = tube();
    const float cx = view.full_width * 0.5f;
    tube_columns_.resize(std::size_t(width) * 4);
    for (uint32_t k = 0; k < width; ++k) {
        // xf is the frame x of the pixel centre, so the mask follows frame columns whatever region
        // is rendered.
        const float xf = (float(k) + view.origin_x) + 0.5f;
        const float xp = xf / t.pitch;
        float* col = tube_columns_.data() + std::size_t(k) * 4;
        for (int c = 0; c < 3; ++c) {
            // The channels' cosines are a third of a pitch apart; a channel keeps full strength
            // where its cosine is 1 and is scaled by 1 - mk where it is -1.
            const float g = std::cos(((float(c) / -3.0f) + xp) * TWO_PI);
            col[c] = 1.0f - (0.5f - g * 0.5f) * t.mk;
        }
        col[3] = (xf - cx) * (xf - cx);
    }
}

VhsStage::Tube VhsStage::tube() const noexcept {
    const auto& s = filter_.settings();
    const float pitch = view_.full_height / s.lines;
    // Scanlines and mask fade in through a smoothstep as the pitch grows from 2 to 4 px and are
    // off below 2 px: 1080 px high at 288 lines gives pitch 3.75, w = 0.875 and fadein about
    // 0.957.
    const float w = std::clamp((pitch + (-2.0f)) * 0.5f, 0.0f, 1.0f);
    const float fadein = (3.0f - (w + w)) * (w * w);
    return Tube{pitch, s.scanlines * fadein, fadein * s.mask};
}

void VhsStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    if (filter_.settings().crt)
        tube_row(y, src, dst);
    else
        tape_row(y, src, dst);
}

void VhsStage::tape_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const auto& s = filter_.settings();
    const std::size_t W = std::min(src.size(), dst.size());
    if (W == 0) return;
    const float L = view_.long_edge, ox = view_.origin_x, oy = view_.origin_y, fh = view_.full_height;

    // t is the frame y of the row centre, and row, its whole part, keys the hashes so a row gets
    // the same noise in any render region.
    const float t = (float(y) + oy) + 0.5f;
    const float ty = t / fh;
    const uint32_t row = sat_cast<uint32_t>(t);

    float m = 0.0f;
    if (s.tracking > 0.0f) {
        // Rows within 0.03 of the frame height from track_pos get a hashed offset r in [-1, 1),
        // weighted by (1 - v^2)^2, which is 1 at the band centre and 0 at its edges.
        const float v = std::fabs(ty - s.track_pos) / 0.03f;
        if (v < 1.0f) {
            const uint32_t h = hash_u32(hash_u32(s.variant) ^ (row * 0x9E3779B9u));
            const float r = float(h) * INV_2_32 * 2.0f + (-1.0f);
            const float a = 1.0f - v * v;
            m = (a * a) * r;
        }
    }
    const float n = value_noise_2d(t / (0.01f * L), 0.5f, s.variant);
    // The tear acts only in the bottom 1.5% of the frame and grows with u squared: ty = 0.9925
    // gives u = 0.5 and a quarter of the full 0.012 L * wear.
    const float u = std::clamp((ty + (-0.985f)) / 0.015f, 0.0f, 1.0f);
    const float tear = (((L * 0.012f) * s.wear) * u) * u;
    const float d = (n * (s.wear * (L * 0.0015f)) + m * (s.tracking * (L * 0.03f))) + tear;

    std::vector<int64_t> SY(W + 1), SI(W + 1), SQ(W + 1);
    const float last = float(W - 1);
    for (std::size_t k = 0; k < W; ++k) {
        // This reduces to k - d, so content moves right by d px; the position is clamped to the
        // row and interpolated linearly between e and f.
        const float sp = std::clamp(((((float(k) + ox) + 0.5f) - d) - ox) + (-0.5f), 0.0f, last);
        const std::size_t e = std::size_t(std::floor(sp));
        const std::size_t f = std::min(e + 1, W - 1);
        const float w = sp - float(e);
        const Rgb pe = src[e], pf = src[f];
        const float R = (float(pf.r) - float(pe.r)) * w + float(pe.r);
        const float G = (float(pf.g) - float(pe.g)) * w + float(pe.g);
        const float B = (float(pf.b) - float(pe.b)) * w + float(pe.b);
        // YIQ in 8-bit units times 256, rounded so the 64-bit sums stay exact; the 0.00390625
        // factors below divide the 256 back out.
        const int64_t Y = sat_round<int64_t>(((G * 0.587f + R * 0.299f) + B * 0.114f) * 256.0f);
        const int64_t I = sat_round<int64_t>(((R * 0.596f + G * -0.274f) + B * -0.322f) * 256.0f);
        const int64_t Q = sat_round<int64_t>(((R * 0.211f + G * -0.523f) + B * 0.312f) * 256.0f);
        SY[k + 1] = SY[k] + Y;
        SI[k + 1] = SI[k] + I;
        SQ[k + 1] = SQ[k] + Q;
    }

    const std::size_t A = std::size_t(luma_radius_);
    const std::size_t S = std::size_t(smear_radius_);
    const int64_t sh = sat_round<int64_t>(chroma_shift_);
    // Wear reduces chroma by up to 20%.
    const float fade = (-0.2f * s.wear) + 1.0f;
    const float ring = s.wear * 0.6f;
    const float amp = ((s.tracking * 50.0f) * std::fabs(m)) + 18.0f * s.wear;
    const float lift = 6.0f * s.wear;
    const float contrast = lift / -255.0f + 1.0f;
    const int64_t Wi = int64_t(W);
    for (std::size_t k = 0; k < W; ++k) {
        // Windows are clipped at the row ends, and the mean divides by the clipped count.
        const std::size_t lo_n = k >= A ? k - A : 0, hi_n = std::min(k + A + 1, W);
        const std::size_t lo_w = k >= 3 * A ? k - 3 * A : 0, hi_w = std::min(k + 3 * A + 1, W);
        const float yn = window_mean(SY, lo_n, hi_n);
        const float yw = window_mean(SY, lo_w, hi_w);
        // Ringing: the narrow mean is pushed away from the wide mean by ring, which is 0.6 at full
        // wear.
        const float yr = (yn - yw) * ring + yn;

        // Chroma is read sh pixels to the left, shifting colour right of the luma, and then
        // smeared over a box of radius S.
        const std::size_t c = std::size_t(std::clamp<int64_t>(int64_t(k) - sh, 0, Wi - 1));
        const std::size_t lo_c = c >= S ? c - S : 0, hi_c = std::min(c + S + 1, W);
        const float im = window_mean(SI, lo_c, hi_c);
        const float qm = window_mean(SQ, lo_c, hi_c);
        const float i = (im * fade) * 0.00390625f;
        const float q = (qm * fade) * 0.00390625f;

        const uint32_t px = sat_cast<uint32_t>((float(k) + ox) + 0.5f);
        // Noise is keyed by variant, frame row and frame column, so it matches across render
        // regions.
        const uint32_t h = hash_u32(hash_u32(s.variant ^ row) ^ (px * 0x85EBCA6Bu));
        const float z = float(h) * INV_2_32 + (-0.5f);
        // Noise in [-0.5, 0.5) times amp is stronger inside the tracking band; the luma is then
        // mapped so 0 rises to lift while 255 stays 255, e.g. black becomes 6 at full wear.
        const float yo = ((yr * 0.00390625f + z * amp) * contrast) + lift;

        const float R = ((0.956f * i) + yo) + 0.621f * q;
        const float G = (yo - 0.272f * i) - 0.647f * q;
        const float B = (yo - 1.106f * i) + 1.703f * q;
        dst[k] = Rgb{scale255_to_code(R), scale255_to_code(G), scale255_to_code(B)};
    }
}

void VhsStage::tube_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const std::size_t W = std::min(src.size(), dst.size());
    if (W == 0) return;
    const float oy = view_.origin_y, fw = view_.full_width, fh = view_.full_height;
    const auto& lin = srgb_to_linear_table();

    const Tube tb = tube();
    const float pitch = tb.pitch, sl = tb.sl, mk = tb.mk;
    const float t = (float(y) + oy) + 0.5f;
    // scan is 1 halfway between lines and 1 - sl where t is a whole multiple of the pitch.
    const float scan = 1.0f - ((std::cos((TWO_PI * t) / pitch) + 1.0f) * (sl * 0.5f));
    // Divides out the mean darkening: scan averages 1 - sl/2 and the mask 1 - mk/2.
    const float comp = 1.0f / ((1.0f - mk * 0.5f) * (1.0f - sl * 0.5f));

    // The box radius is a quarter of the pitch; at 0 the row is not blurred and each byte is read
    // through the linear table.
    const std::size_t B = std::size_t(sat_round<uint64_t>(0.25f * pitch));
    std::unique_ptr<int64_t[]> P[3];
    if (B > 0) {
        for (auto& p : P) {
            p.reset(new int64_t[W + 1]);
            p[0] = 0;
        }
        for (std::size_t k = 0; k < W; ++k) {
            const Rgb px = src[k];
            P[0][k + 1] = P[0][k] + tube_codes_[px.r];
            P[1][k + 1] = P[1][k] + tube_codes_[px.g];
            P[2][k + 1] = P[2][k] + tube_codes_[px.b];
        }
    }
    const float cx = fw * 0.5f, cy = fh * 0.5f;
    const float r2 = cy * cy + cx * cx;
    const float dy2 = (t - cy) * (t - cy);
    for (std::size_t k = 0; k < W; ++k) {
        const float* col = tube_columns_.data() + k * 4;
        // Darkening grows with the squared distance from the frame centre over the squared
        // half-diagonal, giving 1 at the centre and 0.75 at the corners.
        const float vig = ((col[3] + dy2) / r2) * (-0.25f) + 1.0f;
        const Rgb p = src[k];
        const uint8_t bytes[3] = {p.r, p.g, p.b};
        uint8_t out[3];
        for (int c = 0; c < 3; ++c) {
            float v;
            if (B > 0) {
                const std::size_t lo = k >= B ? k - B : 0, hi = std::min(k + B + 1, W);
                v = (float(P[c][hi] - P[c][lo]) / float(hi - lo)) / 65535.0f;
            } else {
                v = lin[bytes[c]];
            }
            const float val = ((col[c] * (v * scan)) * comp) * vig;
            out[c] = linear_to_srgb8(val);
        }
        dst[k] = Rgb{out[0], out[1], out[2]};
    }
}

const FilterSchema& VhsFactory::schema() const {
    static const FilterSchema s = build_vhs_schema();
    return s;
}

Result<FilterBox, CoreError> VhsFactory::create(const ParamMap& params) const {
    const FilterSchema& sc = schema();
    // Percent values become fractions clamped to [0, 1].
    auto fraction = [&](const char* id) { return float(std::min(std::max(param_number(sc, params, id) / 100.0, 0.0), 1.0)); };
    VhsFilter::Settings s;
    s.crt = param_select(sc, params, "mode") == "crt";
    s.wear = fraction("wear");
    s.bleed = fraction("bleed");
    s.tracking = fraction("tracking");
    s.track_pos = fraction("track_pos");
    // variant is rounded into 1..1000 and lines clamped to 16..4000.
    s.variant = uint32_t(std::clamp(std::round(param_number(sc, params, "variant")), 1.0, 1000.0));
    s.lines = float(std::clamp(param_number(sc, params, "lines"), 16.0, 4000.0));
    s.scanlines = fraction("scanlines");
    s.mask = fraction("mask");
    return make_filter<VhsFilter>(s);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(vhs, VhsFactory)
