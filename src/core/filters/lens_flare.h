// lens_flare: reflections of the frame's brightest lights between the lens
// elements: aperture-shaped ghosts on the line from each light through the
// frame centre, a soft glow and a thin rainbow ring around the light. The
// lights are found once on the whole analysed image, so ghosts land in a
// zoomed region even when their light lies outside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/filter.h"
#include "core/filters/lights.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

FilterSchema build_lens_flare_schema();

struct LightSource {
    float x = 0, y = 0;     // centroid, fractions of the long side from the top-left
    float weight = 0;       // energy, in units of the long side squared
    float r = 1, g = 1, b = 1;  // colour, largest channel 1
};

// P > 0 and no smaller than any of its neighbours inside the plane.
bool is_flare_peak(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t index) noexcept;

// The mean linear colour of cell `index` of `grid` over `image`: bit for bit
// the cell's value in reduce_planes of the linear channels.
std::array<float, 3> flare_cell_linear_rgb(const LowresGrid& grid, const RgbImage& image, std::size_t index) noexcept;

// The strongest compact lights of the image, at most `lights` of them.
Result<std::vector<LightSource>, CoreError> detect_flare_sources(const LightsSettings& settings, const RgbImage& image,
                                                                 uint64_t lights);

// One drawable element of a flare.
struct FlareElement {
    uint32_t kind = 0;  // 0 ghost disc or polygon, 1 ring, 2 glow
    uint32_t blades = 0;  // kind 0
    float width = 0;      // kind 1: ring width; kind 2: glow radius (pixels)
    float cx = 0, cy = 0;
    std::array<float, 3> radius{};
    std::array<float, 3> intensity{};
    float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

class LensFlareFilter final : public Filter {
public:
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    Result<void, CoreError> analyze(const RgbImage& image) override;
    bool needs_analysis() const override { return strength > 0.0f || glow > 0.0f || ring > 0.0f; }
    std::span<const std::string_view> analysis_params() const override;
    bool adopt_analysis(Filter& earlier) noexcept override;
    void adopt_image_measures(const Filter& earlier) noexcept override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    // The elements of the given lights at a render of this view, in build order.
    std::vector<FlareElement> build_elements(std::span<const LightSource> lights, const RenderView& view) const;

    std::optional<std::vector<LightSource>> sources;
    LightsSettings settings;
    uint64_t lights = 1;
    float strength = 0.5f;
    float ghost_size = 1.0f;
    uint32_t blades = 6;
    float dispersion = 0.4f;
    float ring = 0.0f;
    float glow = 0.25f;

private:
    // The image's median taken over from the entry this one replaced; used
    // and dropped by the next analysis.
    std::optional<float> adopted_median_;
};

class LensFlareFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "lens_flare"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
