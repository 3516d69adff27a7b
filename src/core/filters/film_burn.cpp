/*
 * Renders the film burn effect. create turns the parameters into settings, three noise seeds and a
 * 401-entry colour ramp, which is hue-rotated in OKLab when needed; the filter holds both. prepare
 * builds one stage per render view. The stage constructor converts the view into long-edge units
 * and precomputes octave weights, band limits and early-out reaches. stage_row then gets a burn
 * level per pixel from its signed distance to the band, tears it with layered value noise and
 * lifts it with fringe noise. It looks the level up in the ramp and screens the colour over the
 * source in linear light.
 */
#include "core/filters/film_burn.h"

#include <algorithm>
#include <cmath>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

// Declares the band controls (side, position, width) and the edge controls (contrast, raggedness,
// variant, fringe hue with four preset chips); the dice entries list the parameters again, most
// with a range narrower than the slider's.
FilterSchema build_film_burn_schema() {
    using namespace schema;
    return filter("film_burn", 1, "brn")
        .add(group("band", "brnBandGroup",
                   {
                       select("side", "brnSide",
                              {{"left", "brnLeft"}, {"right", "brnRight"}, {"top", "brnTop"}, {"bottom", "brnBottom"}},
                              "right")
                           .with_hint(),
                       slider("position", "brnPosition", 0, 100, 1, 0, SliderUnit::Percent).with_hint(),
                       slider("width", "brnWidth", 1, 100, 1, 40, SliderUnit::Percent).with_hint(),
                   }))
        .add(group("edge", "brnEdgeGroup",
                   {
                       slider("contrast", "brnContrast", 0, 100, 1, 50, SliderUnit::Percent).with_hint(),
                       slider("ragged", "brnRagged", 0, 100, 1, 50, SliderUnit::Percent).with_hint(),
                       slider("variant", "brnVariant", 1, 100, 1, 1).with_hint(),
                       hue("hue", "brnHue", 40,
                           {{"chipRed", 5}, {"chipOrange", 40}, {"chipYellow", 55}, {"chipMagenta", 330}}),
                   }))
        .add(dice("side"))
        .add(dice("position").range(0, 25))
        .add(dice("width").range(8, 45))
        .add(dice("contrast").range(30, 85))
        .add(dice("ragged").range(20, 85))
        .add(dice("variant").range(1, 100))
        .add(dice("hue").range(15, 50));
}

// Linear RGB of the burn at whole levels 30 to 100.
constexpr float BURN_COLORS[71][3] = {
    {0.0028f, 0.0f, 0.0f},  // 30
    {0.0033f, 0.0f, 0.0f},  // 31
    {0.0038f, 0.0f, 0.0f},  // 32
    {0.0043f, 0.0f, 0.0f},  // 33
    {0.005f, 0.0f, 0.0f},  // 34
    {0.0057f, 0.0f, 0.0f},  // 35
    {0.0067f, 0.0f, 0.0f},  // 36
    {0.0079f, 0.0f, 0.0f},  // 37
    {0.0091f, 0.0f, 0.0f},  // 38
    {0.0105f, 0.0f, 0.0f},  // 39
    {0.0124f, 0.0002f, 0.0f},  // 40
    {0.0145f, 0.0004f, 0.0f},  // 41
    {0.0169f, 0.0007f, 0.0f},  // 42
    {0.02f, 0.0012f, 0.0f},  // 43
    {0.0237f, 0.0018f, 0.0f},  // 44
    {0.0283f, 0.0026f, 0.0f},  // 45
    {0.0337f, 0.0035f, 0.0f},  // 46
    {0.04f, 0.0046f, 0.0f},  // 47
    {0.0481f, 0.0061f, 0.0f},  // 48
    {0.0578f, 0.0079f, 0.0f},  // 49
    {0.0696f, 0.0102f, 0.0f},  // 50
    {0.0848f, 0.0135f, 0.0f},  // 51
    {0.1034f, 0.0179f, 0.0f},  // 52
    {0.1271f, 0.024f, 0.0f},  // 53
    {0.1569f, 0.0326f, 0.0f},  // 54
    {0.1948f, 0.0443f, 0.0f},  // 55
    {0.2445f, 0.061f, 0.0005f},  // 56
    {0.3073f, 0.0836f, 0.0013f},  // 57
    {0.3839f, 0.1151f, 0.003f},  // 58
    {0.4816f, 0.1689f, 0.0088f},  // 59
    {0.6015f, 0.2651f, 0.0306f},  // 60
    {0.6962f, 0.38f, 0.0742f},  // 61
    {0.7414f, 0.4763f, 0.127f},  // 62
    {0.7667f, 0.5573f, 0.1847f},  // 63
    {0.7822f, 0.6271f, 0.2494f},  // 64
    {0.7928f, 0.688f, 0.3229f},  // 65
    {0.7996f, 0.7385f, 0.4011f},  // 66
    {0.8047f, 0.7782f, 0.4795f},  // 67
    {0.8113f, 0.8096f, 0.5538f},  // 68
    {0.8208f, 0.8361f, 0.6223f},  // 69
    {0.832f, 0.8575f, 0.6818f},  // 70
    {0.8431f, 0.8734f, 0.7321f},  // 71
    {0.8554f, 0.8871f, 0.7757f},  // 72
    {0.869f, 0.8988f, 0.8125f},  // 73
    {0.8812f, 0.9077f, 0.8417f},  // 74
    {0.8932f, 0.9155f, 0.8662f},  // 75
    {0.9051f, 0.9229f, 0.8869f},  // 76
    {0.9161f, 0.9299f, 0.9047f},  // 77
    {0.926f, 0.9367f, 0.9193f},  // 78
    {0.9354f, 0.9435f, 0.9316f},  // 79
    {0.9439f, 0.9499f, 0.9415f},  // 80
    {0.9518f, 0.9561f, 0.9504f},  // 81
    {0.9585f, 0.9617f, 0.9578f},  // 82
    {0.9642f, 0.9665f, 0.9641f},  // 83
    {0.9696f, 0.9712f, 0.9698f},  // 84
    {0.9746f, 0.9758f, 0.975f},  // 85
    {0.9784f, 0.9793f, 0.9789f},  // 86
    {0.9815f, 0.9823f, 0.9822f},  // 87
    {0.9843f, 0.985f, 0.9849f},  // 88
    {0.9872f, 0.9878f, 0.9877f},  // 89
    {0.9894f, 0.9899f, 0.9899f},  // 90
    {0.9913f, 0.9917f, 0.9917f},  // 91
    {0.993f, 0.9934f, 0.9935f},  // 92
    {0.9946f, 0.9949f, 0.995f},  // 93
    {0.9955f, 0.9957f, 0.9959f},  // 94
    {0.9971f, 0.9974f, 0.9976f},  // 95
    {0.9983f, 0.9986f, 0.9987f},  // 96
    {0.9989f, 0.9992f, 0.9993f},  // 97
    {0.9993f, 0.9996f, 0.9997f},  // 98
    {0.9998f, 1.0f, 1.0f},  // 99
    {1.0f, 1.0f, 1.0f},  // 100
};

struct Octave {
    float freq, amp;
};
// Eight value-noise octaves for the torn edge: frequencies double from 3 to 384 cycles per long
// edge, and amp is a relative weight that the stage scales by raggedness and UNIT and fades out as
// an octave's period nears two pixels.
constexpr Octave BURN_OCTAVES[8] = {{3, 9}, {6, 5}, {12, 5}, {24, 7}, {48, 9}, {96, 7}, {192, 4}, {384, 3}};

// One burn level's distance at contrast 50, where create's softness is exp2(0) times UNIT.
constexpr float UNIT = 0.0005970149f;  // 1 / 1675

float srgb_unit_to_linear(float v) noexcept {
    // sRGB decoding for a channel in 0..1, applied to the saturated hue colour before it goes to
    // LMS.
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float oklab_hue_of_lms(float l, float m, float s) noexcept {
    // Cube roots of LMS, then the OKLab a and b rows; only the hue angle, in radians from atan2,
    // is returned, so lightness is not computed.
    const float lc = std::cbrt(l), mc = std::cbrt(m), sc = std::cbrt(s);
    const float a = 1.9779985f * lc - 2.4285922f * mc + 0.4505937f * sc;
    const float b = 0.025904037f * lc + 0.78277177f * mc - 0.80867577f * sc;
    return std::atan2(b, a);
}

// The OKLab hue angle of the fringe hue minus that of the default hue 40.
float fringe_rotation(double hue) noexcept {
    float h = float(hue);
    h = std::fmod(h, 360.0f);
    // fmod keeps the sign of the hue, so negative hues are wrapped up here: -30 becomes 330.
    if (h < 0.0f) h += 360.0f;
    // d counts 60-degree sectors and X is the sector's rising or falling channel; hue 90 gives d
    // 1.5, X 0.5 and colour (0.5, 1, 0) in case 1.
    const float d = h / 60.0f;
    const float X = 1.0f - std::fabs(std::fmod(d, 2.0f) - 1.0f);
    float c[3];
    // The min keeps d equal to 6 in the last sector, which can happen when adding 360 to a tiny
    // negative hue rounds to exactly 360.
    switch (std::min(sat_cast<uint32_t>(std::floor(d)), 5u)) {
        case 0: c[0] = 1, c[1] = X, c[2] = 0; break;
        case 1: c[0] = X, c[1] = 1, c[2] = 0; break;
        case 2: c[0] = 0, c[1] = 1, c[2] = X; break;
        case 3: c[0] = 0, c[1] = X, c[2] = 1; break;
        case 4: c[0] = X, c[1] = 0, c[2] = 1; break;
        default: c[0] = 1, c[1] = 0, c[2] = X; break;
    }
    for (float& v : c) v = srgb_unit_to_linear(v);
    // Linear sRGB to LMS with the OKLab matrix; the difference to the fixed LMS point is left
    // unwrapped in radians, as create only uses its cosine and sine.
    const float l = 0.41222146f * c[0] + 0.53633255f * c[1] + 0.051445995f * c[2];
    const float m = 0.2119035f * c[0] + 0.6806995f * c[1] + 0.10739696f * c[2];
    const float s = 0.08830246f * c[0] + 0.28171885f * c[1] + 0.6299787f * c[2];
    return oklab_hue_of_lms(l, m, s) - oklab_hue_of_lms(0.62781525f, 0.48552966f, 0.2015472f);
}

// Samples film_burn_color at levels 0, 0.25 ... 100 and, when rotating, turns each colour's OKLab
// a,b by the angle while keeping lightness; pure black has no hue and is left black.
std::vector<LinearRgb> film_burn_ramp(bool rotate, float cos_t, float sin_t) {
    std::vector<LinearRgb> ramp(401);
    for (int i = 0; i <= 400; ++i) {
        LinearRgb c = film_burn_color(float(i) * 0.25f);
        if (rotate && !(c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f)) {
            const Oklab o = linear_srgb_to_oklab(c[0], c[1], c[2]);
            c = oklab_to_linear_srgb(o.l, o.a * cos_t - o.b * sin_t, o.b * cos_t + o.a * sin_t);
        }
        ramp[std::size_t(i)] = c;
    }
    return ramp;
}

}  // namespace

LinearRgb film_burn_color(float x) noexcept {
    // The negated test also sends NaN to black.
    if (!(x > 0.0f)) return {0, 0, 0};
    // Below level 30 a smoothstep in x/12 times an exponential tail fades the dark red in,
    // reaching 0.0028 at 30 to meet the table's first row; x 12 gives s 1 and red 0.0028 *
    // exp(-18/7), about 0.00021.
    if (x < 30.0f) {
        const float s = std::min(x / 12.0f, 1.0f);
        const float v = (3.0f - 2.0f * s) * (s * s) * std::exp((x - 30.0f) / 7.0f);
        return {0.0028f * v, 0, 0};
    }
    if (x >= 100.0f) return {1, 1, 1};
    // Interpolates between whole-level rows: x 45.5 gives p 15.5, rows 45 and 46 and red about
    // 0.031; x below 100 keeps j at most 69, so j+1 stays inside the 71 rows.
    const float p = x - 30.0f;
    const std::size_t j = std::size_t(std::floor(p));
    const float f = p - float(j);
    LinearRgb c;
    for (int k = 0; k < 3; ++k) c[k] = BURN_COLORS[j][k] + (BURN_COLORS[j + 1][k] - BURN_COLORS[j][k]) * f;
    return c;
}

Result<StageBox, CoreError> FilmBurnFilter::prepare(const RgbImage&, const RenderView& view) const {
    // The stage keeps a reference to this filter for its settings and ramp, so the filter must
    // outlive the stage.
    return make_stage<FilmBurnStage>(*this, view);
}

FilmBurnStage::FilmBurnStage(const FilmBurnFilter& filter, const RenderView& view) : filter_(filter) {
    const auto& s = filter.settings();
    // At least one pixel, so the inverse stays finite for an empty view.
    const float LE = std::max(view.long_edge, 1.0f);
    inv_long_edge_ = 1.0f / LE;
    origin_x_ = view.origin_x;
    origin_y_ = view.origin_y;
    for (int k = 0; k < 8; ++k) {
        const Octave& o = BURN_OCTAVES[k];
        // Fades an octave out as its period LE/freq shrinks from four pixels to two: LE 1000 gives
        // freq 384 a factor 0.3 and freq 3 a factor 1. The weight is then amp times ragged_amp in
        // UNIT steps, for example 9 * 1 * UNIT at raggedness 50.
        octave_weights_[k] = std::clamp((LE / o.freq - 2.0f) * 0.5f, 0.0f, 1.0f) * (o.amp * s.ragged_amp * UNIT);
    }
    // Fringe frequency rises as softness falls, so a harder edge gets a finer fringe.
    fringe_freq_ = 0.14925373f / s.softness;
    // The same two-to-four-pixel fade for the fringe octave and its 2.03x partner, which is
    // weighted by a further 0.6.
    const float ra = std::max(0.0f, (LE / fringe_freq_ - 2.0f) * 0.5f);
    const float rb = std::max(0.0f, (LE / (2.03f * fringe_freq_) - 2.0f) * 0.5f);
    fringe_weight_a_ = std::min(ra, 1.0f);
    fringe_weight_b_ = 0.6f * std::min(rb, 1.0f);
    frame_w_ = view.full_width * inv_long_edge_;
    frame_h_ = view.full_height * inv_long_edge_;
    // stage_row measures t across x for left and right and across y for top and bottom, so
    // position and width scale by that frame side; position 0 with width 0.4 spans t from -0.2 to
    // 0.2 of the side, half of it off-frame.
    const bool across_x = s.side == FilmBurnSide::Left || s.side == FilmBurnSide::Right;
    const float side_len = across_x ? frame_w_ : frame_h_;
    band_lo_ = (s.position - s.width * 0.5f) * side_len;
    band_hi_ = (s.position + s.width * 0.5f) * side_len;
    // Keeps at least 0.08 pixel per level, so dividing by it stays bounded.
    edge_softness_ = std::max(s.softness, 0.08f * inv_long_edge_);
    fringe_norm_ = 1.6f;
    // The fringe weights over fringe_norm_, times the 1.7 * 6.6 that stage_row applies to positive
    // fringe noise; stage_row uses this as the level lift C.
    fringe_lift_ = (fringe_weight_a_ + fringe_weight_b_) * 11.22f / 1.6f;
    // reach_out_ is the total torn weight plus the outside distance at which the level reaches -C;
    // reach_in_ is that weight plus 40 levels inside the boundary.
    float s8 = 0.0f;
    for (float w : octave_weights_) s8 += w;
    reach_out_ = s8 + (60.0f + fringe_lift_) * edge_softness_;
    reach_in_ = s8 + 40.0f * edge_softness_;
}

void FilmBurnStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const auto& s = filter_.settings();
    const auto& ramp = filter_.ramp();
    const auto& lin = srgb_to_linear_table();
    const std::size_t n = std::min(src.size(), dst.size());
    // Pixel centres in long-edge units of the full frame, offset by the view origin, so the noise
    // is placed by frame position and not by region.
    const float ny = (float(y) + origin_y_ + 0.5f) * inv_long_edge_;
    const float B = edge_softness_, C = fringe_lift_, o = fringe_freq_;
    // Sums the octaves of 2D value noise at this point; each octave is offset and seeded apart,
    // and zero-weight octaves are skipped.
    auto torn = [&](float nx, uint32_t seed) {
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k) {
            const float w = octave_weights_[k];
            if (!(w > 0.0f)) continue;
            const float f = BURN_OCTAVES[k].freq;
            sum += value_noise_2d(nx * f + float(k) * 0.37f, ny * f - float(k) * 0.71f, seed + 31u * uint32_t(k)) * w;
        }
        return sum;
    };
    for (std::size_t x = 0; x < n; ++x) {
        const float nx = (float(x) + origin_x_ + 0.5f) * inv_long_edge_;
        float t = 0.0f;
        switch (s.side) {
            case FilmBurnSide::Left: t = nx; break;
            case FilmBurnSide::Right: t = frame_w_ - nx; break;
            case FilmBurnSide::Top: t = ny; break;
            case FilmBurnSide::Bottom: t = frame_h_ - ny; break;
        }
        // D is positive when the pixel lies between the side and the band, E is positive beyond
        // the band, and both are negative inside it.
        float D = band_lo_ - t;
        float E = t - band_hi_;
        // Beyond reach_out_ the pixel is copied, which skips all noise evaluation.
        if (D > reach_out_ || E > reach_out_) {
            dst[x] = src[x];
            continue;
        }
        // Each boundary tears with its own seed; deeper inside than reach_in_, that boundary alone
        // already puts the level above 100, so its noise is skipped.
        if (D >= -reach_in_) D = D - torn(nx, s.seed_low);
        if (E >= -reach_in_) E = E - torn(nx, s.seed_high);
        // The nearer boundary's signed outside distance; the level is 60 at the boundary and
        // changes by one per edge_softness_, so ten softness steps inside give level 70.
        const float m = E > D ? E : D;
        float level = 60.0f - m / B;
        // At or below -C, not even the fringe lift can bring the level above zero.
        if (level <= -C) {
            dst[x] = src[x];
            continue;
        }
        if (C > 0.0f) {
            // Fringe strength g is full up to level 52 and fades to zero at 62 (0.5 at level 57),
            // so the bright core carries no fringe.
            const float g = std::min((62.0f - level) / 10.0f, 1.0f);
            if (g > 0.0f) {
                float nz = 0.0f;
                if (fringe_weight_a_ > 0.0f) nz = value_noise_2d(nx * o + 0.0f, ny * o, s.seed_fringe) * fringe_weight_a_;
                if (fringe_weight_b_ > 0.0f) {
                    const float o2 = 2.03f * o;
                    nz += value_noise_2d(nx * o2 + 17.3f, ny * o2 - 9.1f, s.seed_fringe + 101u) * fringe_weight_b_;
                }
                nz = nz / fringe_norm_;
                // Positive noise is stretched 1.7x and negative noise 0.5x, then scaled to 6.6
                // levels, so the fringe mostly adds burn.
                nz = nz * (nz > 0.0f ? 1.7f : 0.5f) * 6.6f;
                level = level + g * nz;
            }
        }
        if (!(level > 0.0f)) {
            dst[x] = src[x];
            continue;
        }
        // Ramp index in quarter levels; from level 100 on, the last entry (white) is used, and
        // below that j+1 is at most 400.
        const float u = level * 4.0f;
        LinearRgb c;
        if (u >= 400.0f) {
            c = ramp[400];
        } else {
            const std::size_t j = std::size_t(std::floor(u));
            const float f = u - float(j);
            for (int k = 0; k < 3; ++k) c[k] = ramp[j][k] + (ramp[j + 1][k] - ramp[j][k]) * f;
        }
        const Rgb p = src[x];
        const uint8_t b[3] = {p.r, p.g, p.b};
        uint8_t out[3];
        // Screen blend in linear light: a black burn leaves the pixel unchanged and a white one
        // makes it white; burn 0.5 over linear 0.2 gives 0.6.
        for (int k = 0; k < 3; ++k) out[k] = linear_to_srgb8(1.0f - (1.0f - c[k]) * (1.0f - lin[b[k]]));
        dst[x] = Rgb{out[0], out[1], out[2]};
    }
}

const FilterSchema& FilmBurnFactory::schema() const {
    static const FilterSchema s = build_film_burn_schema();
    return s;
}

Result<FilterBox, CoreError> FilmBurnFactory::create(const ParamMap& params) const {
    const FilterSchema& sc = schema();
    FilmBurnFilter::Settings s;
    // Any other side text falls back to Right, the schema default.
    const std::string_view side = param_select(sc, params, "side");
    s.side = side == "left"     ? FilmBurnSide::Left
             : side == "top"    ? FilmBurnSide::Top
             : side == "bottom" ? FilmBurnSide::Bottom
                                : FilmBurnSide::Right;
    // The variant is rounded and clamped to 1..1000 before hashing; the two other seeds chain off
    // seed_low, so the variant alone fixes all three.
    const uint32_t variant = uint32_t(std::clamp(std::round(param_number(sc, params, "variant")), 1.0, 1000.0));
    s.seed_low = hash_u32(variant ^ 0xB0B50000u);
    s.seed_high = hash_u32(s.seed_low ^ 1u);
    s.seed_fringe = hash_u32(s.seed_low ^ 2u);
    s.position = float(param_number(sc, params, "position") / 100.0);
    s.width = float(param_number(sc, params, "width") / 100.0);
    const float c = float(param_number(sc, params, "contrast") / 100.0);
    // Contrast 0, 50 and 100 give 4, 1 and 0.25 UNIT per level, so higher contrast narrows the
    // burn edge; raggedness 50 % gives ragged_amp 1.
    s.softness = std::exp2((1.0f - 2.0f * c) * 2.0f) * UNIT;
    s.ragged_amp = float(param_number(sc, params, "ragged") / 100.0) * 2.0f;
    const float theta = fringe_rotation(param_number(sc, params, "hue"));
    // A rotation within 0.0001 rad of zero keeps the ramp unrotated and skips the OKLab round
    // trip.
    const bool rotate = std::fabs(theta) > 0.0001f;
    return make_filter<FilmBurnFilter>(film_burn_ramp(rotate, std::cos(theta), std::sin(theta)), s);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(film_burn, FilmBurnFactory)
