// Separable resampling of RgbImages: Lanczos3 (widened by the reduction
// ratio) for what the user looks at, and a box kernel over the exact area
// each output pixel covers for throw-away sizes. Rows of the output are
// computed in parallel; results do not depend on the number of workers.
#pragma once

#include <cstdint>

#include "core/image.h"
#include "core/result.h"
#include "formats/jpeg_common.h"

namespace karvelo::formats {

// Scales src to exactly width x height. smooth: Lanczos3, else box.
// A zero side is Core ZeroSize; the same size gives a plain copy; a side above
// MAX_IMAGE_SIDE is Core TooLarge.
Result<RgbImage, FormatError> resize_rgb8(const RgbImage& src, uint32_t width, uint32_t height, bool smooth);

// As resize_rgb8, reading only the rectangle `area` of src (no crop copy is
// made). An area outside src is Core RectOutside; an area of the requested
// size is copied out unchanged.
Result<RgbImage, FormatError> resize_rgb8_area(const RgbImage& src, const Rect& area, uint32_t width, uint32_t height,
                                               bool smooth);

// Test hook: with `on`, the processor-specific fast paths are skipped, so a
// test can check that they give exactly what the portable code gives.
void use_portable_resampling(bool on) noexcept;

}  // namespace karvelo::formats
