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

// One axis of a grid of output pixels laid over the whole source: each
// output pixel takes span / out source pixels, and the window holds `count`
// of them from grid position first + phase on (phase a fraction in [0, 1)).
struct GridAxis {
    uint32_t span = 1, out = 1;
    uint32_t first = 0, count = 0;
    double phase = 0.0;
};

// The window x by y of the grid over src. The kernels read the source
// around the window wherever it has pixels, so a window whose grid spans the
// source in whole output pixels and starts at a whole one equals the same
// pixels of the whole source resampled onto that grid. A window that reaches
// past the source is Core RectOutside (in grid pixels); one source pixel per
// output pixel with no phase is a plain crop.
Result<RgbImage, FormatError> resize_rgb8_window(const RgbImage& src, const GridAxis& x, const GridAxis& y,
                                                 bool smooth);

}  // namespace karvelo::formats
