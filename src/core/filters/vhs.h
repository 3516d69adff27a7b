// VHS and CRT: a frame off a video tape (row displacement, softened luma with
// ringing, smeared and shifted chroma, lifted blacks, noise; in YIQ on the
// 8-bit values) or off a picture tube (horizontal softening, scanlines, RGB
// triad mask, corner darkening; in linear light). Every row is computed from
// its own source row, keyed by whole-frame positions.
#pragma once

#include <array>
#include <vector>

#include "core/registry.h"

namespace karvelo {

class VhsFilter final : public Filter {
public:
    struct Settings {
        float wear = 0.5f;
        float bleed = 0.5f;
        float tracking = 0.3f;
        float track_pos = 0.7f;
        uint32_t variant = 1;
        float lines = 288.0f;
        float scanlines = 0.6f;
        float mask = 0.4f;
        bool crt = false;
    };

    explicit VhsFilter(const Settings& s) noexcept : s_(s) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    MarginXY margin_xy(float long_edge) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const Settings& settings() const noexcept { return s_; }

private:
    Settings s_;
};

class VhsStage final : public Stage {
public:
    // width: of the images this stage renders (its column table in tube mode).
    VhsStage(const VhsFilter& filter, const RenderView& view, uint32_t width);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

    uint64_t luma_radius() const noexcept { return luma_radius_; }
    uint64_t smear_radius() const noexcept { return smear_radius_; }
    float chroma_shift() const noexcept { return chroma_shift_; }

private:
    // The tube's scanline pitch, scanline depth and mask depth.
    struct Tube {
        float pitch, sl, mk;
    };
    Tube tube() const noexcept;
    void tape_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const;
    void tube_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const;

    const VhsFilter& filter_;
    uint64_t luma_radius_;
    uint64_t smear_radius_;
    float chroma_shift_;
    RenderView view_;
    // Tube mode: round(SRGB_TO_LINEAR[code] * 65535) per code, and per column
    // the mask factor of R, G, B and (xf - cx)^2.
    std::array<int64_t, 256> tube_codes_{};
    std::vector<float> tube_columns_;
};

class VhsFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "vhs"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
