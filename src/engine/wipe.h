// The before/after wipe: joins a row of the unfiltered photo and a row of the
// rendered result at a split column, with a light divider between them.
#pragma once

#include <cstdint>

#include "core/image.h"

namespace karvelo {

// Colour of the divider line.
inline constexpr Rgb WIPE_DIVIDER{231, 234, 243};

// Where a compare export splits and how wide its divider is.
struct WipeGeometry {
    uint32_t split_x = 0;  // first column taken from the result
    uint32_t line = 0;     // divider width in pixels
};

// split_x = round(width * clamp(at, 0, 1)) (NaN counts as 0);
// line = max(2, round(max(width, height) / 800)).
WipeGeometry wipe_geometry(uint32_t width, uint32_t height, float at) noexcept;

// out = source_row left of split_x, rendered_row from split_x on, then the
// divider of `line` pixels centred on the split and one darkened pixel on
// either side of it. All three rows have the same length; out may not alias
// either input.
void compose_wipe_row(PixelSlice source_row, PixelSlice rendered_row, PixelSliceMut out, uint32_t split_x,
                      uint32_t line) noexcept;

}  // namespace karvelo
