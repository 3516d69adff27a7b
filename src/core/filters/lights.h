// Shared highlight helpers of the light-effect filters (anamorphic streaks,
// lens flare, diffraction spikes): the "sources" parameter group, the
// frame's median luminance that caps the assumed highlight headroom, the
// lights plane (small isolated highlights in linear light, clipped ones
// extrapolated above white), separable Gaussian passes over planes and a
// two-sided exponential line smoothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "core/lowres.h"
#include "core/params.h"
#include "core/result.h"

namespace karvelo {

struct LightsSettings {
    std::optional<float> cached_median;  // set by analyze
    float threshold = 0.8f;              // encoded luminance from which a pixel counts as a light
    float headroom = 6.0f;               // stops above white of a fully clipped highlight
    float size = 0.02f;                  // largest light size, share of the long side
    bool auto_headroom = true;           // cap the headroom from the median luminance
};

inline constexpr std::size_t LUMA_HISTOGRAM_BINS = 4096;
using LumaHistogram = std::array<uint32_t, LUMA_HISTOGRAM_BINS>;

// threshold, headroom, auto_headroom, size.
std::vector<ParamSchema> lights_param_group();
// The group above with id "sources", placed first by every light filter.
ParamGroup lights_sources_group();
// The group's values read against the filter's own schema; no median yet.
LightsSettings read_lights_settings(const FilterSchema& schema, const ParamMap& params);

// Linear luminance histogram of one row.
LumaHistogram row_luma_histogram(const RgbImage& image, uint32_t y);
// Adds the histograms of the listed rows to `running`.
void sum_row_histograms(const RgbImage& image, std::span<const uint32_t> rows, LumaHistogram& running);
// Median linear luminance over every second row, at bin centres.
float auto_headroom_estimate(const RgbImage& image);

// The headroom in stops that extract_lights uses for `image`.
float effective_headroom(const LightsSettings& s, const RgbImage& image);

// The lights plane on `grid` (a grid over `image`); long_edge measures size.
Result<Plane, CoreError> extract_lights(const LightsSettings& s, const RgbImage& image, const LowresGrid& grid,
                                        float long_edge);

// Gaussian of each row (width cells per row) in place; nothing for width < 2
// or sigma < 0.3.
void lights_blur_rows(std::span<float> plane, std::size_t width, float sigma);
// Gaussian of each column in place; nothing for height < 2 or sigma < 0.3.
Result<void, CoreError> lights_blur_cols(std::span<float> plane, std::size_t width, std::size_t height, float sigma);
// The Gaussian of gaussian_blur_plane (every row, then every column, with the
// same normalised kernel and each cell summing its taps in the same order, so
// the same values) in place, without a copy of the whole plane.
void lights_gaussian_plane(std::span<float> plane, std::size_t width, std::size_t height, float sigma);

// One plane of lights_gaussian_planes.
struct PlaneGaussian {
    std::span<float> plane;
    std::size_t width = 0;
    std::size_t height = 0;
    float sigma = 0.0f;
};
// lights_gaussian_plane of each plane (the planes are distinct), their rows
// and then their column strips shared out among the workers together; the
// values are those of one call per plane.
void lights_gaussian_planes(std::span<const PlaneGaussian> planes);

// The column taps of a grid in separate arrays, for reading runs of columns
// eight at a time.
struct LowresColumnTaps {
    std::vector<int32_t> i0, i1;
    std::vector<float> frac;
    explicit LowresColumnTaps(const LowresGrid& g);
};
// out[i] = sample_lowres(g, plane, x0 + i, rt) for i < m, bit for bit (the
// same operations per lane), with taps made from g.
void sample_lowres_run(const LowresGrid& g, const LowresColumnTaps& taps, const float* plane, const RowTap& rt,
                       std::size_t x0, std::size_t m, float* out);

// Two-sided exponential smoothing with decay x per element, in place.
void exp_smooth_line(std::span<float> line, float x);

// A grain for par::for_range over n items whose pieces each set up scratch
// buffers of their own: about four pieces per worker, so the buffers are
// made a few times per pass rather than once per item.
std::size_t scratch_grain(std::size_t n);

// exp_smooth_line with two decays over SMOOTH_LANES lines side by side: the
// tile holds n rows of SMOOTH_LANES values, value j of line i at
// tile[j * SMOOTH_LANES + i]. On return fa and fb (n * SMOOTH_LANES each)
// hold each line smoothed with decay xa and with xb. Every line goes through
// the same operations in the same order as in exp_smooth_line, so the values
// are the same to the bit; the lines only share vector lanes.
inline constexpr std::size_t SMOOTH_LANES = 16;
void exp_smooth_pair_tile(const float* tile, std::size_t n, float xa, float xb, float* fa, float* fb);

// exp_smooth_pair_tile over up to SMOOTH_LANES lines of n values anywhere in
// a plane: value j of line i at in[j * step_j + i * step_i]. Each value of
// out (same layout; it may be in) becomes combine(a, b) of the two
// smoothings. scratch is reused between calls.
template <class Combine>
void exp_smooth_pair_lines(const float* in, float* out, std::size_t step_j, std::size_t step_i, std::size_t n,
                           std::size_t lanes, float xa, float xb, std::vector<float>& scratch, Combine&& combine) {
    constexpr std::size_t L = SMOOTH_LANES;
    if (n == 0 || lanes == 0) return;
    scratch.resize(3 * n * L);
    float* tile = scratch.data();
    float* fa = tile + n * L;
    float* fb = fa + n * L;
    // Walk the plane in its own order: along a line when the lines are its
    // rows, across the lines otherwise.
    const bool rows = step_j == 1;
    for (std::size_t a = 0; a < (rows ? lanes : n); ++a)
        for (std::size_t b = 0; b < (rows ? n : lanes); ++b) {
            const std::size_t i = rows ? a : b, j = rows ? b : a;
            tile[j * L + i] = in[j * step_j + i * step_i];
        }
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = lanes; i < L; ++i) tile[j * L + i] = 0.0f;
    exp_smooth_pair_tile(tile, n, xa, xb, fa, fb);
    for (std::size_t a = 0; a < (rows ? lanes : n); ++a)
        for (std::size_t b = 0; b < (rows ? n : lanes); ++b) {
            const std::size_t i = rows ? a : b, j = rows ? b : a;
            out[j * step_j + i * step_i] = combine(fa[j * L + i], fb[j * L + i]);
        }
}

}  // namespace karvelo
