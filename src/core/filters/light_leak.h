// Light leak: warm tongues of light entering from one frame edge (or both
// side edges), with rays and a blotchy texture, added in linear light with a
// soft exposure curve. The layout comes from a seeded hash per variant.
#pragma once

#include <array>
#include <vector>

#include "core/registry.h"

namespace karvelo {

enum class LeakEdge : uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

struct LeakTongue {
    float offset = 0.0f;     // centre along the edge, fraction of its length
    float spread = 0.0f;     // Gaussian width along the edge, same unit
    float intensity = 0.0f;  // peak
};

struct LeakLayout {
    std::vector<LeakTongue> tongues;  // 2 or 3
    uint32_t seed = 0;
    LeakEdge entry_edge = LeakEdge::Left;
};

// The tongues generated from a seed.
std::vector<LeakTongue> light_leak_tongues(uint32_t seed);

// The screen combination of the tongues' Gaussian bumps at position a.
float light_leak_profile_at(const std::vector<LeakTongue>& tongues, float a) noexcept;

class LightLeakFilter final : public Filter {
public:
    LightLeakFilter(std::vector<LeakLayout> layouts, float depth, float streaks, std::array<float, 3> colour,
                    float power)
        : layouts_(std::move(layouts)), depth_(depth), streaks_(streaks), colour_(colour), power_(power) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const std::vector<LeakLayout>& layouts() const noexcept { return layouts_; }
    float depth() const noexcept { return depth_; }
    float streaks() const noexcept { return streaks_; }
    const std::array<float, 3>& colour() const noexcept { return colour_; }
    float power() const noexcept { return power_; }

private:
    std::vector<LeakLayout> layouts_;
    float depth_;
    float streaks_;
    std::array<float, 3> colour_;
    float power_;
};

// One layout's geometry for one render.
struct LeakProfile {
    std::vector<LeakTongue> tongues;
    uint32_t seed = 0;
    LeakEdge entry_edge = LeakEdge::Left;
    std::vector<float> column_profile;  // top and bottom edges: one per column
    float along_len = 1.0f;
    float across_len = 1.0f;
    bool per_row = true;
};

class LightLeakStage final : public Stage {
public:
    LightLeakStage(std::vector<LeakProfile> profiles, const LightLeakFilter& filter, const RenderView& view);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

private:
    std::vector<LeakProfile> profiles_;
    const LightLeakFilter& filter_;
    float inv_long_;
    float origin_x_, origin_y_;
    float norm_width_, norm_height_;
};

using LightLeakIdentityStage = IdentityStage<LightLeakFilter>;

class LightLeakFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "light_leak"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
