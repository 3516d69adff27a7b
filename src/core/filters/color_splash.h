// Colour splash: keeps the colour of pixels near a chosen hue and turns the
// rest towards grey; can show the keep weight as a mask instead.
#pragma once

#include "core/registry.h"

namespace karvelo {

struct ColorSplashSettings {
    float hue = 0.0f;        // degrees, [0, 360)
    float tolerance = 20.0f; // degrees
    float feather = 20.0f;   // degrees
    float min_chroma = 0.12f;
    float amount = 1.0f;
    bool invert = false;
    bool show_mask = false;
};

class ColorSplashFilter final : public Filter {
public:
    explicit ColorSplashFilter(const ColorSplashSettings& s) : s_(s) {}

    // Converts the row 16 pixels at a time, then 8, then one by one; every
    // pixel gets exactly splash_pixel's result.
    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    // One pixel.
    Rgb splash_pixel(Rgb p) const noexcept;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const ColorSplashSettings& settings() const noexcept { return s_; }

private:
    ColorSplashSettings s_;
};

class ColorSplashFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "color_splash"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
