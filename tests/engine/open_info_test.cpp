// What Session::open reports about a photo's EXIF data: make, model and
// capture time as the file stores them (trimmed), the EXIF and ICC flags and
// the orientation, for camera files in both byte orders.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/fixture.h"
#include "formats/jpeg_fixtures.h"

namespace karvelo {
namespace open_info_test {
namespace {

namespace fx = formats::fixture;
using formats::ByteOrder;

// TIFF field type codes as stored in each directory entry.
constexpr uint16_t ASCII = 2, SHORT = 3, UNDEFINED = 7;

// The count is the byte length including the NUL. Callers build string_views with explicit sizes
// so that embedded NULs are kept.
fx::Field text_field(uint16_t tag, std::string_view with_nul, uint16_t type = ASCII) {
    return {tag, type, uint32_t(with_nul.size()), fx::ascii(with_nul)};
}

// Builds a 24 x 16 gradient JPEG carrying the given TIFF block as its EXIF segment.
std::vector<uint8_t> camera_file(const std::vector<uint8_t>& tiff, bool with_icc = false) {
    fx::JpegSpec spec;
    spec.width = 24;
    spec.height = 16;
    spec.pixels = fx::gradient_pixels(spec.width, spec.height, 3);
    spec.segments.push_back(fx::exif_segment(tiff));
    if (with_icc) {
        // A 200-byte ICC profile whose first four bytes give its size big-endian and whose bytes
        // 16 to 19 name the RGB colour space. It is sent as chunk 1 of 1.
        std::vector<uint8_t> icc(200, 0);
        icc[0] = 0, icc[1] = 0, icc[2] = 0, icc[3] = 200;
        std::memcpy(&icc[16], "RGB ", 4);
        spec.segments.push_back(fx::icc_chunk(1, 1, icc));
    }
    return fx::encode(spec);
}

TEST(OpenInfo, CameraFieldsInBothByteOrders) {
    for (ByteOrder o : {ByteOrder::Little, ByteOrder::Big}) {
        SCOPED_TRACE(o == ByteOrder::Little ? "II" : "MM");
        // Tags 271, 272 and 274 are make, model and orientation in IFD0; 36867, the original
        // capture time, goes in the Exif directory. The make's leading and trailing spaces are
        // trimmed away.
        const auto tiff = fx::tiff_block(
            o,
            {text_field(271, std::string_view("  Nikon \0", 9)), text_field(272, std::string_view("Z 6\0", 4)),
             {274, SHORT, 1, fx::short_value(6, o)}},
            {text_field(36867, std::string_view("2024:05:06 07:08:09\0", 20))});
        test::Fixture f;
        auto r = f.session.open(camera_file(tiff, true), "cam.jpg");
        ASSERT_TRUE(r.ok()) << r.error().message();
        const ImageInfo& info = r.value();
        EXPECT_EQ(info.make, std::optional<std::string>("Nikon"));
        EXPECT_EQ(info.model, std::optional<std::string>("Z 6"));
        EXPECT_EQ(info.taken_at, std::optional<std::string>("2024:05:06 07:08:09"));
        EXPECT_TRUE(info.has_exif);
        EXPECT_TRUE(info.has_icc);
        EXPECT_EQ(info.orientation, 6);
        EXPECT_EQ(info.width, 16u);  // stored 24 x 16, turned upright
        EXPECT_EQ(info.height, 24u);
        // The session keeps the same summary that open returned.
        ASSERT_TRUE(f.session.info());
        EXPECT_EQ(f.session.info()->make, info.make);
    }
}

TEST(OpenInfo, UnusableFieldsAreAbsent) {
    const ByteOrder o = ByteOrder::Little;
    struct Case {
        const char* what;
        std::vector<uint8_t> tiff;
        std::optional<std::string> make, model, taken_at;
    } cases[] = {
        {"blank make, NUL model, undefined-type capture time",
         fx::tiff_block(o, {text_field(271, std::string_view("   \0", 4)), text_field(272, std::string_view("\0", 1))},
                        {text_field(36867, std::string_view("2024:05:06 07:08:09\0", 20), UNDEFINED)}),
         std::nullopt, std::nullopt, std::nullopt},
        {"capture time in IFD0 instead of the Exif directory",
         fx::tiff_block(o, {text_field(272, std::string_view("X100\0", 5)),
                            text_field(36867, std::string_view("2024:05:06 07:08:09\0", 20))}),
         std::nullopt, "X100", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Fixture f;
        auto r = f.session.open(camera_file(c.tiff), "cam.jpg");
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r.value().make, c.make);
        EXPECT_EQ(r.value().model, c.model);
        EXPECT_EQ(r.value().taken_at, c.taken_at);
        EXPECT_TRUE(r.value().has_exif);
        EXPECT_FALSE(r.value().has_icc);
        // With no orientation tag, orientation is 1 while has_exif stays true.
        EXPECT_EQ(r.value().orientation, 1);
    }
}

// Opening a photo without EXIF after one with it must not leave the earlier make, model or time
// behind.
TEST(OpenInfo, NextPhotoWithoutExifClearsTheSummary) {
    const ByteOrder o = ByteOrder::Big;
    test::Fixture f;
    ASSERT_TRUE(f.session.open(camera_file(fx::tiff_block(o, {text_field(271, std::string_view("Canon\0", 6))})), "a.jpg")
                    .ok());
    ASSERT_EQ(f.session.info()->make, std::optional<std::string>("Canon"));
    auto r = f.session.open(test::jpeg_of(test::pattern(8, 8)), "b.jpg");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r.value().make || r.value().model || r.value().taken_at);
    EXPECT_FALSE(r.value().has_exif);
    EXPECT_FALSE(f.session.info()->make);
    // The summary also takes the new file's name.
    EXPECT_EQ(f.session.info()->name, "b.jpg");
}

}  // namespace
}  // namespace open_info_test
}  // namespace karvelo
