// Encoding preview JPEGs (rendered previews, zoomed regions, thumbnails).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/image.h"
#include "core/result.h"
#include "formats/jpeg_common.h"

namespace karvelo::formats {

// Baseline JPEG with a JFIF header, 4:4:4 at every quality, standard Huffman
// tables. Quality 0 counts as 1, above 100 as 100. The ICC profile is embedded
// only when it qualifies (icc_profile_qualifies) and fits; otherwise the
// preview simply has none. Previews carry no EXIF or XMP.
Result<Bytes, FormatError> encode_rgb_jpeg(const RgbImage& image, uint8_t quality,
                                           std::optional<std::span<const uint8_t>> icc);

}  // namespace karvelo::formats
