// Film: a characteristic curve per channel and two octaves of grain anchored
// to the whole frame, so previews, regions and exports show the same grain.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/registry.h"

namespace karvelo {

struct FilmSettings {
    float exposure = 0.0f;  // stops
    float contrast = 1.0f;  // slope, 1 = 100 %
    float toe = 0.3f;
    float shoulder = 0.15f;
    float fade = 0.0f;
    float grain_size = 0.0005f;   // fraction of the long side
    float grain_amount = 0.028f;  // amount / 100 * 0.08
    float chroma = 0.3f;
};

class FilmFilter final : public Filter {
public:
    explicit FilmFilter(const FilmSettings& s);

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const std::array<uint8_t, 256>& tone_lut() const noexcept { return tone_lut_; }
    const std::array<float, 256>& grain_weight() const noexcept { return grain_weight_; }
    float grain_size() const noexcept { return grain_size_; }
    float grain_amount() const noexcept { return grain_amount_; }
    float chroma() const noexcept { return chroma_; }

private:
    std::array<float, 256> grain_weight_{};
    std::array<uint8_t, 256> tone_lut_{};
    float grain_size_;
    float grain_amount_;
    float chroma_;
};

class FilmCurveStage final : public Stage {
public:
    explicit FilmCurveStage(const FilmFilter& f) noexcept : filter_(f) {}
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

private:
    const FilmFilter& filter_;
};

class FilmGrainStage final : public Stage {
public:
    struct LatticeColumn {
        int32_t cell;
        float weight;
    };

    FilmGrainStage(const FilmFilter& f, std::array<std::vector<LatticeColumn>, 2> columns,
                   std::array<float, 2> inv_cell, std::array<float, 2> grain_mix, float origin_y, float amplitude);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;
    // Bands of 16 rows, so that rows in the same lattice cells share the
    // lattice values.
    uint32_t band_rows() const override;
    void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const override;

    float amplitude() const noexcept { return amplitude_; }

private:
    struct Scratch;
    void grain_row(uint32_t y, PixelSlice src, PixelSliceMut dst, Scratch& scratch) const;

    std::array<std::vector<LatticeColumn>, 2> column_lattice_;
    // Per octave: the cell of column 0, the number of lattice columns the
    // row spans (plus one), and the hashed seed of each field.
    std::array<int32_t, 2> first_cell_{};
    std::array<std::size_t, 2> cell_count_{};
    std::array<std::array<uint32_t, 4>, 2> seed_hash_{};
    const FilmFilter& filter_;
    std::array<float, 2> inv_cell_;
    std::array<float, 2> grain_mix_;
    float origin_y_;
    float amplitude_;
};

// The standard deviation of the two-octave noise, measured once.
float grain_noise_sigma();

class FilmFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "film"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
