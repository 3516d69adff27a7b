// Film burn: a band along one frame edge burned to white with torn
// boundaries and a white-yellow-orange-brown fringe, screened over the photo
// in linear light. The torn edges are layered value noise per variant.
#pragma once

#include <array>
#include <vector>

#include "core/registry.h"

namespace karvelo {

enum class FilmBurnSide : uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

using LinearRgb = std::array<float, 3>;

// The burn colour at level x (0 black, 100 white), linear RGB.
LinearRgb film_burn_color(float x) noexcept;

class FilmBurnFilter final : public Filter {
public:
    struct Settings {
        float position = 0.0f;
        float width = 0.4f;
        float softness = 0.0005970149f;  // long-edge units per burn level
        float ragged_amp = 1.0f;
        uint32_t seed_low = 0, seed_high = 0, seed_fringe = 0;
        FilmBurnSide side = FilmBurnSide::Right;
    };

    // ramp: the 401 colours at levels 0, 0.25, ... 100.
    FilmBurnFilter(std::vector<LinearRgb> ramp, const Settings& s) : ramp_(std::move(ramp)), s_(s) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const std::vector<LinearRgb>& ramp() const noexcept { return ramp_; }
    const Settings& settings() const noexcept { return s_; }

private:
    std::vector<LinearRgb> ramp_;
    Settings s_;
};

class FilmBurnStage final : public Stage {
public:
    FilmBurnStage(const FilmBurnFilter& filter, const RenderView& view);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

    const std::array<float, 8>& octave_weights() const noexcept { return octave_weights_; }
    float edge_softness() const noexcept { return edge_softness_; }
    float fringe_lift() const noexcept { return fringe_lift_; }

private:
    const FilmBurnFilter& filter_;
    std::array<float, 8> octave_weights_{};
    float fringe_weight_a_ = 0, fringe_weight_b_ = 0;
    float inv_long_edge_ = 1;
    float origin_x_ = 0, origin_y_ = 0;
    float frame_w_ = 1, frame_h_ = 1;
    float band_lo_ = 0, band_hi_ = 0;
    float edge_softness_ = 1;
    float fringe_freq_ = 1;
    float fringe_norm_ = 1.6f;
    float fringe_lift_ = 0;
    float reach_out_ = 0, reach_in_ = 0;
};

class FilmBurnFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "film_burn"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
