/*
 * Renders a photo as an alternative-process contact print. The pixel's luminance sets a dye
 * density through a tone curve, and each channel's transmission is tinted by the process's paper
 * and darkened by two value-noise fields: fine fibres and broad coating blotches. AltPrintFilter
 * holds the process record and scaled controls, and print_with does the per-pixel print. prepare
 * builds an AltPrintStage that samples both noise fields in whole-image coordinates, with the
 * column lookups precomputed per source width. NoiseRow then caches hashes per row and per lattice
 * cell, so a cropped render gets the same texture as the full one.
 */
#include "core/filters/alt_print.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

// The seeds select the fibre and blotch noise fields. Changing either changes the texture pattern
// of every print.
constexpr uint32_t FIBER_SEED = 1453;
constexpr uint32_t BLOTCH_SEED = 2017;

struct NamedProcess {
    std::string_view id;
    PrintProcess record;
};

// The records, in their own order (not the order of the select's options).
constexpr std::array<NamedProcess, 4> PRINT_PROCESSES{{
    {"cyanotype", {{0.95f, 0.94f, 0.90f}, {1.0f, 0.62f, 0.22f}, 1.6f, 1.1f}},
    {"salt", {{0.95f, 0.92f, 0.86f}, {0.55f, 0.80f, 1.0f}, 1.3f, 0.85f}},
    {"van_dyke", {{0.94f, 0.91f, 0.84f}, {0.62f, 0.85f, 1.0f}, 1.7f, 1.0f}},
    {"platinum", {{0.93f, 0.89f, 0.80f}, {0.86f, 0.95f, 1.0f}, 1.5f, 0.8f}},
}};

FilterSchema build_alt_print_schema() {
    using namespace schema;
    return filter("alt_print", 1, "alt")
        .add(group("process", "altGroup",
                   {
                       select("process", "altProcess",
                              {{"cyanotype", "altCyanotype"},
                               {"platinum", "altPlatinum"},
                               {"van_dyke", "altVanDyke"},
                               {"salt", "altSalt"}},
                              "cyanotype")
                           .with_hint(),
                       slider("contrast", "altContrast", -100, 100, 1, 0, SliderUnit::Percent, Signed).with_hint(),
                       slider("exposure", "altExposure", -100, 100, 1, 0, SliderUnit::Percent, Signed).with_hint(),
                   }))
        .add(group("paper", "altPaperGroup",
                   {
                       slider("texture", "altTexture", 0, 100, 1, 35, SliderUnit::Percent).with_hint(),
                       slider("mix", "altMix", 0, 100, 1, 100, SliderUnit::Percent).with_hint(),
                   }));
}

}  // namespace

// Ids are compared against the table. An unknown id falls back to entry 0, so cyanotype must stay
// first.
const PrintProcess& AltPrintFilter::process(std::string_view id) noexcept {
    for (const auto& p : PRINT_PROCESSES)
        if (p.id == id) return p.record;
    return PRINT_PROCESSES[0].record;
}

// Exposure and contrast act as powers of two. Exposure 1 doubles the density scale, −1 halves it,
// and contrast does the same to the tone gamma.
AltPrintFilter::AltPrintFilter(const PrintProcess& p, float exposure, float contrast, float texture, float mix)
    : paper_rgb_(p.paper),
      dye_density_(p.density),
      exposure_density_(p.density_scale * std::exp2(exposure)),
      tone_gamma_(p.tone_gamma * std::exp2(contrast)),
      texture_amount_(texture),
      print_mix_(mix) {}

Rgb AltPrintFilter::print_pixel(Rgb src, float fiber, float blotch) const noexcept {
    return print_with(srgb_to_linear_table().data(), linear_to_srgb_table().data(), src, fiber, blotch);
}

Rgb AltPrintFilter::print_with(const float* dec, const float* enc, Rgb src, float fiber, float blotch) const noexcept {
    const float lin[3] = {dec[src.r], dec[src.g], dec[src.b]};
    // Luminance is taken in linear light with the Rec. 709 weights and clamped to 0..1, which the
    // table lookup below relies on.
    const float y = std::clamp(0.2126f * lin[0] + 0.7152f * lin[1] + 0.0722f * lin[2], 0.0f, 1.0f);
    float s;
    if (y <= 0.0f) {
        s = 0.0f;
    } else if (y >= 1.0f) {
        s = 255.0f;
    } else {
        // The linear-to-sRGB table is read at 8192 steps with linear interpolation between
        // neighbours, so it holds at least 8193 entries. For y 0.5, u is 4096 and the fraction is
        // 0. The ends 0 and 1 are handled above without reading the table.
        const float u = y * 8192.0f;
        const uint32_t i = std::min<uint32_t>(uint32_t(u), 8191u);
        s = enc[i] + (enc[i + 1] - enc[i]) * (u - float(i));
    }
    const float f = std::pow(s / 255.0f, tone_gamma_);
    // Density grows as the tone falls. A white pixel (s 255, f 1) gets density 0 and shows bare
    // paper. A black one gets the full exposure density, which blotch noise can raise or lower by
    // up to a quarter of the texture amount per unit of noise. The floor at 0 stops negative
    // density from brightening the paper.
    const float d = std::max((1.0f + 0.25f * texture_amount_ * blotch) * (1.0f - f) * exposure_density_, 0.0f);
    // Paper brightness drops by up to 0.025·texture for each unit of fibre + 1. With texture 0 the
    // paper is flat.
    const float paper = 1.0f - 0.025f * texture_amount_ * (fiber + 1.0f);
    uint8_t out[3];
    for (int c = 0; c < 3; ++c) {
        // Transmission is 10^(−weight·density) per channel, times the process's paper tint and the
        // fibre brightness.
        const float print = std::pow(10.0f, -dye_density_[c] * d) * paper_rgb_[c] * paper;
        // mix blends print and source in linear light. 0 gives back the source, and the result is
        // clamped before encoding.
        const float m = std::clamp((print - lin[c]) * print_mix_ + lin[c], 0.0f, 1.0f);
        out[c] = linear_to_srgb8(enc, m);
    }
    return Rgb{out[0], out[1], out[2]};
}

void AltPrintFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const float* dec = srgb_to_linear_table().data();
    const float* enc = linear_to_srgb_table().data();
    // Without a stage there is no position, so both noise values are 0 and the print is
    // untextured.
    for (std::size_t i = 0; i < n; ++i) dst[i] = print_with(dec, enc, src[i], 0.0f, 0.0f);
}

Result<StageBox, CoreError> AltPrintFilter::prepare(const RgbImage& src, const RenderView& view) const {
    // The source width fixes the size of the stage's column tables.
    return make_stage<AltPrintStage>(*this, view, src.width());
}

namespace {

// The column part of value_noise_2d(x, y, seed) at x = (column + origin +
// 0.5) / cell, in its arithmetic: the lattice column and the smoothstep
// weight.
std::vector<AltPrintStage::NoiseColumn> noise_columns(uint32_t width, float origin_x, float cell) {
    std::vector<AltPrintStage::NoiseColumn> cols(width);
    for (uint32_t x = 0; x < width; ++x) {
        // Columns sample at pixel centres shifted by the render origin, so the same image column
        // lands on the same noise value whatever the crop.
        const float u = (float(x) + origin_x + 0.5f) / cell;
        const float fx = std::floor(u);
        const float tx = u - fx;
        // The lattice column is saturated to int32 and then reinterpreted as uint32 for hashing.
        // The weight is the smoothstep of the fractional part.
        cols[x] = {static_cast<uint32_t>(sat_cast<int32_t>(fx)), tx * tx * (3.0f - 2.0f * tx)};
    }
    return cols;
}

// value_noise_2d(x, y, seed) along one row (y fixed), from the column parts
// above: the hashes of the row's two lattice rows are taken once, and a
// cell's four corner values are kept while the samples stay in that cell
// (they depend on nothing but the cell's column index). The arithmetic is
// value_noise_2d's, in its order.
class NoiseRow {
public:
    // Built once per row, for a fixed y in noise-cell units.
    NoiseRow(float y, uint32_t seed) noexcept {
        const float fy = std::floor(y);
        const auto iy = static_cast<uint32_t>(sat_cast<int32_t>(fy));
        const float ty = y - fy;
        sy_ = ty * ty * (3.0f - 2.0f * ty);
        const uint32_t hs = hash_u32(seed);
        // The two lattice rows' hashes mix the seed hash with the row index and its successor.
        // Only the column index is left to hash per cell.
        r0_ = hash_u32(hs ^ iy);
        r1_ = hash_u32(hs ^ (iy + 1u));
    }

    float at(const AltPrintStage::NoiseColumn& col) noexcept {
        const uint32_t ix = col.cell;
        // have_cell_ is needed because cell index 0 is a valid column. Columns rise with x, so the
        // four corners are rehashed about once per cell width: every 24 pixels for blotches at a
        // long edge of 2000.
        if (!have_cell_ || ix != ix_) {
            c00_ = noise_corner_value(hash_u32(r0_ ^ ix));
            c10_ = noise_corner_value(hash_u32(r0_ ^ (ix + 1u)));
            c01_ = noise_corner_value(hash_u32(r1_ ^ ix));
            c11_ = noise_corner_value(hash_u32(r1_ ^ (ix + 1u)));
            ix_ = ix;
            have_cell_ = true;
        }
        const float sx = col.weight;
        const float a0 = c00_ + (c10_ - c00_) * sx;
        const float a1 = c01_ + (c11_ - c01_) * sx;
        // Bilinear mix of the four corners with both smoothstep weights, x first, then y.
        return a0 + (a1 - a0) * sy_;
    }

private:
    float sy_;
    uint32_t r0_, r1_;
    uint32_t ix_ = 0;
    bool have_cell_ = false;
    float c00_ = 0.0f, c10_ = 0.0f, c01_ = 0.0f, c11_ = 0.0f;
};

}  // namespace

AltPrintStage::AltPrintStage(const AltPrintFilter& filter, const RenderView& view, uint32_t width)
    : filter_(filter),
      fiber_cell_(std::max(0.0015f * view.long_edge, 0.001f)),
      blotch_cell_(std::max(0.012f * view.long_edge, 0.001f)),
      origin_x_(view.origin_x),
      origin_y_(view.origin_y) {
    // Fibres fade in with the cell size in pixels. The weight is 0 up to a 0.75-pixel cell (long
    // edge 500) and 1 from a 2-pixel cell (about 1333). At long edge 1000 the cell is 1.5, u is
    // 0.6 and the weight is 0.648.
    const float u = std::clamp((fiber_cell_ - 0.75f) / 1.25f, 0.0f, 1.0f);
    fiber_weight_ = (3.0f - 2.0f * u) * u * u;
    // While the weight is 0 the fibre table stays empty, and stage_row never indexes it in that
    // case.
    if (fiber_weight_ > 0.0f) fiber_columns_ = noise_columns(width, origin_x_, fiber_cell_);
    blotch_columns_ = noise_columns(width, origin_x_, blotch_cell_);
}

void AltPrintStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    // Bounding by the table length keeps a source wider than the one the stage was prepared for
    // from reading past the column tables.
    const std::size_t n = std::min({src.size(), dst.size(), blotch_columns_.size()});
    // The row's centre in whole-image coordinates, matching the columns' origin shift.
    const float py = float(y) + origin_y_ + 0.5f;
    // Each call makes its own NoiseRow, so the stage itself is never changed and calls from many
    // threads share nothing mutable.
    NoiseRow fibers(py / fiber_cell_, FIBER_SEED);
    NoiseRow blotches(py / blotch_cell_, BLOTCH_SEED);
    const float* dec = srgb_to_linear_table().data();
    const float* enc = linear_to_srgb_table().data();
    for (std::size_t x = 0; x < n; ++x) {
        const float fiber = fiber_weight_ > 0.0f ? fibers.at(fiber_columns_[x]) * fiber_weight_ : 0.0f;
        const float blotch = blotches.at(blotch_columns_[x]);
        dst[x] = filter_.print_with(dec, enc, src[x], fiber, blotch);
    }
}

const FilterSchema& AltPrintFactory::schema() const {
    static const FilterSchema s = build_alt_print_schema();
    return s;
}

Result<FilterBox, CoreError> AltPrintFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const PrintProcess& p = AltPrintFilter::process(param_select(s, params, "process"));
    // Sliders arrive in percent and are scaled to −1..1 for exposure and contrast, and to 0..1 for
    // texture and mix.
    const float exposure = float(param_number(s, params, "exposure") / 100.0);
    const float contrast = float(param_number(s, params, "contrast") / 100.0);
    const float texture = float(param_number(s, params, "texture") / 100.0);
    const float mix = float(param_number(s, params, "mix") / 100.0);
    return make_filter<AltPrintFilter>(p, exposure, contrast, texture, mix);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(alt_print, AltPrintFactory)
