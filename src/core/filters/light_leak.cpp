/*
 * Builds the light-leak filter. The factory turns the side, variant, depth, streaks, hue and
 * strength parameters into one or two seeded edge layouts, a linear colour and a power. prepare
 * turns each layout into a profile for one render, and LightLeakStage then shades row by row.
 * Positions are pixel centres in full-frame coordinates divided by the view's long edge, so a
 * zoomed region shows the same leak as the same area of the whole frame. Each pixel adds up the
 * layouts' contributions, and that sum sets how far each channel is pushed towards white.
 */
#include "core/filters/light_leak.h"

#include <algorithm>
#include <cmath>

#include "core/alloc.h"
#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_light_leak_schema() {
    using namespace schema;
    // The dice entries bound random picks more narrowly than the sliders do, for example depth 12
    // to 45 against the slider's 5 to 60.
    return filter("light_leak", 1, "lek")
        .add(group("shape", "lekShapeGroup",
                   {
                       select("side", "lekSide",
                              {{"left", "lekLeft"},
                               {"right", "lekRight"},
                               {"top", "lekTop"},
                               {"bottom", "lekBottom"},
                               {"both", "lekBoth"}},
                              "left")
                           .with_hint(),
                       slider("variant", "lekVariant", 1, 100, 1, 1).with_hint(),
                       slider("depth", "lekDepth", 5, 60, 1, 25, SliderUnit::Percent).with_hint(),
                       slider("streaks", "lekStreaks", 0, 100, 1, 40, SliderUnit::Percent).with_hint(),
                   }))
        .add(group("light", "lekLightGroup",
                   {
                       hue("hue", "lekHue", 20,
                           {{"chipRed", 5}, {"chipOrange", 30}, {"chipYellow", 50}, {"chipMagenta", 330}}),
                       slider("strength", "lekStrength", 0, 100, 1, 60, SliderUnit::Percent).with_hint(),
                   }))
        .add(dice("side"))
        .add(dice("variant").range(1, 100))
        .add(dice("depth").range(12, 45))
        .add(dice("streaks").range(0, 85))
        .add(dice("hue").range(330, 55))
        .add(dice("strength").range(35, 90));
}

// The count hash: the integer hash with one more multiply step.
constexpr uint32_t count_hash(uint32_t h) noexcept {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x9c2d0d6fu;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// Maps a hash to [0, 1]; the largest inputs round to exactly 1.0f, so callers must tolerate the
// upper end.
inline float fraction(uint32_t h) noexcept { return float(h) * 2.3283064e-10f; }  // 2^-32

// The sRGB decoding curve on a 0..1 value: linear below 0.04045, a 2.4 power above it.
float srgb_unit_to_linear(float c) noexcept {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

std::array<float, 3> hue_colour(double hue_degrees) noexcept {
    // The hue is wrapped into [0, 360) so negative or large values pick the same sector as their
    // equivalent.
    double wrapped = std::fmod(hue_degrees, 360.0);
    if (wrapped < 0.0) wrapped += 360.0;
    const float h = float(wrapped) / 60.0f;
    const float x = 1.0f - std::fabs(std::fmod(h, 2.0f) - 1.0f);
    std::array<float, 3> c{};
    // A hue just below 360 can round to h = 6; clamping the sector to 5 keeps it on the red side,
    // where x is then 0, as for hue 0.
    switch (std::min(sat_cast<uint32_t>(std::floor(h)), 5u)) {
        case 0: c = {1, x, 0}; break;
        case 1: c = {x, 1, 0}; break;
        case 2: c = {0, 1, x}; break;
        case 3: c = {0, x, 1}; break;
        case 4: c = {x, 0, 1}; break;
        default: c = {1, 0, x}; break;
    }
    // Every linear channel is at least 0.04, so even the absent channels get a little light. Hue
    // 20 gives h = 0.333, sector 0, and {1, 0.333, 0}, which linearises to about {1, 0.091, 0.04}.
    for (float& v : c) v = std::max(srgb_unit_to_linear(v), 0.04f);
    return c;
}

// value_noise_2d(x, y, seed) along a line on which one coordinate stays
// fixed, repeated inline: the seed hash, the fixed coordinate's lattice
// index and weight are taken once, and the four corner values again only
// when the varying coordinate enters another cell. Every value is the one
// value_noise_2d gives.
class NoiseLine {
public:
    // fixed_is_x: the fixed value is the first coordinate.
    NoiseLine(uint32_t seed, bool fixed_is_x, float fixed) noexcept
        : hs_(hash_u32(seed)), fixed_is_x_(fixed_is_x) {
        const float f = std::floor(fixed);
        // A negative cell index keeps its two's-complement bit pattern, so neighbouring cells
        // still differ by one modulo 2^32.
        fixed_cell_ = static_cast<uint32_t>(sat_cast<int32_t>(f));
        const float t = fixed - f;
        // Smoothstep weight: t = 0.25 gives 0.156.
        fixed_w_ = t * t * (3.0f - 2.0f * t);
    }

    float at(float v) noexcept {
        const float f = std::floor(v);
        const auto cell = static_cast<uint32_t>(sat_cast<int32_t>(f));
        const float t = v - f;
        const float w = t * t * (3.0f - 2.0f * t);
        // The corners are hashed on the first call and then only when the varying coordinate
        // crosses into another lattice cell. Calls may come in any order.
        if (!cached_ || cell != cell_) corners(cell);
        // The fixed coordinate's weight goes on its own axis: x when fixed_is_x, y otherwise.
        const float sx = fixed_is_x_ ? fixed_w_ : w, sy = fixed_is_x_ ? w : fixed_w_;
        // Bilinear blend: interpolate along x on rows iy and iy + 1, then between those rows along
        // y.
        const float a0 = c00_ + (c10_ - c00_) * sx;
        const float a1 = c01_ + (c11_ - c01_) * sx;
        return a0 + (a1 - a0) * sy;
    }

private:
    void corners(uint32_t cell) noexcept {
        const uint32_t ix = fixed_is_x_ ? fixed_cell_ : cell, iy = fixed_is_x_ ? cell : fixed_cell_;
        // Each row index is hashed with the seed first, and the column index is then folded into
        // that row hash.
        const uint32_t r0 = hash_u32(hs_ ^ iy);
        const uint32_t r1 = hash_u32(hs_ ^ (iy + 1u));
        c00_ = noise_corner_value(hash_u32(r0 ^ ix));
        c10_ = noise_corner_value(hash_u32(r0 ^ (ix + 1u)));
        c01_ = noise_corner_value(hash_u32(r1 ^ ix));
        c11_ = noise_corner_value(hash_u32(r1 ^ (ix + 1u)));
        cell_ = cell;
        cached_ = true;
    }

    uint32_t hs_;
    bool fixed_is_x_;
    uint32_t fixed_cell_ = 0;
    float fixed_w_ = 0.0f;
    // False until corners has run once, so the first at call always fills the corner values.
    bool cached_ = false;
    uint32_t cell_ = 0;
    float c00_ = 0.0f, c10_ = 0.0f, c01_ = 0.0f, c11_ = 0.0f;
};

}  // namespace

std::vector<LeakTongue> light_leak_tongues(uint32_t seed) {
    // m is 0 or 1, or 2 when the fraction is exactly 1.0, so n is always 2 or 3 tongues.
    const uint32_t m = sat_cast<uint32_t>(2.0f * fraction(count_hash(seed)));
    const uint32_t n = 2 + m % 2;
    const uint32_t w = hash_u32(seed);
    // Tongue i draws keys 3i+1 to 3i+3, and the golden-ratio multiply spreads these small keys
    // across the hash input.
    auto draw = [w](uint32_t k) { return fraction(hash_u32(w ^ (k * 0x9E3779B9u))); };
    std::vector<LeakTongue> out;
    for (uint32_t i = 0; i < n; ++i) {
        LeakTongue t;
        // The offset lies in [0.1, 0.9] of the edge, so no tongue centre sits on a corner. The
        // spread lies in [0.06, 0.24]. The first tongue always has intensity 1 and the others lie
        // in [0.4, 1].
        t.offset = draw(3 * i + 1) * 0.8f + 0.1f;
        t.spread = draw(3 * i + 2) * 0.18f + 0.06f;
        const float d = draw(3 * i + 3);
        t.intensity = i == 0 ? 1.0f : d * 0.6f + 0.4f;
        out.push_back(t);
    }
    return out;
}

float light_leak_profile_at(const std::vector<LeakTongue>& tongues, float a) noexcept {
    float keep = 1.0f;
    for (const LeakTongue& t : tongues) {
        const float z = (a - t.offset) / t.spread;
        // A screen combination. Two bumps of 0.5 each give 1 - 0.5 * 0.5 = 0.75, and any bump of 1
        // forces the result to 1.
        keep *= 1.0f - t.intensity * std::exp(-0.5f * (z * z));
    }
    return 1.0f - keep;
}

Result<StageBox, CoreError> LightLeakFilter::prepare(const RgbImage& src, const RenderView& view) const {
    // A zero or NaN power leaves the image untouched, so no profiles are built.
    if (!(power_ > 0.0f)) return make_stage<LightLeakIdentityStage>();
    const float inv_long = 1.0f / std::max(view.long_edge, 1.0f);
    const float norm_w = view.full_width * inv_long;
    const float norm_h = view.full_height * inv_long;
    std::vector<LeakProfile> profiles;
    for (const LeakLayout& l : layouts_) {
        LeakProfile p;
        p.tongues = l.tongues;
        p.seed = l.seed;
        p.entry_edge = l.entry_edge;
        // Side edges vary along y, so their profile is evaluated once per row in stage_row. Top
        // and bottom edges vary along x, so their profile is tabulated here once per column of
        // src.
        if (l.entry_edge == LeakEdge::Left || l.entry_edge == LeakEdge::Right) {
            p.along_len = norm_h;
            p.across_len = norm_w;
            p.per_row = true;
        } else {
            p.along_len = norm_w;
            p.across_len = norm_h;
            p.per_row = false;
            // An allocation failure returns the error from prepare instead of a stage.
            p.column_profile = KARVELO_TRY(try_make_vector<float>(src.width()));
            for (uint32_t x = 0; x < src.width(); ++x)
                p.column_profile[x] =
                    light_leak_profile_at(p.tongues, ((float(x) + view.origin_x) + 0.5f) * inv_long / p.along_len);
        }
        // The floor keeps the divisions by along_len and across_len in stage_row away from zero.
        p.along_len = std::max(p.along_len, 1e-6f);
        p.across_len = std::max(p.across_len, 1e-6f);
        profiles.push_back(std::move(p));
    }
    return make_stage<LightLeakStage>(std::move(profiles), *this, view);
}

// The stage holds filter by reference and reads its depth, streaks, colour and power on every row,
// so the filter must outlive the stage.
LightLeakStage::LightLeakStage(std::vector<LeakProfile> profiles, const LightLeakFilter& filter,
                               const RenderView& view)
    : profiles_(std::move(profiles)), filter_(filter) {
    inv_long_ = 1.0f / std::max(view.long_edge, 1.0f);
    origin_x_ = view.origin_x;
    origin_y_ = view.origin_y;
    norm_width_ = view.full_width * inv_long_;
    norm_height_ = view.full_height * inv_long_;
}

void LightLeakStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const float Y = ((float(y) + origin_y_) + 0.5f) * inv_long_;
    std::array<float, 2> row_value{};
    // Only two per-row slots exist. The factory builds at most two layouts, two only for "both".
    for (std::size_t k = 0; k < profiles_.size() && k < row_value.size(); ++k)
        if (profiles_[k].per_row) row_value[k] = light_leak_profile_at(profiles_[k].tongues, Y / profiles_[k].along_len);
    const float streaks = filter_.streaks();
    const float depth = filter_.depth();
    const float ray = streaks * 0.9f;
    // Contributions whose g * P, times this scale, falls below 0.0001 are skipped before any noise
    // is evaluated.
    const float threshold_factor = (ray + 1.0f) * 1.35f;
    const auto& colour = filter_.colour();
    const float power = filter_.power();
    const auto& lin = srgb_to_linear_table();
    // Along the row the ray noise keeps its first coordinate t * 30 for the
    // side edges (t = Y) and its second u * 2.5 for the top and bottom
    // (u = Y or norm_height - Y); the blotch noise keeps Y * 7.
    std::vector<NoiseLine> rays, blotches;
    for (std::size_t k = 0; k < profiles_.size(); ++k) {
        const LeakProfile& pr = profiles_[k];
        const uint32_t s7 = 7u * pr.seed;
        const bool sides = pr.entry_edge == LeakEdge::Left || pr.entry_edge == LeakEdge::Right;
        // For the bottom edge the depth coordinate is measured up from the bottom edge.
        const float u_row = pr.entry_edge == LeakEdge::Bottom ? norm_height_ - Y : Y;
        rays.emplace_back(s7 + 1u, sides, sides ? Y * 30.0f : u_row * 2.5f);
        blotches.emplace_back(s7 + 2u, false, Y * 7.0f);
    }
    for (std::size_t x = 0; x < n; ++x) {
        const float X = ((float(x) + origin_x_) + 0.5f) * inv_long_;
        float sum = 0.0f;
        for (std::size_t k = 0; k < profiles_.size(); ++k) {
            const LeakProfile& pr = profiles_[k];
            const float P = pr.per_row ? row_value[k] : pr.column_profile[x];
            float t = 0.0f, u = 0.0f;
            switch (pr.entry_edge) {
                // t runs along the entry edge and u measures the distance into the frame from it.
                case LeakEdge::Left: t = Y, u = X; break;
                case LeakEdge::Right: t = Y, u = norm_width_ - X; break;
                case LeakEdge::Top: t = X, u = Y; break;
                case LeakEdge::Bottom: t = X, u = norm_height_ - Y; break;
            }
            // Brighter parts of a tongue reach deeper: the reach scales from 0.35 at P = 0 to 1 at
            // P = 1. With depth 0.25, across_len 1 and P = 1, u = 0.25 gives v = 1, so g =
            // exp(-1), about 0.37.
            const float v = std::max(u, 0.0f) / ((depth * pr.across_len) * (P * 0.65f + 0.35f));
            const float g = std::exp(-(std::sqrt(v) * v));
            if (threshold_factor * (g * P) < 0.0001f) continue;
            const bool sides = pr.entry_edge == LeakEdge::Left || pr.entry_edge == LeakEdge::Right;
            const float nr = rays[k].at(sides ? u * 2.5f : t * 30.0f);
            const float nb = blotches[k].at(X * 7.0f);
            sum += std::max(nb * 0.35f + 1.0f, 0.0f) * ((g * P) * std::max(nr * ray + 1.0f, 0.0f));
        }
        // A zero or NaN sum copies the pixel, skipping the per-channel exp calls.
        if (!(sum > 0.0f)) {
            dst[x] = src[x];
            continue;
        }
        const Rgb p = src[x];
        const uint8_t b[3] = {p.r, p.g, p.b};
        uint8_t o[3];
        for (int c = 0; c < 3; ++c) {
            const float e = std::exp(colour[c] * (power * (-sum)));
            // This is 1 - e * (1 - L). For example sum 1, power 3.6 and colour channel 1 give e =
            // 0.027, so L = 0.2 becomes 0.978. A colour channel of 0.04 gives e = 0.866, so the
            // same L becomes 0.307.
            o[c] = linear_to_srgb8(1.0f - ((e - 1.0f) + 1.0f) * (1.0f - lin[b[c]]));
        }
        dst[x] = Rgb{o[0], o[1], o[2]};
    }
}

const FilterSchema& LightLeakFactory::schema() const {
    // Built on the first call and shared by every later call.
    static const FilterSchema s = build_light_leak_schema();
    return s;
}

Result<FilterBox, CoreError> LightLeakFactory::create(const ParamMap& params) const {
    const FilterSchema& sc = schema();
    // Variants are rounded and clamped to 1..1000 before seeding the layout.
    const uint32_t seed = uint32_t(std::clamp(std::round(param_number(sc, params, "variant")), 1.0, 1000.0));
    const std::string_view side = param_select(sc, params, "side");
    std::vector<LeakLayout> layouts;
    auto add = [&](uint32_t s, LeakEdge e) { layouts.push_back(LeakLayout{light_leak_tongues(s), s, e}); };
    if (side == "right")
        add(seed, LeakEdge::Right);
    else if (side == "top")
        add(seed, LeakEdge::Top);
    else if (side == "bottom")
        add(seed, LeakEdge::Bottom);
    else if (side == "both") {
        add(seed, LeakEdge::Left);
        // The right-hand layout of "both" is seeded with seed + 1000. That puts it in 1001..2000,
        // a range no single-side variant can reach, so its tongues differ from the left's.
        add(seed + 1000, LeakEdge::Right);
    } else
        add(seed, LeakEdge::Left);
    // The floor of 0.01 keeps the depth term in the falloff denominator above zero.
    const float depth = std::max(float(param_number(sc, params, "depth") / 100.0), 0.01f);
    const float streaks = float(std::clamp(param_number(sc, params, "streaks") / 100.0, 0.0, 1.0));
    // Strength 60% gives power 3.6.
    const float power = float(std::clamp(param_number(sc, params, "strength") / 100.0, 0.0, 1.0)) * 6.0f;
    return make_filter<LightLeakFilter>(std::move(layouts), depth, streaks, hue_colour(param_number(sc, params, "hue")),
                                        power);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(light_leak, LightLeakFactory)
