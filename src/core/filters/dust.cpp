/*
 * Draws specks, scratches and hairs over the frame, each derived from the variant by hashing, so
 * the same settings and frame size give the same marks. dust_items turns the settings and the
 * whole-frame size into items, each with a bounding box in whole-frame pixels. The stage copies
 * each row, then blends every item whose box holds the row centre towards the dust colour by its
 * coverage, in linear light. Items are drawn in order, so scratches lie over specks and hairs over
 * both.
 */
#include "core/filters/dust.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_dust_schema() {
    using namespace schema;
    return filter("dust", 1, "dst")
        .add(group("dust", "dstGroup",
                   {
                       select("polarity", "dstPolarity", {{"white", "dstWhite"}, {"dark", "dstDark"}}, "white")
                           .with_hint(),
                       slider("dust", "dstDust", 0, 100, 1, 40, SliderUnit::Percent).with_hint(),
                       slider("scratches", "dstScratches", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                       slider("hairs", "dstHairs", 0, 100, 1, 20, SliderUnit::Percent).with_hint(),
                       slider("size", "dstSize", 50, 300, 1, 100, SliderUnit::Percent).with_hint(),
                       slider("variant", "dstVariant", 1, 100, 1, 1).with_hint(),
                   }));
}

constexpr float PI = 3.1415927f;
constexpr float TWO_PI = 6.2831855f;

// Hashes the seed with slot n and scales the 32-bit result by 2^-32 into 0..1.
inline float dust_rand(uint32_t s, uint32_t n) noexcept {
    return float(hash_u32(s ^ (n * 0x9E3779B9u))) * 2.3283064e-10f;
}

// Computes 3x² - 2x³ on 0..1: it keeps 0, 0.5 and 1 fixed and has flat ends.
inline float smoothstep(float x) noexcept { return (3.0f - 2.0f * x) * (x * x); }

// The 25 points of a hair's cubic curve.
std::array<std::array<float, 2>, 25> sample_hair_curve(const std::array<std::array<float, 2>, 4>& p) {
    std::array<std::array<float, 2>, 25> out{};
    for (int j = 0; j <= 24; ++j) {
        // These are cubic Bézier weights at t = j / 24, so point 0 is p[0] and point 24 is p[3].
        const float t = float(j) / 24.0f;
        const float u = 1.0f - t;
        const float b0 = u * u * u, b1 = 3.0f * (u * u) * t, b2 = 3.0f * u * (t * t), b3 = t * t * t;
        for (int c = 0; c < 2; ++c) out[j][c] = ((b0 * p[0][c] + b1 * p[1][c]) + b2 * p[2][c]) + b3 * p[3][c];
    }
    return out;
}

float speck_coverage(const DustItem& it, float px, float py) noexcept {
    const float dx = px - it.centre_x, dy = py - it.centre_y;
    // The point is rotated into the speck's frame and its along-axis part is divided by aspect,
    // which stretches the outline by aspect. Four sine lobes at harmonics 2, 3, 5 and 7 then vary
    // the radius with the angle.
    const float xr = (dx * it.cos_angle + dy * it.sin_angle) / it.aspect;
    const float yr = dy * it.cos_angle - dx * it.sin_angle;
    const float th = std::atan2(yr, xr);
    static constexpr float harmonics[4] = {2.0f, 3.0f, 5.0f, 7.0f};
    float shape = 1.0f;
    for (int h = 0; h < 4; ++h) shape += it.lobes[h][0] * std::sin(harmonics[h] * th + it.lobes[h][1]);
    const float edge = shape * it.radius;
    // Coverage is 0.5 on the outline and moves linearly to 1 half a feather inside and to 0 half a
    // feather outside. Covered pixels are scaled by 0.8 + 0.2 × noise for texture.
    float f = std::clamp(0.5f - (std::sqrt(xr * xr + yr * yr) - edge) / it.feather, 0.0f, 1.0f);
    if (f > 0.0f) {
        f *= 0.8f + 0.2f * value_noise_2d(xr * 1.5f / it.radius + 7.0f, yr * 1.5f / it.radius + 7.0f, it.noise_seed);
    }
    return f;
}

float scratch_coverage(const DustItem& it, float px, float py) noexcept {
    // L runs along the scratch and A across it. Outside start..end, or for NaN, the coverage is 0.
    const float L = it.along_x ? px : py;
    const float A = it.along_x ? py : px;
    if (!(L >= it.start && L <= it.end)) return 0.0f;
    // q is the centre line at L: a slight slope plus a sine wobble. g is a one-pixel soft band of
    // half width half_width around it.
    const float q = it.cross + (L - it.start) * it.slope + it.wobble_amp * std::sin(it.wobble_freq * L + it.wobble_phase);
    const float g = std::clamp(it.half_width - std::fabs(A - q) + 0.5f, 0.0f, 1.0f);
    if (!(g > 0.0f)) return 0.0f;
    // Each end tapers over 3% of the length. Noise along L breaks the line: noise below -0.15
    // leaves a gap, and noise at 0.25 or above leaves the scratch whole.
    const float X = (it.end - it.start) * 0.03f;
    float taper = 1.0f;
    if (X > 0.0f)
        taper = smoothstep(std::clamp((it.end - L) / X, 0.0f, 1.0f)) * smoothstep(std::clamp((L - it.start) / X, 0.0f, 1.0f));
    const float n = value_noise_2d(L * it.break_freq, 0.5f, it.noise_seed);
    const float b = std::clamp((n + 0.15f) / 0.4f, 0.0f, 1.0f);
    return g * taper * smoothstep(b);
}

float hair_coverage(const DustItem& it, float px, float py) noexcept {
    // d is the distance to the nearest segment, found by projecting the point onto each segment
    // and clamping to its ends. A zero-length segment measures to its start.
    float d = 3.4028235e38f;
    for (const DustSegment& s : it.strokes) {
        const float vx = s.x1 - s.x0, vy = s.y1 - s.y0;
        const float wx = px - s.x0, wy = py - s.y0;
        const float vv = vx * vx + vy * vy;
        const float t = vv > 0.0f ? std::clamp((wx * vx + wy * vy) / vv, 0.0f, 1.0f) : 0.0f;
        const float ex = wx - t * vx, ey = wy - t * vy;
        d = std::min(d, std::sqrt(ex * ex + ey * ey));
    }
    return std::clamp(it.half_width - d + 0.5f, 0.0f, 1.0f);
}

}  // namespace

std::vector<DustItem> dust_items(const DustFilter::Settings& s, const RenderView& view) {
    const float W = view.full_width, H = view.full_height, LE = view.long_edge;
    std::vector<DustItem> items;
    items.reserve(std::size_t(s.speck_count) + s.scratch_count + s.hair_count);

    // Each kind has its own seed from the variant, and item i reads slots 16 i + k. Changing a
    // count therefore never moves the other items of that kind.
    const uint32_t speck_seed = hash_u32(s.variant ^ 0x85EBCA6Bu);
    for (uint32_t i = 0; i < s.speck_count; ++i) {
        auto U = [&](uint32_t k) { return dust_rand(speck_seed, 16 * i + k); };
        DustItem it;
        it.kind = DustItem::Kind::Speck;
        const float u2 = U(2);
        // The radius is 7.5^(u³) times size × 0.0004 × long edge, so most specks sit near the
        // smallest size and the largest are 7.5 times it. At size 1 and long edge 4000 that is 1.6
        // to 12 pixels.
        it.radius = std::pow(7.5000005f, u2 * u2 * u2) * (s.size * 0.0004f) * LE;
        it.aspect = U(3) * 0.8f + 1.0f;
        const float angle = U(4) * PI;
        it.cos_angle = std::cos(angle);
        it.sin_angle = std::sin(angle);
        it.feather = std::max(it.radius * 0.2f, 1.0f);
        it.noise_seed = hash_u32(i ^ (s.variant ^ 0x2C1B3C6Du));
        it.centre_x = U(0) * W;
        it.centre_y = U(1) * H;
        it.lobes = {{{U(5) * 0.14f, U(6) * TWO_PI},
                     {U(7) * 0.12f, U(8) * TWO_PI},
                     {U(10) * 0.07f, U(11) * TWO_PI},
                     {U(12) * 0.05f, U(13) * TWO_PI}}};
        // The lobe amplitudes sum to at most 0.38, so 1.45 × aspect × radius exceeds the stretched
        // outline; the feather and one pixel are added on top.
        const float e = it.aspect * it.radius * 1.45f + it.feather + 1.0f;
        it.x0 = it.centre_x - e, it.y0 = it.centre_y - e, it.x1 = it.centre_x + e, it.y1 = it.centre_y + e;
        it.opacity = U(9) * 0.35f + 0.65f;
        items.push_back(std::move(it));
    }

    const uint32_t scratch_seed = hash_u32(s.variant ^ 0x0BD794D6u);
    // Scratches run along the longer side T at a random position across the shorter side S. They
    // are 30% to 100% of T long and start from -10% to 110% of T, so they can run off the frame.
    const bool along_x = W >= H;
    const float T = along_x ? W : H, S = along_x ? H : W;
    for (uint32_t i = 0; i < s.scratch_count; ++i) {
        auto U = [&](uint32_t k) { return dust_rand(scratch_seed, 16 * i + k); };
        DustItem it;
        it.kind = DustItem::Kind::Scratch;
        it.along_x = along_x;
        const float length = (U(0) * 0.7f + 0.3f) * T;
        it.start = (U(1) * 1.2f - 0.1f) * T;
        it.end = it.start + length;
        it.slope = (U(3) - 0.5f) * 0.02f;
        it.cross = U(2) * S;
        it.wobble_amp = U(4) * 0.003f * LE;
        it.half_width = (U(5) * 0.00022f + 0.00008f) * s.size * LE;
        it.wobble_freq = TWO_PI / ((U(6) * 0.5f + 0.2f) * LE);
        it.wobble_phase = U(7) * TWO_PI;
        it.break_freq = 20.0f / LE;
        it.noise_seed = hash_u32(i ^ (s.variant ^ 0x51ED270Bu));
        it.opacity = U(8) * 0.5f + 0.4f;
        // m bounds the drift from cross: the slope over the whole length, the wobble, the half
        // width and one pixel.
        const float m = std::fabs(it.slope) * length + it.wobble_amp + it.half_width + 1.0f;
        if (along_x)
            it.x0 = it.start, it.y0 = it.cross - m, it.x1 = it.end, it.y1 = it.cross + m;
        else
            it.x0 = it.cross - m, it.y0 = it.start, it.x1 = it.cross + m, it.y1 = it.end;
        items.push_back(std::move(it));
    }

    const uint32_t hair_seed = hash_u32(s.variant ^ 0x91C35F41u);
    for (uint32_t i = 0; i < s.hair_count; ++i) {
        auto U = [&](uint32_t k) { return dust_rand(hair_seed, 16 * i + k); };
        DustItem it;
        it.kind = DustItem::Kind::Hair;
        // A hair is a cubic curve 2% to 8% of the long edge long, with endpoints on a random line
        // through its centre. Its inner control points lie within ±0.6 l of the centre on each
        // axis. It is drawn as 24 segments and boxed by its 25 sample points.
        const float l = (U(0) * 0.06f + 0.02f) * LE;
        const float cx = U(1) * W, cy = U(2) * H;
        const float a = U(3) * TWO_PI;
        const float hx = 0.5f * l * std::cos(a), hy = 0.5f * l * std::sin(a);
        const std::array<std::array<float, 2>, 4> ctrl{{
            {cx - hx, cy - hy},
            {cx + (U(4) - 0.5f) * 1.2f * l, cy + (U(5) - 0.5f) * 1.2f * l},
            {cx + (U(6) - 0.5f) * 1.2f * l, cy + (U(7) - 0.5f) * 1.2f * l},
            {cx + hx, cy + hy},
        }};
        const auto pts = sample_hair_curve(ctrl);
        it.strokes.reserve(24);
        float bx0 = pts[0][0], by0 = pts[0][1], bx1 = bx0, by1 = by0;
        for (int j = 0; j < 24; ++j) it.strokes.push_back({pts[j][0], pts[j][1], pts[j + 1][0], pts[j + 1][1]});
        for (const auto& p : pts) {
            bx0 = std::min(bx0, p[0]), by0 = std::min(by0, p[1]);
            bx1 = std::max(bx1, p[0]), by1 = std::max(by1, p[1]);
        }
        it.half_width = (U(8) * 0.00012f + 0.00012f) * s.size * LE;
        it.opacity = U(9) * 0.3f + 0.7f;
        const float g = it.half_width + 1.0f;
        it.x0 = bx0 - g, it.y0 = by0 - g, it.x1 = bx1 + g, it.y1 = by1 + g;
        items.push_back(std::move(it));
    }
    return items;
}

Result<StageBox, CoreError> DustFilter::prepare(const RgbImage&, const RenderView& view) const {
    // With no items of any kind the stage leaves the image unchanged.
    if (s_.speck_count == 0 && s_.scratch_count == 0 && s_.hair_count == 0) return make_stage<DustIdentityStage>();
    return make_stage<DustStage>(dust_items(s_, view), s_.dust_color, view);
}

void DustStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    copy_row(src, dst);
    const std::size_t n = std::min(src.size(), dst.size());
    const float width = float(n);
    const auto& lin = srgb_to_linear_table();
    // py and px are pixel centres in whole-frame coordinates, the space of the item boxes. c0 and
    // c1 turn a box into a column range clamped to the row.
    const float py = float(y) + origin_y_ + 0.5f;
    for (const DustItem& it : items_) {
        if (!(it.y0 <= py && py <= it.y1)) continue;
        const float c0 = std::max(std::floor(it.x0 - origin_x_), 0.0f);
        const float c1 = std::min(std::max(std::ceil(it.x1 - origin_x_), 0.0f), width);
        const std::size_t cb = sat_cast<std::size_t>(c0), ce = sat_cast<std::size_t>(c1);
        for (std::size_t c = cb; c < ce; ++c) {
            const float px = float(c) + origin_x_ + 0.5f;
            float f = 0.0f;
            switch (it.kind) {
                case DustItem::Kind::Speck: f = speck_coverage(it, px, py); break;
                case DustItem::Kind::Scratch: f = scratch_coverage(it, px, py); break;
                case DustItem::Kind::Hair: f = hair_coverage(it, px, py); break;
            }
            f *= it.opacity;
            if (!(f > 0.0f)) continue;
            Rgb& d = dst[c];
            // The pixel's linear value moves toward the dust colour by f and is then encoded back
            // to 8 bits.
            auto blend = [&](uint8_t b, float col) {
                const float v = lin[b];
                return linear_to_srgb8(v + (col - v) * f);
            };
            d = Rgb{blend(d.r, dust_color_[0]), blend(d.g, dust_color_[1]), blend(d.b, dust_color_[2])};
        }
    }
}

const FilterSchema& DustFactory::schema() const {
    static const FilterSchema s = build_dust_schema();
    return s;
}

Result<FilterBox, CoreError> DustFactory::create(const ParamMap& params) const {
    const FilterSchema& sc = schema();
    DustFilter::Settings s;
    const Rgb colour = param_select(sc, params, "polarity") == "dark" ? Rgb{14, 12, 10} : Rgb{248, 246, 240};
    s.dust_color = srgb8_to_linear(colour);
    // Each slider percentage scales a maximum of 600 specks, 10 scratches or 6 hairs. The defaults
    // of 40, 30 and 20 give 240, 3 and 1.
    auto count = [&](const char* id, float most) {
        const float v = float(std::min(std::max(param_number(sc, params, id) / 100.0, 0.0), 1.0));
        return sat_round<uint32_t>(v * most);
    };
    s.speck_count = count("dust", 600.0f);
    s.scratch_count = count("scratches", 10.0f);
    s.hair_count = count("hairs", 6.0f);
    // size is the percentage as a factor held in 0.1..5; variant is rounded and held in 1..1000.
    s.size = float(std::min(5.0, std::max(0.1, std::max(param_number(sc, params, "size") / 100.0, 0.0))));
    s.variant = uint32_t(std::clamp(std::round(param_number(sc, params, "variant")), 1.0, 1000.0));
    return make_filter<DustFilter>(s);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(dust, DustFactory)
