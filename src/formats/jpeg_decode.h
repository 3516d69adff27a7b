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

// Files larger than this are refused before anything is read: sixteen bytes
// per pixel of the largest accepted image. Uniform noise in four components
// at full quality takes about one byte per sample, so no JPEG of a
// 30000 x 30000 photo comes near it.
inline constexpr uint64_t MAX_JPEG_FILE_BYTES = uint64_t(MAX_IMAGE_SIDE) * MAX_IMAGE_SIDE * 16;

// What the decoder reads: bytes in memory, or an open file read in bounded
// pieces, so that a file is never held whole (and whatever follows the last
// scan, such as a motion photo's video, is never read at all). Borrows both.
class JpegInput {
public:
    explicit JpegInput(std::span<const uint8_t> bytes) noexcept : bytes_(bytes), size_(bytes.size()) {}
    // `fd` open for reading and `size` bytes long; it is read with pread, so
    // its offset is left alone. Bytes beyond `size` are never read.
    static JpegInput file(int fd, uint64_t size) noexcept {
        JpegInput in{std::span<const uint8_t>()};
        in.fd_ = fd;
        in.size_ = size;
        return in;
    }

    uint64_t size() const noexcept { return size_; }
    bool in_memory() const noexcept { return fd_ < 0; }
    std::span<const uint8_t> bytes() const noexcept { return bytes_; }
    int fd() const noexcept { return fd_; }

private:
    std::span<const uint8_t> bytes_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The image format named by the file's magic number ("Png", "Jpeg", "Gif",
// "WebP", "Pnm", "Tiff", "Tga", "Dds", "Bmp", "Ico", "Hdr", "OpenExr",
// "Farbfeld", "Avif", "Qoi", "Pcx"), or nothing when none matches.
std::optional<std::string_view> detect_image_format(std::span<const uint8_t> bytes) noexcept;

// Decodes a JPEG file. The EXIF orientation is applied while decoding, so no
// second full-size buffer is needed.
//  - larger than MAX_JPEG_FILE_BYTES: Image, before anything is read;
//  - a file that cannot be read: Io;
//  - not a JPEG: NotJpeg with the detected format's name or "unknown format";
//  - a corrupt header, a side above 30000, too little data for the declared
//    size, too many scans, truncated or corrupt entropy data: Image;
//  - the output buffer or a copy of the EXIF block, the XMP packet or the
//    ICC profile cannot be allocated: Core (OutOfMemory). A metadata block
//    is never dropped for want of memory.
// A file whose only fault is a missing end marker decodes. Grey files give
// R = G = B; CMYK and YCCK files are converted to RGB. The image's buffer
// comes from `pool` when given.
Result<DecodedJpeg, FormatError> decode_jpeg(const JpegInput& input, BufferPool* pool = nullptr);
// The whole file held in memory. Pure: touches no file.
Result<DecodedJpeg, FormatError> decode_jpeg(std::span<const uint8_t> bytes, BufferPool* pool = nullptr);

// Opens the file at `path` and decodes it, read in pieces; a failure to open
// or read it is Io.
Result<DecodedJpeg, FormatError> decode_jpeg_file(const std::filesystem::path& path);

}  // namespace karvelo::formats
