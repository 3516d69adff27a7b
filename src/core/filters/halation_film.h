// halation_film: the mostly red halo that bright areas get on colour film,
// from light reflected off the film base. Every pixel scatters in
// proportion to its linear brightness; clipped highlights are extrapolated
// above white with a soft knee; the scattered light is a Gaussian core plus
// a tail three times wider, weighted per colour layer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/filter.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_halation_film_schema();

class HalationFilmFilter final : public Filter {
public:
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t margin(float long_edge) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // Core sigma in render pixels, and whether there is anything to add.
    float sigma(float long_edge) const noexcept { return long_edge * radius; }
    bool active(float long_edge) const noexcept { return strength > 0.0f && sigma(long_edge) >= 0.25f; }
    // Pixels per cell of the reduced grid.
    uint32_t factor(float long_edge) const noexcept;

    float headroom_gain = 8.0f;
    float radius = 0.005f;
    float tail = 0.5f;
    float strength = 0.5f;
    float gain_r = 1.0f;
    float gain_g = 0.1f;
    float gain_b = 0.1f;
    bool normalize = true;
};

class HalationFilmFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "halation_film"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
