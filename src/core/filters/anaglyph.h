// Anaglyph: a red-cyan stereo image from one photo. Each row is shifted in
// opposite directions for the two eyes, by a tilted ground plane or a flat
// depth; the left view goes to red, the right one to green and blue.
#pragma once

#include "core/registry.h"

namespace karvelo {

class AnaglyphFilter final : public Filter {
public:
    AnaglyphFilter(bool ground, float horizon, float separation, uint8_t colors) noexcept
        : ground_(ground), horizon_(horizon), separation_(separation), colors_(colors) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    uint32_t margin(float long_edge) const override;
    MarginXY margin_xy(float long_edge) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    bool ground() const noexcept { return ground_; }
    float horizon() const noexcept { return horizon_; }
    float separation() const noexcept { return separation_; }
    uint8_t colors() const noexcept { return colors_; }

private:
    bool ground_;
    float horizon_;
    float separation_;
    uint8_t colors_;
};

class AnaglyphStage final : public Stage {
public:
    AnaglyphStage(const AnaglyphFilter& filter, const RenderView& view) noexcept;
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

    // The shift d of row y (negative: behind the screen).
    float row_shift(uint32_t y) const noexcept;

private:
    bool ground_;
    float horizon_;
    float disparity_;
    float origin_y_;
    float full_height_;
    uint8_t colors_;
};

class AnaglyphFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "anaglyph"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
