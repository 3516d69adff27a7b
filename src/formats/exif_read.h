// Reading the few EXIF facts the application shows or acts on: the
// orientation of the stored pixels, and camera make, model and capture time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/byte_order.h"

namespace karvelo::formats {

// The orientation (1..8) of an EXIF block, 1 when it declares none or an
// unusable one. Uses exactly the walk of reset_exif_orientation, so a photo
// turned upright on decoding is also marked upright on export.
uint8_t read_exif_orientation(std::span<const uint8_t> exif) noexcept;

// The resolution declared in IFD0: XResolution (282) and YResolution (283),
// each one RATIONAL, in ResolutionUnit (296: 1 no absolute unit, 2 inch,
// 3 centimetre; 2 when absent).
struct ExifResolution {
    double x = 0, y = 0;
    uint16_t unit = 2;
};
// Nothing unless both values are there, of that type, with a denominator
// other than 0. Walks IFD0 only, as read_exif_orientation does.
std::optional<ExifResolution> read_exif_resolution(std::span<const uint8_t> exif) noexcept;

enum class ExifDir { Ifd0, Exif };

// A strictly parsed EXIF block: IFD0, the thumbnail IFD (IFD1, checked but
// never searched) and the Exif sub-IFD. Any structural fault fails the parse.
class ExifData {
public:
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        uint64_t value_pos;  // where the value's bytes start (field or out of line); 0 for unknown types
    };

    // Copies the block.
    static std::optional<ExifData> parse(std::span<const uint8_t> block);

    // The first entry with this tag in the directory of the primary image.
    const Entry* find(uint16_t tag, ExifDir dir) const noexcept;
    // An ASCII entry's stored bytes split at NUL bytes (a trailing NUL ends the
    // last text, it does not start an empty one). Nothing for other types.
    std::optional<std::vector<std::string>> ascii_texts(const Entry& e) const;

private:
    std::vector<uint8_t> block_;
    ByteOrder order_ = ByteOrder::Little;
    std::vector<Entry> ifd0_, exif_;
};

// The first text of an ASCII field, made valid UTF-8 (U+FFFD for invalid
// sequences) and trimmed of Unicode white space; absent when the field is
// missing, not ASCII, or empty after trimming.
std::optional<std::string> exif_ascii_field(const ExifData& data, uint16_t tag, ExifDir dir);

struct ExifSummary {
    std::optional<std::string> make;      // tag 271, IFD0
    std::optional<std::string> model;     // tag 272, IFD0
    std::optional<std::string> taken_at;  // tag 36867 (DateTimeOriginal), Exif IFD
};

// Never fails: an unparsable block gives all three fields absent.
ExifSummary read_exif_summary(std::span<const uint8_t> exif);

// Bytes to UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
// Trims leading and trailing Unicode White_Space from valid UTF-8.
std::string trim_unicode_space(const std::string& s);

}  // namespace karvelo::formats
