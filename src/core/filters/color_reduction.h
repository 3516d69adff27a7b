// Colour reduction: the photo reduced to a small palette (a median cut of
// its own colours, a number of levels per channel, or an old computer's
// palette), with an ordered Bayer dither scaled to the palette's spacing.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/registry.h"

namespace karvelo {

// A palette with a 64^3 nearest-entry cube over 8-bit RGB.
struct Palette {
    std::vector<Rgb> entries;
    std::vector<uint8_t> cube;  // 262144 entry indices, (r >> 2) * 4096 + (g >> 2) * 64 + (b >> 2)
    float spread = 0.0f;        // the median nearest-neighbour distance over sqrt(3)
};

Palette prepare_palette(std::vector<Rgb> entries);
// A median cut of the image's colours into at most `wanted` colours (at least one).
std::vector<Rgb> build_adaptive_palette(const RgbImage& image, uint64_t wanted);

inline Rgb palette_lookup(const Palette& p, uint32_t r, uint32_t g, uint32_t b) noexcept {
    return p.entries[p.cube[(r >> 2) * 4096 + (g >> 2) * 64 + (b >> 2)]];
}

// Fixed palettes 0 one_bit, 1 game_boy, 2 cga, 3 ega, 4 pico8.
const Palette& fixed_palette(uint64_t index);

Rgb quantize_levels(float r, float g, float b, float step, float top) noexcept;

class ColorReductionFilter final : public Filter {
public:
    ColorReductionFilter(uint8_t mode, uint32_t levels, uint64_t choice, float dither, float dot) noexcept
        : mode_(mode), levels_(levels), choice_(choice), dither_(dither), dot_(dot) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<void, CoreError> analyze(const RgbImage& image) override;
    bool needs_analysis() const override { return mode_ == 0; }
    std::span<const std::string_view> analysis_params() const override;
    bool adopt_analysis(Filter& earlier) noexcept override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const std::optional<Palette>& palette() const noexcept { return palette_; }

private:
    friend class ColorReductionStage;
    std::optional<Palette> palette_;
    uint8_t mode_;
    uint32_t levels_;
    uint64_t choice_;
    float dither_;
    float dot_;
};

class ColorReductionStage final : public Stage {
public:
    ColorReductionStage(const ColorReductionFilter& filter, const RgbImage& src, const RenderView& view);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

    float cell() const noexcept { return cell_; }
    uint64_t samples() const noexcept { return samples_; }
    float amplitude() const noexcept { return amplitude_; }

private:
    // A channel value as a coordinate into the palette's cube: clamped to
    // [0, 255] and truncated.
    static uint32_t cube_coordinate(float v) noexcept { return uint32_t(std::clamp(v, 0.0f, 255.0f)); }
    Rgb quantise(float r, float g, float b) const noexcept;
    // The Bayer row or column (0..7) of a sample at position p.
    uint8_t bayer_index(float p) const noexcept;
    // quantise(p + o) for the dither offset o of Bayer entry `offset` (row * 8 + column).
    Rgb dithered(Rgb p, std::size_t offset) const noexcept;

    std::unique_ptr<Palette> owned_;
    const Palette* palette_ = nullptr;  // null in levels mode
    float step_ = 0.0f, top_ = 0.0f;
    uint64_t samples_ = 1;
    float amplitude_ = 0.0f;
    float origin_x_, origin_y_;
    float cell_ = 1.0f;
    // With dither: the Bayer column of sample j of image column x at
    // [x * samples + j], and per Bayer entry and code the quantised channel.
    std::vector<uint8_t> bayer_x_;
    std::array<uint8_t, 64 * 256> dithered_{};
};

class ColorReductionFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "color_reduction"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
