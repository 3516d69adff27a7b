// The export writer: a baseline JPEG of the full-size result, rows pulled one
// at a time from a row source, carrying the source photo's EXIF (patched),
// XMP (rewritten) and ICC profile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/alloc.h"
#include "core/error.h"
#include "core/image.h"
#include "core/result.h"
#include "formats/jpeg_common.h"

namespace karvelo::formats {

struct ExportOptions {
    std::optional<std::string> software;  // EXIF Software text
    bool keep_metadata = true;            // carry the source's EXIF, XMP and ICC over
    uint8_t quality = 90;                 // 1..100 (0 counts as 1)
};

// A producer of the export's RGB rows. The writer asks for every row once, in
// increasing order, on the thread that called encode_export_jpeg.
class RowSource {
public:
    virtual ~RowSource() = default;
    // Writes row y (exactly out.size() == width pixels) into out. A failure
    // ends the export with that error.
    virtual Result<void, CoreError> fill_row(uint32_t y, std::span<Rgb> out) = 0;
};

// A row source over a finished image (the whole-image path and tests).
class ImageRowSource final : public RowSource {
public:
    explicit ImageRowSource(const RgbImage& image) : image_(image) {}
    Result<void, CoreError> fill_row(uint32_t y, std::span<Rgb> out) override;

private:
    const RgbImage& image_;
};

// Converts RGB pixels to Y, Cb and Cr planes (in.size() bytes each) with the
// export's fixed-point weights:
//   Y  = (19595 R + 38470 G +  7471 B +   32767) >> 16
//   Cb = (-11059 R - 21709 G + 32768 B + 8421375) >> 16
//   Cr = (32768 R - 27439 G -  5329 B + 8421375) >> 16
void rgb_to_ycc_row(std::span<const Rgb> in, uint8_t* y, uint8_t* cb, uint8_t* cr) noexcept;

// Chroma subsampling the export uses at a given requested quality: 4:2:0
// below 90, 4:4:4 from 90 on.
inline bool export_subsamples_chroma(uint8_t quality) noexcept { return quality < 90; }

// The application segments an export gets, in file order; each is absent
// when it is left out. Payloads are complete (signatures included).
struct ExportSegments {
    std::optional<Bytes> exif;  // APP1: "Exif\0\0" + patched TIFF block
    std::optional<Bytes> xmp;   // APP1: XMP signature + rewritten packet
    std::span<const uint8_t> icc;  // APP2 chunks; empty when left out
};

// Decides and prepares the segments of an export of width x height pixels.
// Never fails: an unusable or oversized block is left out.
ExportSegments export_segments(const JpegMetadata& metadata, uint32_t width, uint32_t height,
                               const std::optional<std::string>& software);

// The density of the export's JFIF header: the source's JFIF density when it
// is a usable one (unit 0 to 2, both values at least 1), else the EXIF
// resolution (inches or centimetres, each value rounded half away from zero
// and within 1..65535), else nothing and the header keeps libjpeg's
// default (no unit, 1:1).
std::optional<JfifDensity> export_density(const JpegMetadata& metadata);

// Encodes width x height pixels pulled from rows. Size errors come first (as
// Core); encoder errors are Encode; a row source failure is Core with its
// error. The output is one buffer that grows in place, never joined or
// copied as a whole.
Result<LargeBuffer, FormatError> encode_export_jpeg(uint32_t width, uint32_t height, RowSource& rows,
                                                    const ExportOptions& options, const JpegMetadata& metadata);
// The same, writing into `output` (reserved beforehand, for instance with
// export_output_guess bytes, so that an export that cannot get its memory
// fails before any rendering); it grows from there when the file is larger.
Result<LargeBuffer, FormatError> encode_export_jpeg(uint32_t width, uint32_t height, RowSource& rows,
                                                    const ExportOptions& options, const JpegMetadata& metadata,
                                                    LargeBuffer output);
// The room the encoder first reserves for an export of width x height.
std::size_t export_output_guess(uint32_t width, uint32_t height) noexcept;

}  // namespace karvelo::formats
