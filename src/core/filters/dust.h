// Dust and scratches: specks, long scratches along the film's travel and
// curly hairs, drawn with antialiased coverage in one colour in linear light.
// Every item comes from a counter-based generator seeded by the variant, in
// whole-frame coordinates, so all scales and regions show the same debris.
#pragma once

#include <array>
#include <vector>

#include "core/registry.h"

namespace karvelo {

class DustFilter final : public Filter {
public:
    struct Settings {
        uint32_t speck_count = 0;
        uint32_t scratch_count = 0;
        uint32_t hair_count = 0;
        float size = 1.0f;
        uint32_t variant = 1;
        std::array<float, 3> dust_color{};
    };

    explicit DustFilter(const Settings& s) noexcept : s_(s) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const Settings& settings() const noexcept { return s_; }

private:
    Settings s_;
};

struct DustSegment {
    float x0, y0, x1, y1;
};

// One generated item, in whole-frame render pixels.
struct DustItem {
    enum class Kind : uint8_t { Speck = 0, Scratch = 1, Hair = 2 };
    Kind kind = Kind::Speck;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // no coverage outside this box
    float opacity = 0;
    // Speck.
    float radius = 0, aspect = 1, cos_angle = 1, sin_angle = 0, feather = 1;
    uint32_t noise_seed = 0;
    float centre_x = 0, centre_y = 0;
    std::array<std::array<float, 2>, 4> lobes{};  // harmonics 2, 3, 5, 7: (amplitude, phase)
    // Scratch.
    bool along_x = true;
    float start = 0, end = 0, cross = 0, slope = 0;
    float wobble_amp = 0, wobble_freq = 0, wobble_phase = 0;
    float half_width = 0;  // also the hair's
    float break_freq = 0;
    // Hair.
    std::vector<DustSegment> strokes;
};

// Every item of a render: specks, then scratches, then hairs.
std::vector<DustItem> dust_items(const DustFilter::Settings& s, const RenderView& view);

class DustStage final : public Stage {
public:
    DustStage(std::vector<DustItem> items, std::array<float, 3> dust_color, const RenderView& view)
        : items_(std::move(items)), dust_color_(dust_color), origin_x_(view.origin_x), origin_y_(view.origin_y) {}
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

    const std::vector<DustItem>& items() const noexcept { return items_; }

private:
    std::vector<DustItem> items_;
    std::array<float, 3> dust_color_;
    float origin_x_, origin_y_;
};

using DustIdentityStage = IdentityStage<DustFilter>;

class DustFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "dust"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
