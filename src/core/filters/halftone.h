// Halftone: offset printing on newsprint. The colour is separated into
// process inks, each printed as round dots on its own rotated screen, the
// plates slightly out of register, the inks multiplied over a warm paper.
#pragma once

#include <array>

#include "core/filters/inks.h"
#include "core/registry.h"

namespace karvelo {

// Ink order: 0 cyan, 1 magenta, 2 yellow, 3 black.
const std::array<InkTransmittance, 4>& halftone_ink_set();
// cos(2 pi i / 1024) for i = 0..1024.
const std::array<float, 1025>& halftone_dot_profile();
// Entry i: the spot value above which a fraction i / 1024 of a cell lies.
const std::array<float, 1025>& halftone_threshold_order();
// (c, m, y, k) per node.
const SeparationTable& halftone_cmyk_table();
const SeparationTable& halftone_black_table();

// The round-dot spot function, 1 on the lattice points, 0 halfway between.
float halftone_spot(float u, float v) noexcept;

struct PlateOffset {
    int32_t dx = 0;
    int32_t dy = 0;
};

class HalftoneFilter final : public Filter {
public:
    HalftoneFilter(float screen, float misregister, bool black_only) noexcept
        : screen_(screen), misregister_(misregister), black_only_(black_only) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    uint32_t margin(float long_edge) const override;
    MarginXY margin_xy(float long_edge) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // Plate shifts in pixels per ink index at long edge L.
    std::array<PlateOffset, 4> plate_offsets(float long_edge) const noexcept;

    float screen() const noexcept { return screen_; }
    float misregister() const noexcept { return misregister_; }
    bool black_only() const noexcept { return black_only_; }

private:
    float screen_;
    float misregister_;
    bool black_only_;
};

class HalftoneStage final : public Stage {
public:
    // lanes: use the eight-lane kernel where the processor has one (the
    // output is the same either way).
    HalftoneStage(const HalftoneFilter& filter, const RenderView& view, bool lanes = true);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;
    uint32_t band_rows() const override { return BAND_ROWS_16; }
    void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const override;

    float cell() const noexcept { return cell_; }

private:
    const SeparationTable& table_;
    std::array<uint32_t, 4> inks_{};
    uint32_t ink_count_ = 0;
    std::array<std::array<float, 2>, 4> angles_{};
    std::array<PlateOffset, 4> offsets_{};
    float cell_;
    std::array<float, 3> paper_{};
    float origin_x_, origin_y_;
    bool lanes_;
};

class HalftoneFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "halftone"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
