/*
 * Checks the EXIF readers against TIFF blocks built by the fixture helpers, each case once in each
 * byte order. read_exif_summary must take Make, Model and the capture time from the right
 * directory, normalise their text, and give an empty summary whenever any offset or count in the
 * block points outside it. read_exif_orientation and reset_exif_orientation run on the same set of
 * odd blocks, so the entry the decoder turns by is the one an export resets.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/exif_read.h"
#include "formats/tiff_patch.h"
#include "jpeg_fixtures.h"

namespace karvelo::formats {
namespace exif_read_test {
namespace {

using fixture::ascii;
using fixture::Field;

// Copies every byte of the view, embedded NULs included; the "sv" literals below rely on this,
// since a plain C string would end at its first NUL.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One expectation: the entries for IFD0 and for the Exif IFD, and what each of the three summary
// fields should read as, with std::nullopt meaning absent.
struct SummaryCase {
    const char* name;
    std::vector<Field> ifd0;
    std::vector<Field> exif;
    std::optional<std::string> make, model, taken_at;
};

TEST(ExifSummary, FieldsInBothByteOrders) {
    using namespace std::string_view_literals;
    // Type 2 is ASCII and the count is the full byte length with NULs, so a five-letter text
    // followed by its NUL gives count 6.
    const auto ascii_field = [](uint16_t tag, std::string_view v) {
        return Field{tag, 2, uint32_t(v.size()), bytes(v)};
    };
    const std::vector<SummaryCase> cases = {
        {"plain values",
         {ascii_field(271, "Canon\0"sv), ascii_field(272, "EOS R5\0"sv)},
         {ascii_field(36867, "2024:05:01 12:34:56\0"sv)},
         "Canon", "EOS R5", "2024:05:01 12:34:56"},
        {"blanks trimmed, single NUL absent",
         {ascii_field(271, "  Nikon \0"sv), ascii_field(272, "\0"sv)},
         {},
         "Nikon", std::nullopt, std::nullopt},
        {"only the first text counts",
         {ascii_field(271, "Sony\0Extra\0"sv), ascii_field(272, "\0Hidden\0"sv)},
         {},
         "Sony", std::nullopt, std::nullopt},
        {"unicode white space and invalid UTF-8",
         {ascii_field(271, "\xC2\xA0" "Fuji\xE3\x80\x80\0"sv), ascii_field(272, "X\xFF" "T\0"sv)},
         {},
         "Fuji", "X\xEF\xBF\xBDT", std::nullopt},
        {"no terminating NUL, short value stored in the entry",
         {ascii_field(271, "Leic"sv)},
         {},
         "Leic", std::nullopt, std::nullopt},
        {"date stored as UNDEFINED",
         {ascii_field(271, "Canon\0"sv)},
         {Field{36867, 7, 20, bytes("2024:05:01 12:34:56\0"sv)}},
         "Canon", std::nullopt, std::nullopt},
        {"date in IFD0 is not the capture time",
         {ascii_field(36867, "2024:05:01 12:34:56\0"sv)},
         {ascii_field(272, "Wrong dir\0"sv)},
         std::nullopt, std::nullopt, std::nullopt},
        {"blank-only value",
         {ascii_field(271, " \t \0"sv)},
         {},
         std::nullopt, std::nullopt, std::nullopt},
    };
    // The trace names the byte order as II or MM, so a failure says which order broke.
    for (ByteOrder o : {ByteOrder::Little, ByteOrder::Big}) {
        for (const SummaryCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (o == ByteOrder::Big ? " (MM)" : " (II)"));
            const ExifSummary s = read_exif_summary(fixture::tiff_block(o, c.ifd0, c.exif));
            EXPECT_EQ(s.make, c.make);
            EXPECT_EQ(s.model, c.model);
            EXPECT_EQ(s.taken_at, c.taken_at);
        }
    }
}

TEST(ExifSummary, StructuralFaultsGiveAnEmptySummary) {
    for (ByteOrder o : {ByteOrder::Little, ByteOrder::Big}) {
        // The good block holds two IFD0 entries, Make and then the Exif pointer, so the offsets
        // below follow from an 8-byte header, a 2-byte entry count at 8 and 12-byte entries from
        // 10.
        const std::vector<uint8_t> good = fixture::tiff_block(
            o, {{271, 2, 6, ascii(std::string_view("Canon\0", 6))}},
            {{36867, 2, 20, ascii(std::string_view("2024:05:01 12:34:56\0", 20))}});
        // Guards the cases below: without it, an empty summary could come from a bad fixture
        // rather than from the damage.
        ASSERT_TRUE(read_exif_summary(good).make);

        std::vector<std::vector<uint8_t>> broken;
        auto ifd0_past_end = good;
        // Header bytes 4..7 hold IFD0's offset; pointing 10 bytes past the end must empty the
        // whole summary.
        put_u32(&ifd0_past_end[4], uint32_t(good.size() + 10), o);
        broken.push_back(ifd0_past_end);
        auto value_past_end = good;  // Make's count grows beyond the block
        // 8 + 2 + 4 = 14 is the count field of the first entry; a 5000-byte text cannot lie inside
        // the block.
        put_u32(&value_past_end[8 + 2 + 4], 5000, o);
        broken.push_back(value_past_end);
        auto exif_ptr_past_end = good;  // the Exif pointer is IFD0's second entry
        // 8 + 2 + 12 + 8 = 30 is the value field of the second entry, which holds the Exif IFD's
        // offset.
        put_u32(&exif_ptr_past_end[8 + 2 + 12 + 8], 9999, o);
        broken.push_back(exif_ptr_past_end);
        auto ifd1_past_end = good;  // IFD0's next-IFD field
        // After two 12-byte entries, 8 + 2 + 24 = 34 is the next-IFD field; a broken link onward
        // also empties the summary although IFD0 itself is whole.
        put_u32(&ifd1_past_end[8 + 2 + 24], 9999, o);
        broken.push_back(ifd1_past_end);
        // Twenty bytes end inside the first entry, which spans bytes 10..21.
        broken.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 20));  // cut inside IFD0
        // The first two bytes are neither II nor MM, so no byte order can be chosen.
        broken.push_back(bytes("XX*\0\x08\0\0\0"));
        broken.push_back({});
        for (std::size_t i = 0; i < broken.size(); ++i) {
            const ExifSummary s = read_exif_summary(broken[i]);
            EXPECT_FALSE(s.make || s.model || s.taken_at) << "case " << i;
        }
    }
}

// The orientation the decoder applies and the orientation an export resets
// must be the same entry, or a photo would be turned twice. For a table of
// odd blocks: whenever decoding turns the picture, the reset changes the
// block, and the reset never changes a block the decoder left unturned.
TEST(ExifOrientation, AgreesWithExportReset) {
    for (ByteOrder o : {ByteOrder::Little, ByteOrder::Big}) {
        const auto sh = [o](uint16_t v) { return fixture::short_value(v, o); };
        std::vector<std::pair<const char*, std::vector<uint8_t>>> blocks = {
            {"value 6", fixture::orientation_block(o, 6)},
            {"value 1", fixture::orientation_block(o, 1)},
            {"value 0", fixture::orientation_block(o, 0)},
            {"value 9", fixture::orientation_block(o, 9)},
            {"type LONG", fixture::tiff_block(o, {{274, 4, 1, fixture::long_value(3, o)}})},
            {"count 2", fixture::tiff_block(o, {{274, 3, 2, {0, 3, 0, 3}}})},
            {"second entry counts when first is unusable",
             fixture::tiff_block(o, {{274, 4, 1, fixture::long_value(3, o)}, {274, 3, 1, sh(8)}})},
            {"first usable entry wins", fixture::tiff_block(o, {{274, 3, 1, sh(9)}, {274, 3, 1, sh(8)}})},
        };
        // An IFD0 that claims more entries than the block holds: the walk
        // stops at the first entry outside the block.
        auto overlong = fixture::tiff_block(o, {{271, 2, 4, ascii("abc")}, {274, 3, 1, sh(5)}});
        // Two entries exist but the count now says 3; the third would start at 8 + 2 + 24 = 34,
        // and the read still finds orientation 5 in the second entry (checked at the end).
        put_u16(&overlong[8], 3, o);
        blocks.push_back({"count beyond the block, entry inside", overlong});
        auto cut = fixture::tiff_block(o, {{271, 2, 4, ascii("abc")}, {274, 3, 1, sh(5)}});
        // 28 bytes keep the header, the count, the first entry and only 6 of the orientation
        // entry's 12 bytes, so its value lies past the end.
        cut.resize(8 + 2 + 12 + 6);
        blocks.push_back({"entry cut by the block end", cut});
        // A hand-laid single-entry IFD0 holding orientation 7.
        std::vector<uint8_t> low(8 + 2 + 12 + 4, 0);
        // 26 bytes: the 8-byte header, count 1 at 8, and one entry at 10 whose tag, type 3
        // (SHORT), count and value sit at 10, 12, 14 and 18.
        low[0] = low[1] = o == ByteOrder::Little ? 'I' : 'M';
        put_u16(&low[2], 42, o);
        put_u32(&low[4], 8, o);
        put_u16(&low[8], 1, o);
        put_u16(&low[10], 274, o);
        put_u16(&low[12], 3, o);
        put_u32(&low[14], 1, o);
        put_u16(&low[18], 7, o);
        blocks.push_back({"single entry", low});

        for (const auto& [name, b] : blocks) {
            SCOPED_TRACE(std::string(name) + (o == ByteOrder::Big ? " (MM)" : " (II)"));
            const uint8_t read = read_exif_orientation(b);
            std::vector<uint8_t> reset = b;
            reset_exif_orientation(reset);
            // Whatever the block held, after the reset the reader takes it as upright.
            EXPECT_EQ(read_exif_orientation(reset), 1);
            // The reset must change the bytes exactly when the reader turned the picture; a read
            // of 1 must leave the block as it was.
            EXPECT_EQ(reset != b, read != 1) << "read " << int(read);
        }
        EXPECT_EQ(read_exif_orientation(blocks[0].second), 6);
        // The LONG entry is passed over and the SHORT 8 after it counts.
        EXPECT_EQ(read_exif_orientation(blocks[6].second), 8);
        // The first SHORT entry is chosen although its value 9 is unusable, so the read is 1 and
        // the later 8 is never reached.
        EXPECT_EQ(read_exif_orientation(blocks[7].second), 1);
        EXPECT_EQ(read_exif_orientation(overlong), 5);
    }
}

}  // namespace
}  // namespace exif_read_test
}  // namespace karvelo::formats
