// Alternative prints: a contact print in one of four historic processes on a
// tinted paper with fibres and an uneven coating.
#pragma once

#include <array>
#include <vector>

#include "core/registry.h"

namespace karvelo {

struct PrintProcess {
    std::array<float, 3> paper;    // linear RGB
    std::array<float, 3> density;  // dye density weights
    float density_scale;
    float tone_gamma;
};

class AltPrintFilter final : public Filter {
public:
    // contrast and exposure in [-1, 1], texture and mix in [0, 1].
    AltPrintFilter(const PrintProcess& process, float exposure, float contrast, float texture, float mix);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // The print of one pixel with its two paper texture values.
    Rgb print_pixel(Rgb src, float fiber, float blotch) const noexcept;

    // The record of a process id; anything unknown is cyanotype.
    static const PrintProcess& process(std::string_view id) noexcept;

    // print_pixel with the sRGB decode and encode tables in hand.
    Rgb print_with(const float* decode, const float* encode, Rgb src, float fiber, float blotch) const noexcept;

private:
    std::array<float, 3> paper_rgb_;
    std::array<float, 3> dye_density_;
    float exposure_density_;
    float tone_gamma_;
    float texture_amount_;
    float print_mix_;
};

class AltPrintStage final : public Stage {
public:
    // The column part of a paper noise sample: lattice column and weight.
    struct NoiseColumn {
        uint32_t cell;
        float weight;
    };

    // For source images `width` pixels wide.
    AltPrintStage(const AltPrintFilter& filter, const RenderView& view, uint32_t width);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

    float fiber_weight() const noexcept { return fiber_weight_; }

private:
    const AltPrintFilter& filter_;
    float fiber_cell_, blotch_cell_;
    float fiber_weight_;
    float origin_x_, origin_y_;
    // Per column of the source; the fibre table stays empty while the
    // fibres are hidden.
    std::vector<NoiseColumn> fiber_columns_, blotch_columns_;
};

class AltPrintFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "alt_print"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
