// Separable blurs of single-channel float planes (row-major, width x height):
// a Gaussian blur in place with a normalised kernel and clamped edges, and a
// box blur whose window shrinks at the edges. Both run rows and columns on the
// parallel pool; each output value is computed by one worker in a fixed order,
// so results never depend on the number of workers.
//
// Working buffers are fallible allocations: a blur that cannot get its
// memory reports OutOfMemory with that buffer's size and leaves its input as
// it was.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/plane_pool.h"
#include "core/result.h"

namespace karvelo {

// 2r + 1 weights for the offsets -r..r: exp(-(i*i) / ((sigma + sigma) * sigma)),
// not normalised.
std::vector<float> gaussian_kernel(float sigma, int32_t radius);

// The tap radius the Gaussian blur uses: ceil(3 sigma), at least 1.
int32_t gaussian_radius(float sigma) noexcept;

// Replaces the plane by its Gaussian blur (rows first, then columns).
// Precondition: plane.size() == width * height, both at least 1, sigma > 0.
Result<void, CoreError> gaussian_blur_plane(std::span<float> plane, uint32_t width, uint32_t height, float sigma);

// Replaces each value of the line by the mean of the values within `radius`
// of it that exist (64-bit prefix sums).
void box_filter_line(std::span<float> line, uint32_t radius);

// The box blur of the plane whose value at (x, y) is in[(y * width + x) *
// in_stride], written to out (width * height values; every one is written).
// The input is not changed and must not overlap out. Needs no working plane
// (only a row of prefix sums per worker).
void box_blur_into(const float* in, std::size_t in_stride, std::span<float> out, uint32_t width, uint32_t height,
                   uint32_t radius_x, uint32_t radius_y);

// A new plane: the box blur of `plane` with the given radii (0 leaves that
// direction alone). The input is not changed.
Result<Plane, CoreError> box_blur_plane(std::span<const float> plane, uint32_t width, uint32_t height,
                                        uint32_t radius_x, uint32_t radius_y);

}  // namespace karvelo
