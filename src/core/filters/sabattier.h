// sabattier: a print flashed halfway through development. Tones above a
// threshold turn back toward dark along a soft knee (on luminance or per
// channel), and thin light Mackie lines appear along tone borders, from a
// difference of two Gaussian blurs of a reduced luminance plane.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/filter.h"
#include "core/lowres.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_sabattier_schema();

class SabattierFilter final : public Filter {
public:
    // threshold, reversal and lines in percent; mode "luma" or "channels".
    SabattierFilter(double threshold, double reversal, bool per_channel, double lines);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    uint32_t margin(float long_edge) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // The tone part of one pixel, on the 0..1 scale per channel.
    std::array<float, 3> tone(Rgb p) const noexcept;

    std::array<float, 256> curve{};  // tone curve on 8-bit codes, in [0, 1]
    float line_strength = 0.4f;
    bool per_channel = false;
};

class SabattierFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "sabattier"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
