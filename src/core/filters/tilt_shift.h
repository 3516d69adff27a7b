// Tilt-shift: a sharp band across the frame with blur growing away from it,
// read from four pre-blurred reduced copies in linear light, and a colour
// boost over the whole frame.
#pragma once

#include <vector>

#include "core/lowres.h"
#include "core/registry.h"

namespace karvelo {

class TiltShiftFilter final : public Filter {
public:
    struct Settings {
        float position = 0.55f;    // focus line height, fraction of the frame height
        float angle = 0.0f;        // radians
        float band = 0.1f;         // sharp band width, fraction of the long side
        float transition = 0.2f;   // fraction of the long side, at least 0.001
        float blur = 0.01f;        // largest sigma, fraction of the long side
        float saturation = 0.2f;   // colour boost, 0..1
    };

    explicit TiltShiftFilter(const Settings& s) noexcept : s_(s) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t margin(float long_edge) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const Settings& settings() const noexcept { return s_; }

private:
    Settings s_;
};

// One pre-blurred reduced copy of the image.
struct TiltShiftLevel {
    LowresGrid grid;
    Plane red, green, blue;
};

// The four levels (finest first) for a largest sigma of sigma_max px, their
// cells laid from the frame position (origin_x, origin_y) of src's corner.
Result<std::vector<TiltShiftLevel>, CoreError> tilt_shift_levels(const RgbImage& src, float sigma_max, float origin_x,
                                                                 float origin_y);

class TiltShiftStage final : public Stage {
public:
    TiltShiftStage(std::vector<TiltShiftLevel> levels, const TiltShiftFilter& filter, const RenderView& view);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

    const std::vector<TiltShiftLevel>& levels() const noexcept { return levels_; }

private:
    std::vector<TiltShiftLevel> levels_;
    const TiltShiftFilter& filter_;
    float line_x_, line_y_;
    float normal_x_, normal_y_;
    float half_band_;
    float transition_px_;
};

class TiltShiftFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "tilt_shift"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
