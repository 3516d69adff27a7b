// Decoding a JPEG file into an upright RgbImage with its raw metadata blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/alloc.h"
#include "core/result.h"
#include "formats/jpeg_common.h"

namespace karvelo::formats {

// Files with more scans than this are refused: each scan of a progressive
// file walks every block of the image again.
inline constexpr int MAX_JPEG_SCANS = 100;

// The image format named by the file's magic number ("Png", "Jpeg", "Gif",
// "WebP", "Pnm", "Tiff", "Tga", "Dds", "Bmp", "Ico", "Hdr", "OpenExr",
// "Farbfeld", "Avif", "Qoi", "Pcx"), or nothing when none matches.
std::optional<std::string_view> detect_image_format(std::span<const uint8_t> bytes) noexcept;

// Decodes the whole file held in memory. The EXIF orientation is applied while
// decoding, so no second full-size buffer is needed. Pure: touches no file.
//  - not a JPEG: NotJpeg with the detected format's name or "unknown format";
//  - a corrupt header, a side above 30000, too little data for the declared
//    size, too many scans, truncated or corrupt entropy data: Image;
//  - the output buffer cannot be allocated: Core (OutOfMemory).
// A file whose only fault is a missing end marker decodes. Grey files give
// R = G = B; CMYK and YCCK files are converted to RGB. The image's buffer
// comes from `pool` when given.
Result<DecodedJpeg, FormatError> decode_jpeg(std::span<const uint8_t> bytes, BufferPool* pool = nullptr);

// Reads the file at `path` and decodes it; a read failure is Io.
Result<DecodedJpeg, FormatError> decode_jpeg_file(const std::filesystem::path& path);

}  // namespace karvelo::formats
