// Risograph: stencil printing with two or three bright inks on warm paper.
// Each ink is laid down as a smooth film or, as grain rises, as a stochastic
// screen whose dot density follows the coverage; the plates are shifted.
#pragma once

#include <array>
#include <vector>

#include "core/filters/inks.h"
#include "core/registry.h"

namespace karvelo {

// The separation table of palette 0..3 (one value per ink of the palette).
const SeparationTable& riso_separation_table(uint8_t palette);
// Entry i: the share of screen-noise samples below i * 2 / 4096 - 1.
const std::array<float, 4097>& riso_noise_rank_table();
// The transmittances of the palette's inks against the paper, in printing order.
std::vector<InkTransmittance> riso_ink_absorbance(uint8_t palette);

class RisographFilter final : public Filter {
public:
    RisographFilter(uint8_t palette, float density, float grain, float dot, float misreg);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    uint32_t margin(float long_edge) const override;
    MarginXY margin_xy(float long_edge) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // Plate shift (dx, dy) per ink at long edge L.
    std::vector<std::array<int64_t, 2>> plate_offsets(float long_edge) const;

    const std::vector<InkTransmittance>& inks() const noexcept { return inks_; }
    uint8_t palette() const noexcept { return palette_; }
    const std::array<float, 3>& paper() const noexcept { return paper_; }
    float density() const noexcept { return density_; }
    float grain() const noexcept { return grain_; }
    float dot() const noexcept { return dot_; }
    float misreg() const noexcept { return misreg_; }

private:
    std::vector<InkTransmittance> inks_;
    uint8_t palette_;
    std::array<float, 3> paper_;
    float density_, grain_, dot_, misreg_;
};

class RisographStage final : public Stage {
public:
    // lanes: use the eight-lane kernel where the processor has one (the
    // output is the same either way).
    RisographStage(const RisographFilter& filter, const RenderView& view, bool lanes = true);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;
    uint32_t band_rows() const override { return BAND_ROWS_16; }
    void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const override;

private:
    std::vector<std::array<int64_t, 2>> offsets_;
    const RisographFilter& filter_;
    const SeparationTable& table_;
    float origin_x_, origin_y_;
    float inv_dot_;
    bool lanes_;
};

class RisographFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "risograph"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
