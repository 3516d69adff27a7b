// Randomly damaged EXIF blocks and XMP packets (fixed seed): the patch and
// rewrite routines never crash or touch memory outside their input (run under
// the sanitizer build), and each result is either a well-formed edit or the
// input left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/byte_order.h"
#include "formats/tiff_patch.h"
#include "formats/jpeg_common.h"
#include "formats/xmp.h"

namespace karvelo::formats {
namespace metadata_mutation_test {
namespace {

// Product name and version joined by one space; used as the short Software text and as the prefix
// of the long one.
constexpr std::string_view SOFTWARE = KARVELO_PRODUCT " " KARVELO_VERSION;

// A block with every structure the patcher walks: IFD0 (orientation, Make,
// Software of 20 bytes, Exif pointer) linked to IFD1, and an Exif IFD with the
// pixel dimensions.
std::vector<uint8_t> seed_block(ByteOrder o) {
    // All 160 bytes start at zero, so unwritten fields read as zero. The next-IFD links at 96
    // (Exif IFD) and 144 (IFD1) end the chain, and the string slots get their NUL padding.
    std::vector<uint8_t> b(160, 0);
    // Byte-order mark II for little-endian or MM for big-endian, followed by magic 42 and the IFD0
    // offset 8.
    b[0] = b[1] = o == ByteOrder::Little ? 'I' : 'M';
    put_u16(&b[2], 42, o);
    put_u32(&b[4], 8, o);
    // IFD0 holds four 12-byte entries from offset 10, ending at 58 where the next-IFD offset goes.
    // Tags are in ascending order, as TIFF directories require.
    put_u16(&b[8], 4, o);
    const uint16_t tags[4][2] = {{271, TIFF_ASCII}, {274, TIFF_SHORT}, {305, TIFF_ASCII}, {34665, TIFF_LONG}};
    const uint32_t counts[4] = {6, 1, 20, 1};
    // Make (6 bytes) and Software (20 bytes) exceed 4 bytes, so their value fields hold the
    // offsets 100 and 110. Orientation 6 and the Exif IFD offset 70 are stored inline.
    const uint32_t values[4] = {100, 6, 110, 70};
    for (int i = 0; i < 4; ++i) {
        uint8_t* e = &b[10 + 12 * i];
        put_u16(e, tags[i][0], o);
        put_u16(e + 2, tags[i][1], o);
        put_u32(e + 4, counts[i], o);
        // A SHORT value fills the first two bytes of the 4-byte value field.
        if (tags[i][1] == TIFF_SHORT) put_u16(e + 8, static_cast<uint16_t>(values[i]), o);
        else put_u32(e + 8, values[i], o);
    }
    put_u32(&b[58], 130, o);  // IFD1
    // The Exif IFD at 70 has entries at 72–83 and 84–95: width 6000 as LONG and height 4000 as
    // SHORT, so the patcher meets both value types.
    put_u16(&b[70], 2, o);    // Exif IFD
    put_u16(&b[72], TAG_PIXEL_X_DIMENSION, o);
    put_u16(&b[74], TIFF_LONG, o);
    put_u32(&b[76], 1, o);
    put_u32(&b[80], 6000, o);
    put_u16(&b[84], TAG_PIXEL_Y_DIMENSION, o);
    put_u16(&b[86], TIFF_SHORT, o);
    put_u32(&b[88], 1, o);
    put_u16(&b[92], 4000, o);
    // Each copy includes the NUL. The Software slot at 110 stays zero through 129, 20 bytes in
    // all, just before IFD1 at 130.
    std::memcpy(&b[100], "Make", 5);
    std::memcpy(&b[110], "Cam1", 5);
    put_u16(&b[130], 1, o);  // IFD1: one entry
    // Only the tag of IFD1's entry is set; its type, count and value stay zero.
    put_u16(&b[132], 513, o);
    return b;
}

void mutate(std::vector<uint8_t>& b, std::mt19937& rng) {
    // One to six edits, each drawn as: random byte (5 in 10), hostile number (2 in 10), truncation
    // (1 in 10) or insertion (2 in 10).
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits; ++k) {
        const uint32_t what = rng() % 10;
        // A truncation can empty the block; adding one byte avoids taking a position modulo zero.
        if (b.empty()) {
            b.push_back(static_cast<uint8_t>(rng()));
            continue;
        }
        const std::size_t at = rng() % b.size();
        if (what < 5) {
            b[at] = static_cast<uint8_t>(rng());
        } else if (what < 7) {
            // A hostile 16- or 32-bit number: near the block size, huge, zero.
            const uint32_t pick[] = {0, 1, 8, static_cast<uint32_t>(b.size()), static_cast<uint32_t>(b.size() - 1),
                                     0xFFFF, 0xFFFFFFFF, 0xFFFFFFF4, 512, 513};
            const uint32_t v = pick[rng() % std::size(pick)];
            const ByteOrder o = (rng() & 1) ? ByteOrder::Big : ByteOrder::Little;
            // The value goes in a random byte order, independent of the block's own, as 4 bytes if
            // they fit, else 2, else not at all.
            if (at + 4 <= b.size()) put_u32(&b[at], v, o);
            else if (at + 2 <= b.size()) put_u16(&b[at], static_cast<uint16_t>(v), o);
        } else if (what < 8) {
            // Cutting at 0 empties the block.
            b.resize(at);
        } else {
            // Inserts 0 to 39 copies of one random byte, shifting every later offset.
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), rng() % 40, static_cast<uint8_t>(rng()));
        }
    }
}

// The ASCII entry `tag` of the block's IFD0 holds `text`.
bool software_reads(const std::vector<uint8_t>& b, std::string_view text) {
    const auto order = tiff_byte_order(b);
    if (!order) return false;
    const ByteReader r(b, *order);
    // Reads IFD0 at the header's offset and checks only the first ASCII Software entry in it.
    const auto ifd = read_ifd(b, *order == ByteOrder::Big, *r.u32(4));
    if (!ifd) return false;
    for (const IfdEntry& e : ifd->entries) {
        if (e.tag != TAG_SOFTWARE || e.type != TIFF_ASCII) continue;
        // The count must cover the text plus its NUL, e.g. 21 for a 20-character text.
        if (e.count != text.size() + 1) return false;
        // value_offset is the position of the value field: values of up to 4 bytes sit there,
        // longer ones at the offset stored there.
        const uint64_t at = e.count <= 4 ? e.value_offset : *r.u32(e.value_offset);
        if (!r.has(at, e.count)) return false;
        return std::string_view(reinterpret_cast<const char*>(b.data() + at), text.size()) == text &&
               b[at + text.size()] == 0;
    }
    return false;
}

TEST(MetadataMutation, ExifPatchStaysInsideAndIsAllOrNothing) {
    std::mt19937 rng(20261216);
    const std::string long_text = std::string(SOFTWARE) + " long enough to need a rebuilt directory";
    for (int round = 0; round < 4000; ++round) {
        // Odd rounds start big-endian, even rounds little-endian.
        std::vector<uint8_t> block = seed_block(round % 2 ? ByteOrder::Big : ByteOrder::Little);
        mutate(block, rng);
        // Length after damage; the size bound at the end is taken against it.
        const std::size_t len = block.size();

        reset_exif_orientation(block);
        ASSERT_EQ(block.size(), len);

        auto before = block;
        // Each routine gets the previous one's output, so damaged or partly edited blocks feed the
        // next step.
        if (!patch_pixel_dimensions(block, 4000 + round, 3000)) {
            ASSERT_EQ(block, before) << round;
        }

        before = block;
        // On success the block must still parse, and IFD0's next-IFD field must read zero.
        if (unlink_ifd1(block)) {
            const ByteOrder o = *tiff_byte_order(block);
            const auto ifd = read_ifd(block, o == ByteOrder::Big, *ByteReader(block, o).u32(4));
            ASSERT_TRUE(ifd);
            ASSERT_EQ(*ByteReader(block, o).u32(ifd->next_ifd_field), 0u);
        } else {
            ASSERT_EQ(block, before) << round;
        }

        // Every third round uses the long text, which cannot fit the seed's 20-byte Software slot.
        const std::string_view text = round % 3 == 0 ? std::string_view(long_text) : SOFTWARE;
        before = block;
        if (set_ascii_tag(block, TAG_SOFTWARE, text)) {
            // The result may not exceed the larger of the damaged length and MAX_EXIF_BLOCK.
            ASSERT_LE(block.size(), std::max<std::size_t>(len, MAX_EXIF_BLOCK)) << round;
            ASSERT_TRUE(software_reads(block, text)) << round;
        } else {
            ASSERT_EQ(block, before) << round;
        }
    }
}

TEST(MetadataMutation, XmpRewriteKeepsSignatureAndBounds) {
    // Fragments of orientation attributes and elements, the extended-XMP flag, quotes, whitespace,
    // other namespaces, a NUL and a 0xFF byte.
    const std::vector<std::string> pieces = {
        "tiff:Orientation=\"", "<tiff:Orientation>", "xmpNote:HasExtendedXMP=\"", "\"", " ", "\n", "\t",
        "6", "8", "9", "1", "<rdf:Description ", "/>", "hdrgm:", "GCamera:MotionPhoto", "Container:Directory",
        std::string(1, '\0'), "\xFF", "abc",
    };
    std::mt19937 rng(42);
    for (int round = 0; round < 4000; ++round) {
        std::string packet;
        // Zero to 23 fragments; a quarter of the non-empty packets are then cut at a random point,
        // which may split a fragment.
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) packet += pieces[rng() % pieces.size()];
        if (rng() % 4 == 0 && !packet.empty()) packet.resize(rng() % packet.size());
        const std::vector<uint8_t> in(packet.begin(), packet.end());

        const auto out = rewrite_xmp(in);
        (void)xmp_describes_companion_data(in);
        ASSERT_GE(out.size(), XMP_SIGNATURE_LEN);
        ASSERT_LE(out.size(), in.size() + XMP_SIGNATURE_LEN);
        ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(out.data()), XMP_SIGNATURE_LEN),
                  std::string_view(XMP_SIGNATURE, XMP_SIGNATURE_LEN));
        const std::string body(out.begin() + XMP_SIGNATURE_LEN, out.end());
        // Without the extended-XMP flag, the body keeps the packet's length and no value just
        // after either opener may be 2 to 8. With the flag, only the signature and bounds are
        // checked.
        if (packet.find("xmpNote:HasExtendedXMP=\"") == std::string::npos) {
            ASSERT_EQ(body.size(), packet.size());
            for (std::string_view pat : {"tiff:Orientation=\"", "<tiff:Orientation>"}) {
                // Searching from p + 1 finds overlapping matches; a match at the very end has no
                // value byte and is skipped.
                for (std::size_t p = body.find(pat); p != std::string::npos; p = body.find(pat, p + 1)) {
                    const std::size_t v = p + pat.size();
                    if (v >= body.size()) continue;
                    ASSERT_FALSE(body[v] >= '2' && body[v] <= '8') << round << " " << packet;
                }
            }
        }
    }
}

}  // namespace
}  // namespace metadata_mutation_test
}  // namespace karvelo::formats
