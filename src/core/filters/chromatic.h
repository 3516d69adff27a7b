// Chromatic aberration: the red and blue images scaled about the centre of
// the whole frame, on the stored 8-bit values; green passes through.
#pragma once

#include "core/registry.h"

namespace karvelo {

class ChromaticFilter final : public Filter {
public:
    // amount in [0, 1]; red and blue shares in [-1, 1].
    ChromaticFilter(float amount, float red, float blue) noexcept : amount_(amount), red_(red), blue_(blue) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t margin(float long_edge) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    float amount() const noexcept { return amount_; }
    float red() const noexcept { return red_; }
    float blue() const noexcept { return blue_; }

private:
    float amount_;
    float red_;
    float blue_;
};

class ChromaticStage final : public Stage {
public:
    // centre_x, centre_y: the frame centre in whole-frame render pixels.
    ChromaticStage(float centre_x, float centre_y, float origin_x, float origin_y, float scale_red,
                   float scale_blue) noexcept
        : centre_x_(centre_x), centre_y_(centre_y), origin_x_(origin_x), origin_y_(origin_y),
          scale_red_(scale_red), scale_blue_(scale_blue) {}

    void stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const override { copy_row(src_row, dst_row); }
    uint32_t band_rows() const override { return BAND_ROWS_16; }
    void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const override;

    float scale_red() const noexcept { return scale_red_; }
    float scale_blue() const noexcept { return scale_blue_; }

private:
    float centre_x_;
    float centre_y_;
    float origin_x_;
    float origin_y_;
    float scale_red_;
    float scale_blue_;
};

using ChromaticIdentityStage = IdentityStage<ChromaticFilter>;

class ChromaticFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "chromatic"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
