// The export's EXIF patch sequence on arbitrary blocks. Input: width (4 bytes),
// height (4 bytes), text length (1 byte), the text, then the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "formats/byte_order.h"
#include "formats/exif_read.h"
#include "formats/tiff_patch.h"
#include "fuzz_check.h"

using namespace karvelo::formats;

namespace {

// Reads four bytes as an unsigned little-endian value, so 01 00 00 00 gives 1; the width and
// height header fields are read this way whatever byte order the block itself uses.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Returns true when every byte is below 0x80; an empty view counts as plain.
bool plain_ascii(std::string_view t) {
    for (char c : t)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Nine bytes is the smallest input: 4 + 4 + 1 header bytes, empty text and empty block; longer
    // inputs than 70000 bytes are turned away.
    if (size < 9 || size > 70000) return -1;
    const uint32_t width = le32(data), height = le32(data + 4);
    // The length byte is capped by what remains, so a byte claiming 200 in a 20-byte input takes
    // only 11 text bytes and leaves an empty block.
    const std::size_t text_len = std::min<std::size_t>(data[8], size - 9);
    const std::string_view text(reinterpret_cast<const char*>(data + 9), text_len);
    const std::vector<uint8_t> original(data + 9 + text_len, data + size);

    std::vector<uint8_t> block = original;
    // Each of these patch steps must keep the block's size; only the tag write below may change
    // it.
    reset_exif_orientation(block);
    FUZZ_CHECK(block.size() == original.size());
    // The walk that marks a block upright is the one that read its orientation.
    FUZZ_CHECK(read_exif_orientation(block) == 1);
    (void)patch_pixel_dimensions(block, width, height);
    FUZZ_CHECK(block.size() == original.size());
    (void)unlink_ifd1(block);
    FUZZ_CHECK(block.size() == original.size());

    const std::vector<uint8_t> before = block;
    const bool set = set_ascii_tag(block, TAG_SOFTWARE, text);
    // A refused write must leave the block byte for byte as it was.
    if (!set) {
        FUZZ_CHECK(block == before);
    } else {
        FUZZ_CHECK(plain_ascii(text));
        // A grown block may not pass MAX_EXIF_BLOCK.
        FUZZ_CHECK(block.size() == before.size() || block.size() <= MAX_EXIF_BLOCK);
        // The entry now reads back as the text from IFD0.
        const bool big = block[0] == 'M';
        const ByteOrder order = big ? ByteOrder::Big : ByteOrder::Little;
        const ByteReader rd(block, order);
        const uint32_t ifd0 = rd.u32(4).value();
        auto ifd = read_ifd(block, big, ifd0);
        FUZZ_CHECK(ifd.has_value());
        const IfdEntry* found = nullptr;
        for (const IfdEntry& e : ifd->entries)
            if (e.tag == TAG_SOFTWARE && e.type == TIFF_ASCII) {
                found = &e;
                break;
            }
        FUZZ_CHECK(found != nullptr);
        FUZZ_CHECK(found->count == text.size() + 1);
        // value_offset is where the entry's value field sits: texts of four bytes or fewer with
        // their NUL start there, longer ones at the offset stored in that field, e.g. "abc" (count
        // 4) inline, "abcd" (count 5) elsewhere.
        const uint64_t at = found->count <= 4 ? found->value_offset : rd.u32(found->value_offset).value();
        FUZZ_CHECK(at + found->count <= block.size());
        FUZZ_CHECK(std::memcmp(block.data() + at, text.data(), text.size()) == 0);
        FUZZ_CHECK(block[at + text.size()] == 0);
    }

    const std::vector<uint8_t> minimal = build_minimal_exif(text);
    // The minimal block is 38 bytes when the text and its NUL fit in four bytes; a longer text is
    // appended, e.g. "hello" gives 38 + 6 = 44.
    FUZZ_CHECK(minimal.size() == 38 + (text.size() + 1 > 4 ? text.size() + 1 : 0));
    FUZZ_CHECK(read_ifd(minimal, false, 8).has_value());
    FUZZ_CHECK(read_exif_orientation(minimal) == 1);
    return 0;
}
