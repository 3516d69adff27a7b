// Auto balance and levels: a white balance and a levels stretch measured on
// the whole frame once and baked into one 8-bit table per channel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/registry.h"

namespace karvelo {

enum class BalanceMode : uint8_t { Neutral = 0, GrayWorld = 1, Bright = 2, Off = 3 };
enum class LevelsMode : uint8_t { Luma = 0, Channels = 1, Off = 2 };

// R, G and B tables of 256 codes each, in that order.
using LevelsLut = std::array<uint8_t, 768>;

// What the correction reads from the frame: the R, G and B code counts and,
// when the balance finds a usable reference, its linear mean colour (absent:
// the balance leaves the channels alone).
struct LevelsMeasure {
    std::array<uint64_t, 768> hist{};
    std::optional<std::array<float, 3>> mean;
};

class AutoLevelsFilter final : public Filter {
public:
    AutoLevelsFilter(BalanceMode balance, float balance_strength, LevelsMode levels, double clip,
                     float levels_strength);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<void, CoreError> analyze(const RgbImage& image) override;
    bool needs_analysis() const override { return true; }
    std::span<const std::string_view> analysis_params() const override;
    bool adopt_analysis(Filter& earlier) noexcept override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // The correction measured on `image` with this filter's settings.
    LevelsLut compute_levels_lut(const RgbImage& image) const;
    const std::optional<LevelsLut>& lut() const noexcept { return lut_; }

private:
    LevelsMeasure measure(const RgbImage& image) const;
    LevelsLut levels_lut(const LevelsMeasure& m) const noexcept;

    std::optional<LevelsMeasure> measured_;
    double clip_;
    float balance_strength_;
    float levels_strength_;
    std::optional<LevelsLut> lut_;
    LevelsMode levels_mode_;
    BalanceMode balance_mode_;
};

class AutoLevelsStage final : public Stage {
public:
    // Refers to the table the filter measured in its analysis.
    explicit AutoLevelsStage(const LevelsLut* analysed) noexcept : table_(analysed) {}
    // Owns a table measured for this pass.
    explicit AutoLevelsStage(const LevelsLut& measured) : own_(measured), table_(&*own_) {}
    AutoLevelsStage(const AutoLevelsStage&) = delete;
    AutoLevelsStage& operator=(const AutoLevelsStage&) = delete;

    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

private:
    std::optional<LevelsLut> own_;
    const LevelsLut* table_;
};

class AutoLevelsFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "auto_levels"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
