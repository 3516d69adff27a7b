/*
 * Checks the JPEG preview encoder against three rules. At every quality it writes a baseline JFIF
 * file with 8-bit tables and no chroma subsampling, and qualities outside 1–100 act as the nearest
 * limit. Its output decodes back close to the input and carries no metadata. An ICC profile is
 * embedded as APP2 chunks only when it is RGB, at least 128 bytes long and fits in fewer than 255
 * chunks. header_markers walks the segments before the scan so each test can inspect marker codes
 * and payloads.
 */
#include <gtest/gtest.h>

#include <vector>

#include "formats/jpeg_decode.h"
#include "formats/preview_encode.h"
#include "jpeg_fixtures.h"

namespace karvelo::formats {
namespace preview_encode_test {
namespace {

RgbImage random_image(uint32_t w, uint32_t h, uint32_t seed) {
    return RgbImage::from_raw(w, h, fixture::random_pixels(std::size_t(w) * h * 3, seed)).value();
}

// Returns the encoded file; if the encoder fails, the test reports its error message.
Bytes encode_ok(const RgbImage& img, uint8_t q, std::optional<std::span<const uint8_t>> icc = std::nullopt) {
    auto r = encode_rgb_jpeg(img, q, icc);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
}

struct Marker {
    uint8_t code;
    std::span<const uint8_t> payload;
};

// The markers before the first scan, with their payloads.
std::vector<Marker> header_markers(const Bytes& f) {
    std::vector<Marker> out;
    // Starts after the two-byte SOI. Each segment is FF, a code, then a big-endian length that
    // counts its own two bytes, so the payload is len - 2.
    std::size_t i = 2;
    // Stops at a byte other than FF or when fewer than four bytes remain.
    while (i + 4 <= f.size() && f[i] == 0xFF) {
        const uint8_t code = f[i + 1];
        const std::size_t len = (std::size_t(f[i + 2]) << 8) | f[i + 3];
        out.push_back({code, std::span<const uint8_t>(f).subspan(i + 4, len - 2)});
        // The SOS segment is kept, and the walk ends there because entropy-coded data follows it.
        if (code == 0xDA) break;
        i += 2 + len;
    }
    return out;
}

TEST(PreviewEncode, BaselineFourFourFourAtEveryQuality) {
    const RgbImage img = random_image(40, 24, 1);
    // 0 and 250 lie outside 1–100; the last two checks expect them to give the same bytes as 1 and
    // 100.
    for (int q : {0, 1, 10, 50, 85, 92, 100, 250}) {
        SCOPED_TRACE(q);
        const Bytes f = encode_ok(img, uint8_t(q));
        const auto markers = header_markers(f);
        ASSERT_FALSE(markers.empty());
        EXPECT_EQ(markers.front().code, 0xE0);  // JFIF first
        bool sof0 = false;
        for (const Marker& m : markers) {
            EXPECT_NE(m.code, 0xC1);  // no extended-sequential frame
            EXPECT_NE(m.code, 0xC2);
            EXPECT_NE(m.code, 0xDD);  // no restart markers
            if (m.code == 0xDB) {
                // The high nibble of the first table's byte is its precision, and 0 means 8-bit.
                EXPECT_EQ(m.payload[0] >> 4, 0) << "16-bit quantisation table";
            }
            if (m.code == 0xC0) {
                sof0 = true;
                // The SOF0 payload is precision, height (2), width (2), then the component count
                // at 5. Each component has an id, sampling and a table, so 0x11 means 1x1 sampling
                // for all three, i.e. 4:4:4.
                ASSERT_EQ(m.payload[5], 3);
                for (int c = 0; c < 3; ++c) EXPECT_EQ(m.payload[6 + 3 * c + 1], 0x11);
            }
        }
        EXPECT_TRUE(sof0);
    }
    EXPECT_EQ(encode_ok(img, 0), encode_ok(img, 1));
    EXPECT_EQ(encode_ok(img, 250), encode_ok(img, 100));
}

TEST(PreviewEncode, RoundTripsThroughTheDecoder) {
    // A single pixel at quality 0 must still encode and decode to width 1.
    const RgbImage one = RgbImage::from_raw(1, 1, {200, 30, 90}).value();
    auto d1 = decode_jpeg(encode_ok(one, 0));
    ASSERT_TRUE(d1.ok());
    EXPECT_EQ(d1.value().image.width(), 1u);

    std::vector<uint8_t> px(64 * 32 * 3);
    // Grey horizontal ramp: pixel i/3 has x = (i/3) % 64 and value 4x, so pixel 10 gets 40, up to
    // 252 at the right edge.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i / 3) % 64 * 4);
    const RgbImage img = RgbImage::from_raw(64, 32, px).value();
    auto d = decode_jpeg(encode_ok(img, 92));
    ASSERT_TRUE(d.ok());
    int worst = 0;
    for (std::size_t i = 0; i < px.size(); ++i) worst = std::max(worst, std::abs(int(d.value().image.bytes()[i]) - px[i]));
    EXPECT_LE(worst, 6);
    // No ICC was passed to the encoder, so the decoded file must carry no metadata at all.
    EXPECT_FALSE(d.value().metadata.exif || d.value().metadata.xmp || d.value().metadata.icc);
}

// Random bytes seeded by the length, with the ICC header's colour-space field at offset 16 set to
// space when the profile holds at least 20 bytes.
std::vector<uint8_t> profile(std::size_t len, const char space[4]) {
    std::vector<uint8_t> p = fixture::random_pixels(len, uint32_t(len));
    if (len >= 20) std::copy(space, space + 4, p.begin() + 16);
    return p;
}

TEST(PreviewEncode, IccProfileOnlyWhenItQualifies) {
    const RgbImage img = random_image(16, 16, 2);
    struct Case { const char* name; std::vector<uint8_t> icc; std::size_t chunks; };
    // Each APP2 chunk holds at most 65519 profile bytes (65535 less 2 length bytes and the 14-byte
    // header). So 70000 bytes need two chunks, and 254 * 65519 + 1 need 255, which the test
    // expects to be dropped.
    const Case cases[] = {
        {"RGB, 560 bytes", profile(560, "RGB "), 1},
        {"RGB, 128 bytes", profile(128, "RGB "), 1},
        {"RGB, 127 bytes", profile(127, "RGB "), 0},
        {"grey", profile(560, "GRAY"), 0},
        {"CMYK", profile(560, "CMYK"), 0},
        {"RGB, two chunks", profile(70000, "RGB "), 2},
        {"RGB, needs 255 chunks", profile(254 * 65519 + 1, "RGB "), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes f = encode_ok(img, 85, std::span<const uint8_t>(c.icc));
        std::size_t chunks = 0;
        for (const Marker& m : header_markers(f)) {
            if (m.code != 0xE2) continue;
            ++chunks;
            ASSERT_GE(m.payload.size(), 14u);
            EXPECT_EQ(std::string(m.payload.begin(), m.payload.begin() + 12), std::string("ICC_PROFILE\0", 12));
            // Sequence numbers are 1-based, and each chunk repeats the total chunk count.
            EXPECT_EQ(m.payload[12], chunks);
            EXPECT_EQ(m.payload[13], c.chunks);
        }
        EXPECT_EQ(chunks, c.chunks);
        auto d = decode_jpeg(f);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.value().metadata.icc.has_value(), c.chunks > 0);
        if (c.chunks > 0) {
            // The decoder must join the chunks back into exactly the input profile.
            EXPECT_EQ(*d.value().metadata.icc, c.icc);
        }
    }
}

}  // namespace
}  // namespace preview_encode_test
}  // namespace karvelo::formats
