// Lens distortion: barrel or pincushion distortion, a fisheye projection or
// its inverse, or a circular fisheye on black, about the centre of the whole
// frame. A pure resampling: 2 x 2 supersampled bilinear reads at radially
// remapped positions.
#pragma once

#include <vector>

#include "core/filters/geometry_common.h"
#include "core/registry.h"

namespace karvelo {

enum class DistortionKind : uint32_t { None = 0, Lens = 1, Fisheye = 2, InverseFisheye = 3, CircularFisheye = 4 };

struct DistortionModel {
    std::vector<float> radius_table;  // 4097 entries: source radius / output radius at r = i / 4096
    float centre_x = 0.0f;
    float centre_y = 0.0f;
    float half_diagonal = 0.0f;
    float circle_ratio = 0.0f;

    // The source point of the whole-frame point centre + (dx, dy).
    std::array<float, 2> remap(float dx, float dy) const noexcept;
    // remap on each lane, with the same operations.
    std::array<geometry::Lanes, 2> remap_lanes(geometry::Lanes dx, geometry::Lanes dy) const noexcept;
};

DistortionModel build_distortion_model(DistortionKind kind, float k, float full_width, float full_height);

class DistortionFilter final : public Filter {
public:
    DistortionFilter(DistortionKind kind, float strength) noexcept : kind_(kind), strength_(strength) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    DistortionKind kind() const noexcept { return kind_; }
    float strength() const noexcept { return strength_; }

private:
    DistortionKind kind_;
    float strength_;
};

class DistortionStage final : public Stage {
public:
    DistortionStage(DistortionModel model, const RenderView& view) noexcept
        : model_(std::move(model)), origin_x_(view.origin_x), origin_y_(view.origin_y) {}
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;
    uint32_t band_rows() const override { return BAND_ROWS_16; }
    void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const override;

private:
    DistortionModel model_;
    float origin_x_, origin_y_;
};

using DistortionIdentityStage = IdentityStage<DistortionFilter>;

class DistortionFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "distortion"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
