// star_reduction: makes stars smaller and dimmer in astrophotographs. Per
// channel in linear light, a square opening of the largest star size
// estimates the starless background; the signal above it is narrowed by a
// power of its normalised profile and scaled by the dim factor, only near
// stars whose peak clears the threshold.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/filter.h"
#include "core/params.h"
#include "core/plane_pool.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_star_reduction_schema();

enum class MorphOp { Minimum, Maximum };

// Working buffers of the square filter, reused between runs.
struct MorphScratch {
    Plane horizontal, forward, backward;
    std::vector<float> line, pad_row;
};

// out = minimum or maximum of `plane` (w x h) over the square window of
// radius r around each sample, the window clipped to the plane.
void morph_filter_plane(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t r, MorphOp op,
                        std::span<float> out, MorphScratch& scratch);

class StarReductionFilter final : public Filter {
public:
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t margin(float long_edge) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    bool active() const noexcept { return shrink > 1.0f || dim_factor < 1.0f; }
    // Half-width of the square window at long edge L, at least 1.
    uint64_t radius(float long_edge) const noexcept;

    float shrink = 1.0f / (0.7f * 0.7f);
    float dim_factor = 1.0f;
    float size = 0.0015f;
    float threshold = 0.03f;
};

class StarReductionFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "star_reduction"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
