// Cross-processing: slide film in negative chemistry or the other way round,
// baked into one 8-bit curve per channel.
#pragma once

#include <array>
#include <cstdint>

#include "core/registry.h"

namespace karvelo {

class CrossProcessFilter final : public Filter {
public:
    CrossProcessFilter(bool slide, float strength, float contrast);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // Entries 0..255 map red, 256..511 green, 512..767 blue.
    const std::array<uint8_t, 768>& curves() const noexcept { return curves_; }

private:
    std::array<uint8_t, 768> curves_{};
};

class CrossProcessFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "cross_process"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
