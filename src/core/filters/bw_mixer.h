// Black and white by a weighted mix of the channel codes, optionally toned
// through a colour table that stays neutral at black and white.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/registry.h"

namespace karvelo {

class BwMixerFilter final : public Filter {
public:
    using TintLut = std::array<Rgb, 256>;

    BwMixerFilter(float wr, float wg, float wb, float offset, std::unique_ptr<TintLut> tint);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    float wr() const noexcept { return wr_; }
    float wg() const noexcept { return wg_; }
    float wb() const noexcept { return wb_; }
    float offset() const noexcept { return offset_; }
    const TintLut* tint_lut() const noexcept { return tint_lut_.get(); }

    // The toning table for a hue in degrees and a strength in [0, 1].
    static std::unique_ptr<TintLut> build_tint_lut(float hue_deg, float strength);

private:
    std::unique_ptr<TintLut> tint_lut_;
    float wr_, wg_, wb_;
    float offset_;
};

class BwMixerFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "bw_mixer"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
