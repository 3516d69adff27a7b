// Little planet: the photo wrapped into a disc as a panorama seen straight
// down (or up, as a tunnel), by a stereographic mapping of its rows; its
// columns run once around the frame's centre, optionally there and back.
#pragma once

#include "core/registry.h"

namespace karvelo {

class LittlePlanetFilter final : public Filter {
public:
    LittlePlanetFilter(float size, float rotate, bool tunnel, bool mirror) noexcept
        : size_(size), rotate_(rotate), tunnel_(tunnel), mirror_(mirror) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    float size() const noexcept { return size_; }
    float rotate() const noexcept { return rotate_; }
    bool tunnel() const noexcept { return tunnel_; }
    bool mirror() const noexcept { return mirror_; }

private:
    float size_, rotate_;
    bool tunnel_, mirror_;
};

class LittlePlanetStage final : public Stage {
public:
    LittlePlanetStage(const LittlePlanetFilter& filter, const RenderView& view) noexcept;
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;
    uint32_t band_rows() const override { return BAND_ROWS_16; }
    void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const override;

    // The source points of the four sub-samples of every pixel of buffer row
    // y, w pixels wide (in source-buffer coordinates, before the clamp):
    // pixel x's lanes at px + 4 x and py + 4 x. scratch holds
    // MAP_SCRATCH * 4 * w floats.
    static constexpr std::size_t MAP_SCRATCH = 4;
    void map_row(uint32_t y, uint32_t w, float* scratch, float* px, float* py) const noexcept;

private:
    float origin_x_, origin_y_;
    float centre_x_, centre_y_;
    float base_radius_;
    float full_w_, full_h_;
    float size_, rotate_;
    bool tunnel_, mirror_;
};

class LittlePlanetFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "little_planet"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
