// A small editor for the TIFF structure of an EXIF block (offsets counted from
// the block's first byte, numbers in the block's own byte order). It fixes the
// entries that would be false for an exported file: orientation, pixel size,
// the thumbnail directory and the Software text. Every operation is total:
// a block that is not what an operation expects is left unchanged, and no
// operation reads or writes outside the block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace karvelo::formats {

inline constexpr uint16_t TIFF_ASCII = 2;
inline constexpr uint16_t TIFF_SHORT = 3;
inline constexpr uint16_t TIFF_LONG = 4;

inline constexpr uint16_t TAG_ORIENTATION = 274;
inline constexpr uint16_t TAG_SOFTWARE = 305;
inline constexpr uint16_t TAG_EXIF_IFD = 34665;
inline constexpr uint16_t TAG_PIXEL_X_DIMENSION = 40962;
inline constexpr uint16_t TAG_PIXEL_Y_DIMENSION = 40963;

// An IFD holds 1 to this many entries.
inline constexpr uint16_t MAX_IFD_ENTRIES = 512;
// Largest block set_ascii_tag may produce, so that "Exif\0\0" plus the block
// fits one APP1 segment (65533 bytes of payload).
inline constexpr uint64_t MAX_EXIF_BLOCK = 0xFFF7;

struct IfdEntry {
    uint64_t value_offset;  // position of the entry's 4-byte value field
    uint32_t count;
    uint16_t tag;
    uint16_t type;
    friend bool operator==(const IfdEntry&, const IfdEntry&) = default;
};

struct Ifd {
    std::vector<IfdEntry> entries;
    uint64_t next_ifd_field;  // position of the 4-byte next-IFD offset
};

// Parses the IFD at `offset`: nothing unless it holds 1 to 512 entries and
// lies wholly inside the block (next-IFD field included).
std::optional<Ifd> read_ifd(std::span<const uint8_t> block, bool big_endian, uint32_t offset);

// The entries whose tag differs from `tag`, in their order.
std::vector<IfdEntry> collect_other_entries(std::span<const IfdEntry> entries, uint16_t tag);

// A little-endian block with IFD0 holding Orientation 1 and Software `text`
// (bytes 0x00 and 0x80..0xFF written as '?').
std::vector<uint8_t> build_minimal_exif(std::string_view text);

// Sets the first Orientation entry (SHORT, count 1) of IFD0 to 1 when it
// holds 1..8.
void reset_exif_orientation(std::span<uint8_t> block) noexcept;

// Writes width/height into PixelXDimension/PixelYDimension of the Exif IFD.
// True when at least one entry was written. Reads the directories where
// they stand and allocates nothing, as unlink_ifd1 does.
bool patch_pixel_dimensions(std::span<uint8_t> block, uint32_t width, uint32_t height) noexcept;

// Zeroes IFD0's next-IFD offset, detaching the thumbnail directory.
bool unlink_ifd1(std::span<uint8_t> block) noexcept;

// Replaces the value of the first ASCII entry with `tag` in IFD0 when the
// new ASCII text (plus NUL) fits in the old storage, and nothing else that
// the block's directories lead to lies over a byte the write changes.
// That check walks the block's directories, in memory proportional to the
// block: the only failure that is not a false is std::bad_alloc.
bool set_ascii_in_place(std::span<uint8_t> block, uint16_t tag, std::string_view text);

// As set_ascii_in_place; when the text cannot be written in place, appends a rebuilt IFD0
// holding the entry (at an even offset) and points the header at it. The
// block stays unchanged when the result would exceed MAX_EXIF_BLOCK bytes.
bool set_ascii_tag(std::vector<uint8_t>& block, uint16_t tag, std::string_view text);

}  // namespace karvelo::formats
