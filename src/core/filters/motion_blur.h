// Motion blur: each pixel averaged in linear light along a zoom ray, a spin
// arc about a centre, or a straight segment, with jittered nearest-pixel
// samples keyed by whole-frame position.
#pragma once

#include <array>

#include "core/registry.h"

namespace karvelo {

// The kind of motion and its values.
struct MotionPath {
    enum class Tag : uint8_t { None = 0, Linear = 1, Zoom = 2, Spin = 3 };
    Tag tag = Tag::None;
    // Linear: dir_x, dir_y, length_frac. Zoom: zoom_frac. Spin: spin_angle.
    float a = 0.0f;
    float b = 0.0f;
    float c = 0.0f;

    static MotionPath none() noexcept { return {}; }
    static MotionPath linear(float dir_x, float dir_y, float length_frac) noexcept {
        return {Tag::Linear, dir_x, dir_y, length_frac};
    }
    static MotionPath zoom(float zoom_frac) noexcept { return {Tag::Zoom, zoom_frac, 0.0f, 0.0f}; }
    static MotionPath spin(float spin_angle) noexcept { return {Tag::Spin, spin_angle, 0.0f, 0.0f}; }

    float dir_x() const noexcept { return a; }
    float dir_y() const noexcept { return b; }
    float length_frac() const noexcept { return c; }
    float zoom_frac() const noexcept { return a; }
    float spin_angle() const noexcept { return a; }
};

// The 17 path fractions the spin's source area is traced at: i / 16 - 0.5.
const std::array<float, 17>& motion_blur_offsets() noexcept;

// The most samples one output pixel takes.
inline constexpr uint32_t MOTION_BLUR_MAX_SAMPLES = 128;

// Entry n (2 .. MOTION_BLUR_MAX_SAMPLES): cos and sin of the spin's step
// spin_angle / n between the samples of a pixel that takes n of them.
using MotionSpinSteps = std::array<std::array<float, 2>, MOTION_BLUR_MAX_SAMPLES + 1>;

class MotionBlurFilter final : public Filter {
public:
    MotionBlurFilter(MotionPath motion, float center_x, float center_y) noexcept;

    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const MotionPath& motion() const noexcept { return motion_; }
    float center_x() const noexcept { return center_x_; }
    float center_y() const noexcept { return center_y_; }

private:
    MotionPath motion_;
    float center_x_;
    float center_y_;
    MotionSpinSteps spin_steps_{};  // all zero unless the path is a spin
};

class MotionBlurStage final : public Stage {
public:
    MotionBlurStage(MotionPath motion, float frame_centre_x, float frame_centre_y, float length_px, float origin_x,
                    float origin_y, const MotionSpinSteps& spin_steps) noexcept
        : motion_(motion), frame_centre_x_(frame_centre_x), frame_centre_y_(frame_centre_y),
          length_px_(length_px), origin_x_(origin_x), origin_y_(origin_y), spin_steps_(spin_steps) {}

    void stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const override { copy_row(src_row, dst_row); }
    uint32_t band_rows() const override { return BAND_ROWS_16; }
    void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const override;

private:
    MotionPath motion_;
    float frame_centre_x_;
    float frame_centre_y_;
    float length_px_;
    float origin_x_;
    float origin_y_;
    MotionSpinSteps spin_steps_;
};

using MotionBlurIdentityStage = IdentityStage<MotionBlurFilter>;

class MotionBlurFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "motion_blur"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
