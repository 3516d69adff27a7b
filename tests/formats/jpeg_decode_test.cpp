/*
 * Exercises decode_jpeg on files made by the fixture encoder: orientation, colour conversion,
 * agreement with plain libjpeg, metadata extraction, and the exact error text for broken, foreign
 * and oversized files. Memory tests arm inject_alloc_failure to show that a claimed 30000 x 30000
 * frame is refused before any pixel buffer. Other tests compare a decode from a file descriptor,
 * read in pieces through JpegInput::file, with a decode of the same bytes in memory, matched byte
 * for byte through outcome(). A last test feeds randomly damaged files and accepts only an image
 * or one of three error kinds.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "formats/exif_read.h"
#include "formats/jpeg_decode.h"
#include "jpeg_fixtures.h"

namespace karvelo::formats {
namespace jpeg_decode_test {
namespace {

using fixture::JpegSpec;

// Marks the test failed on error but still calls value(); used only where decoding is expected to
// succeed.
DecodedJpeg decode_ok(const std::vector<uint8_t>& file) {
    auto r = decode_jpeg(file);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
}

// "decoded" stands for success, so one string comparison covers both outcomes.
std::string decode_error(const std::vector<uint8_t>& file) {
    auto r = decode_jpeg(file);
    if (r.ok()) return "decoded";
    return r.error().message();
}

// Where output pixel (x, y) comes from in the stored W x H image.
std::pair<uint32_t, uint32_t> stored_position(int orientation, uint32_t x, uint32_t y, uint32_t W, uint32_t H) {
    // Inverse of the display turn for EXIF orientations 2..8; any other value maps to itself.
    // Example: orientation 6 with W = 45, H = 150 gives a 150-wide output whose pixel (0, 0) comes
    // from stored (0, 149), the stored bottom-left corner.
    switch (orientation) {
        case 2: return {W - 1 - x, y};
        case 3: return {W - 1 - x, H - 1 - y};
        case 4: return {x, H - 1 - y};
        case 5: return {y, x};
        case 6: return {y, H - 1 - x};
        case 7: return {W - 1 - y, H - 1 - x};
        case 8: return {W - 1 - y, x};
        default: return {x, y};
    }
}

// The same entropy-coded pixels decoded with and without an orientation tag:
// every output pixel must be the stored pixel the orientation table names.
TEST(JpegDecode, OrientationPlacesEveryPixel) {
    for (int comps : {3, 4}) {
        JpegSpec base;
        base.width = 45;    // more than one tile of turned columns
        base.height = 150;  // more than two row batches
        base.components = comps;
        base.pixels = fixture::gradient_pixels(base.width, base.height, comps);
        // The reference has no EXIF segment, so its pixels are the stored ones.
        const DecodedJpeg upright = decode_ok(fixture::encode(base));
        const uint32_t W = base.width, H = base.height;
        for (ByteOrder bo : {ByteOrder::Little, ByteOrder::Big}) {
            for (int o = 1; o <= 8; ++o) {
                SCOPED_TRACE("components " + std::to_string(comps) + " orientation " + std::to_string(o) +
                             (bo == ByteOrder::Big ? " MM" : " II"));
                JpegSpec s = base;
                // Only the EXIF segment differs from the reference, so the entropy-coded pixels
                // are the same.
                s.segments = {fixture::exif_segment(fixture::orientation_block(bo, uint16_t(o)))};
                const DecodedJpeg d = decode_ok(fixture::encode(s));
                EXPECT_EQ(d.orientation, o);
                // Orientations 5..8 exchange width and height.
                const bool swap = o >= 5;
                ASSERT_EQ(d.image.width(), swap ? H : W);
                ASSERT_EQ(d.image.height(), swap ? W : H);
                int bad = 0;
                for (uint32_t y = 0; y < d.image.height(); ++y)
                    for (uint32_t x = 0; x < d.image.width(); ++x) {
                        const auto [sx, sy] = stored_position(o, x, y, W, H);
                        // Counts mismatches rather than failing per pixel, so a wrong mapping
                        // gives one failure, not thousands.
                        bad += !(d.image.at(x, y) == upright.image.at(sx, sy));
                    }
                EXPECT_EQ(bad, 0);
            }
        }
    }
}

TEST(JpegDecode, UnusableOrientationLeavesImageUnturned) {
    JpegSpec s;
    s.width = 24;
    s.height = 8;
    s.pixels = fixture::gradient_pixels(s.width, s.height, 3);
    const DecodedJpeg plain = decode_ok(fixture::encode(s));
    EXPECT_EQ(plain.orientation, 1);
    EXPECT_FALSE(plain.metadata.exif);
    const ByteOrder le = ByteOrder::Little;
    // Each block is one the reader treats as unusable: values 0 and 9, a LONG entry and a count of
    // 2.
    const std::vector<std::vector<uint8_t>> blocks = {
        fixture::orientation_block(le, 0),
        fixture::orientation_block(le, 9),
        fixture::tiff_block(le, {{274, 4, 1, fixture::long_value(6, le)}}),     // LONG, not SHORT
        fixture::tiff_block(le, {{274, 3, 2, {6, 0, 6, 0}}}),                   // count 2
    };
    for (const auto& b : blocks) {
        s.segments = {fixture::exif_segment(b)};
        const DecodedJpeg d = decode_ok(fixture::encode(s));
        EXPECT_EQ(d.orientation, 1);
        // Unturned means pixel for pixel the decode without any EXIF.
        EXPECT_TRUE(d.image == plain.image);
        ASSERT_TRUE(d.metadata.exif);
        EXPECT_EQ(*d.metadata.exif, b);  // the block is kept byte for byte
    }
}

TEST(JpegDecode, ColourSpacesBecomeRgb) {
    // Grey: every pixel has R = G = B, equal to the grey sample (lossy, so
    // within a few codes).
    JpegSpec g;
    g.width = 32;
    g.height = 16;
    g.components = 1;
    g.pixels = fixture::gradient_pixels(g.width, g.height, 1);
    const DecodedJpeg grey = decode_ok(fixture::encode(g));
    for (uint32_t y = 0; y < g.height; ++y)
        for (uint32_t x = 0; x < g.width; ++x) {
            const Rgb p = grey.image.at(x, y);
            ASSERT_TRUE(p.r == p.g && p.g == p.b);
            // Lossy coding allows a few codes of difference from the grey sample.
            ASSERT_NEAR(p.r, g.pixels[y * g.width + x], 6);
        }

    // Flat CMYK inks: plain CMYK, Adobe-inverted CMYK and YCCK all give
    // R = (255 - C)(255 - K) / 255 and so on.
    const uint8_t ink[4] = {200, 50, 0, 30};
    // For inks {200, 50, 0, 30}: R = (55 * 225 + 127) / 255 = 49, G = (205 * 225 + 127) / 255 =
    // 181, B = 225; adding 127 rounds to nearest.
    const Rgb expected{uint8_t((55 * 225 + 127) / 255), uint8_t((205 * 225 + 127) / 255), uint8_t(225)};
    struct Case { const char* name; bool ycck, adobe; };
    for (const Case c : {Case{"CMYK", false, false}, Case{"Adobe CMYK", false, true}, Case{"YCCK", true, true}}) {
        SCOPED_TRACE(c.name);
        JpegSpec s;
        s.components = 4;
        s.ycck = c.ycck;
        s.adobe_marker = c.adobe;
        // The default JpegSpec size is used; the picture is flat, so any pixel, here (5, 7),
        // carries the ink.
        s.pixels.resize(std::size_t(s.width) * s.height * 4);
        for (std::size_t i = 0; i < s.pixels.size(); ++i) {
            const uint8_t v = ink[i % 4];
            s.pixels[i] = c.adobe ? uint8_t(255 - v) : v;  // Adobe files store inverted inks
        }
        const DecodedJpeg d = decode_ok(fixture::encode(s));
        const Rgb p = d.image.at(5, 7);
        EXPECT_NEAR(p.r, expected.r, 3);
        EXPECT_NEAR(p.g, expected.g, 3);
        EXPECT_NEAR(p.b, expected.b, 3);
    }
}

// Baseline, progressive and chroma-subsampled files give exactly what libjpeg
// itself gives.
TEST(JpegDecode, PixelsMatchPlainLibjpeg) {
    JpegSpec s;
    s.width = 50;
    s.height = 70;
    s.pixels = fixture::gradient_pixels(s.width, s.height, 3);
    for (bool progressive : {false, true}) {
        for (int samp : {1, 2}) {
            s.progressive = progressive;
            // 1 means no chroma subsampling; 2 halves chroma in both directions (4:2:0).
            s.h_samp = s.v_samp = samp;
            const std::vector<uint8_t> file = fixture::encode(s);
            const DecodedJpeg d = decode_ok(file);
            ASSERT_EQ(d.image.width(), 50u);
            ASSERT_EQ(d.image.height(), 70u);
            // plain_decode_rgb decodes the same file with libjpeg alone, so equality shows the
            // decoder changes no pixel of its own.
            const std::vector<uint8_t> expected = fixture::plain_decode_rgb(file);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), d.image.bytes().begin(), d.image.bytes().end()))
                << "progressive " << progressive << " sampling " << samp;
        }
    }
}

TEST(JpegDecode, MetadataBlocksAreCutOutOfTheirSegments) {
    const std::vector<uint8_t> tiff = fixture::orientation_block(ByteOrder::Big, 1);
    const std::vector<uint8_t> packet = fixture::ascii("<x:xmpmeta>...</x:xmpmeta>");
    std::vector<uint8_t> profile = fixture::random_pixels(1000, 7);
    // 1000 bytes split as 400 and 600 across two ICC chunks.
    const std::vector<uint8_t> part1(profile.begin(), profile.begin() + 400), part2(profile.begin() + 400, profile.end());

    JpegSpec s;
    s.pixels = fixture::gradient_pixels(s.width, s.height, 3);
    // The XMP signature is 29 bytes including its NUL.
    s.segments = {fixture::exif_segment(tiff),
                  {JPEG_APP0 + 1, fixture::with_signature(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29), packet)},
                  fixture::icc_chunk(2, 2, part2),  // out of order on purpose
                  fixture::icc_chunk(1, 2, part1)};
    // Chunks arrive as 2 then 1; the profile must be joined by chunk number, not file order.
    const DecodedJpeg d = decode_ok(fixture::encode(s));
    ASSERT_TRUE(d.metadata.exif && d.metadata.xmp && d.metadata.icc);
    EXPECT_EQ(*d.metadata.exif, tiff);
    EXPECT_EQ(*d.metadata.xmp, packet);
    EXPECT_EQ(*d.metadata.icc, profile);

    // A segment whose payload is empty is there all the same: the block is
    // present and empty.
    s.segments = {fixture::exif_segment({}),
                  {JPEG_APP0 + 1, fixture::with_signature(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29), {})},
                  fixture::icc_chunk(1, 1, {})};
    const DecodedJpeg e = decode_ok(fixture::encode(s));
    ASSERT_TRUE(e.metadata.exif && e.metadata.xmp && e.metadata.icc);
    EXPECT_TRUE(e.metadata.exif->empty() && e.metadata.xmp->empty() && e.metadata.icc->empty());
}

TEST(JpegDecode, InconsistentIccChunkSetsAreDropped) {
    const std::vector<uint8_t> a(300, 1), b(300, 2);
    const std::vector<std::vector<fixture::Segment>> sets = {
        {fixture::icc_chunk(1, 2, a)},                                   // chunk 2 missing
        {fixture::icc_chunk(1, 2, a), fixture::icc_chunk(2, 3, b)},      // counts disagree
        {fixture::icc_chunk(1, 2, a), fixture::icc_chunk(1, 2, b)},      // number 1 twice
        {fixture::icc_chunk(0, 1, a)},                                   // number 0
        {fixture::icc_chunk(1, 0, a)},                                   // count 0
        {fixture::icc_chunk(1, 1, a), fixture::icc_chunk(1, 1, b)},      // two single-chunk sets
    };
    for (std::size_t i = 0; i < sets.size(); ++i) {
        JpegSpec s;
        s.pixels = fixture::gradient_pixels(s.width, s.height, 3);
        s.segments = sets[i];
        const DecodedJpeg d = decode_ok(fixture::encode(s));
        // Any inconsistency drops the profile, yet the image still decodes at the default width of
        // 16.
        EXPECT_FALSE(d.metadata.icc) << "set " << i;
        EXPECT_EQ(d.image.width(), 16u);
    }
}

// Builds a frame header claiming other dimensions: patches the first SOF.
std::vector<uint8_t> with_frame_size(std::vector<uint8_t> f, uint16_t w, uint16_t h) {
    // Starts at 2 to skip SOI; i + 9 < size keeps i + 8 in range. After the marker come a 2-byte
    // length, precision at i + 4, height at i + 5..6 and width at i + 7..8, big-endian. 0xC0, 0xC1
    // and 0xC2 are the baseline, extended and progressive frame markers.
    for (std::size_t i = 2; i + 9 < f.size(); ++i) {
        if (f[i] == 0xFF && (f[i + 1] == 0xC0 || f[i + 1] == 0xC1 || f[i + 1] == 0xC2)) {
            f[i + 5] = uint8_t(h >> 8); f[i + 6] = uint8_t(h);
            f[i + 7] = uint8_t(w >> 8); f[i + 8] = uint8_t(w);
            return f;
        }
    }
    ADD_FAILURE() << "no frame header";
    return f;
}

TEST(JpegDecode, BrokenAndForeignFilesGiveTheirErrors) {
    JpegSpec s;
    s.width = 64;
    s.height = 48;
    s.pixels = fixture::random_pixels(std::size_t(s.width) * s.height * 3, 3);
    const std::vector<uint8_t> good = fixture::encode(s);
    s.progressive = true;
    const std::vector<uint8_t> progressive = fixture::encode(s);

    // Two thirds cuts inside the entropy-coded data.
    std::vector<uint8_t> truncated(good.begin(), good.begin() + long(good.size() * 2 / 3));
    std::vector<uint8_t> truncated_prog(progressive.begin(), progressive.begin() + long(progressive.size() * 2 / 3));
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    const std::vector<uint8_t> text = fixture::ascii("hello, this is plain text\n");
    // SOI, then a frame header of length 11: precision 8, height 0, width 16, one component
    // sampled 1 x 1, then EOI.
    const std::vector<uint8_t> zero_height = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 0, 0, 16, 1, 1, 0x11, 0, 0xFF, 0xD9};
    // A segment length of 1, shorter than the 2 bytes the length field itself takes.
    const std::vector<uint8_t> bad_length = {0xFF, 0xD8, 0xFF, 0xC0, 0, 1};

    JpegSpec wide;
    wide.width = 30001;
    wide.height = 1;
    wide.components = 1;
    wide.pixels.assign(30001, 128);

    struct Case { const char* name; std::vector<uint8_t> file; std::string message; };
    // 65501 and 65535 fail the side limit; 30000 x 30000 passes it (30000 is accepted, as
    // LimitSidesAreAccepted shows) and meets the data-size check instead.
    const Case cases[] = {
        {"png", png, "not a JPEG file: Png"},
        {"text", text, "not a JPEG file: unknown format"},
        {"empty", {}, "not a JPEG file: unknown format"},
        {"truncated", truncated, "image error: Corrupt JPEG data: premature end of data segment"},
        {"truncated progressive", truncated_prog, "image error: Corrupt JPEG data: premature end of data segment"},
        {"30001 wide", fixture::encode(wide), "image error: Image size exceeds limit"},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 20),
         "image error: JPEG datastream contains no image"},
        {"zero height", zero_height, "image error: Empty JPEG image (DNL not supported)"},
        {"bad segment length", bad_length, "image error: Bogus marker length"},
        {"claims 65501 wide", with_frame_size(good, 65501, 48), "image error: Image size exceeds limit"},
        {"claims 65535 high", with_frame_size(good, 64, 65535), "image error: Image size exceeds limit"},
        {"claims 30000 x 30000", with_frame_size(good, 30000, 30000),
         "image error: not enough data for a 30000x30000 image"},
        {"progressive claims 30000 x 30000", with_frame_size(progressive, 30000, 30000),
         "image error: not enough data for a 30000x30000 image"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_error(c.file), c.message) << c.name;
}

TEST(JpegDecode, MissingEndMarkerStillDecodes) {
    for (bool progressive : {false, true}) {
        JpegSpec s;
        s.width = 40;
        s.height = 24;
        s.progressive = progressive;
        s.pixels = fixture::random_pixels(std::size_t(s.width) * s.height * 3, 11);
        const std::vector<uint8_t> file = fixture::encode(s);
        ASSERT_EQ(file[file.size() - 2], 0xFF);
        ASSERT_EQ(file.back(), 0xD9);
        // Drops the final two bytes, the EOI marker.
        const std::vector<uint8_t> cut(file.begin(), file.end() - 2);
        const DecodedJpeg full = decode_ok(file);
        const DecodedJpeg partial = decode_ok(cut);
        EXPECT_TRUE(full.image == partial.image) << "progressive " << progressive;
    }
}

// With 30001 refused above, 30000 is the largest side accepted; a height of 1 keeps the file
// small.
TEST(JpegDecode, LimitSidesAreAccepted) {
    JpegSpec s;
    s.width = 30000;
    s.height = 1;
    s.components = 1;
    s.pixels.assign(30000, 77);
    const DecodedJpeg d = decode_ok(fixture::encode(s));
    EXPECT_EQ(d.image.width(), 30000u);
    EXPECT_EQ(d.image.height(), 1u);
    EXPECT_NEAR(d.image.at(29999, 0).r, 77, 1);
}

// The size check must not refuse honest files that compress as well as JPEG
// allows: flat pictures with optimised tables, sequential and progressive.
TEST(JpegDecode, FlatPicturesPassTheSizeCheck) {
    for (int comps : {1, 3}) {
        for (bool progressive : {false, true}) {
            JpegSpec s;
            s.width = 2000;
            s.height = 1500;
            s.components = comps;
            // Quality 10, optimised tables and flat grey 128 give about the smallest file JPEG
            // allows for 2000 x 1500, the hardest case for a check that compares file size with
            // claimed pixels.
            s.quality = 10;
            s.optimize = true;
            s.progressive = progressive;
            s.h_samp = s.v_samp = comps == 3 ? 2 : 1;
            s.pixels.assign(std::size_t(s.width) * s.height * comps, 128);
            const std::vector<uint8_t> f = fixture::encode(s);
            EXPECT_EQ(decode_error(f), "decoded") << comps << " components, progressive " << progressive
                                                 << ", " << f.size() << " bytes";
        }
    }
}

TEST(JpegDecode, SizeBombIsRefusedBeforeAnyPixelBuffer) {
    JpegSpec s;
    s.width = s.height = 16;
    s.pixels.assign(16 * 16 * 3, 90);
    // The file stays under 1000 bytes but now claims 30000 x 30000.
    const std::vector<uint8_t> bomb = with_frame_size(fixture::encode(s), 30000, 30000);
    ASSERT_LT(bomb.size(), 1000u);
    // Arm a failure for the next fallible reservation: the decoder must refuse
    // the file without reaching it (its 2.7 GB output buffer), so the
    // reservation after the decode is the one that fails.
    inject_alloc_failure(1);
    const std::string msg = decode_error(bomb);
    std::vector<uint8_t> probe;
    // Had the decoder made a fallible reservation, it would have consumed the armed failure and
    // this 16-byte resize would succeed.
    const bool probe_failed = !try_resize(probe, 16).ok();
    // Disarms, so later tests allocate normally.
    inject_alloc_failure(0);
    EXPECT_EQ(msg, "image error: not enough data for a 30000x30000 image");
    EXPECT_TRUE(probe_failed) << "the decoder reserved memory for the claimed size";
}

TEST(JpegDecode, TooManyScansAreRefused) {
    // A legal progressive script of 128 scans: DC first and refinement, then
    // every AC coefficient on its own, first pass and refinement.
    JpegSpec s;
    s.width = s.height = 32;
    s.components = 1;
    s.pixels = fixture::random_pixels(32 * 32, 5);
    std::vector<jpeg_scan_info> scans;
    // Fields follow libjpeg's jpeg_scan_info: component count, component index, Ss, Se, Ah, Al;
    // this is the DC first pass with point transform 1.
    scans.push_back({1, {0}, 0, 0, 0, 1});
    // 63 AC first passes, one coefficient each, again with Al = 1.
    for (int k = 1; k < 64; ++k) scans.push_back({1, {0}, k, k, 0, 1});
    scans.push_back({1, {0}, 0, 0, 1, 0});
    // Refinement of DC and of each AC coefficient follows: 1 + 63 + 1 + 63 = 128 scans.
    for (int k = 1; k < 64; ++k) scans.push_back({1, {0}, k, k, 1, 0});
    s.scans = scans;
    const std::vector<uint8_t> many = fixture::encode(s);
    ASSERT_FALSE(many.empty());
    EXPECT_EQ(decode_error(many), "image error: too many scans in the file");

    s.scans.resize(MAX_JPEG_SCANS / 2);  // a shorter but still legal script: DC first, then AC 1..49
    // The refusal depends only on the number of scans; with half the limit the file decodes.
    EXPECT_EQ(decode_error(fixture::encode(s)), "decoded");
}

TEST(JpegDecode, FileEntryPointReportsIo) {
    auto r = decode_jpeg_file("/nonexistent/dir/photo.jpg");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "io error: No such file or directory");
    const int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // A write-only descriptor: the first read fails with EBADF, reported as an io error.
    auto unreadable = decode_jpeg(JpegInput::file(write_only, 1000));
    ::close(write_only);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "io error: Bad file descriptor");
}

// An open file holding `bytes`, in memory.
struct MemFile {
    int fd;
    // memfd_create gives an in-memory file with a real descriptor; the size is passed to the
    // decoder separately.
    explicit MemFile(const std::vector<uint8_t>& bytes) : fd(::memfd_create("jpeg", MFD_CLOEXEC)) {
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    ~MemFile() { ::close(fd); }
};

// What one decode gave, to compare the file reader with the memory one.
std::string outcome(const Result<DecodedJpeg, FormatError>& r) {
    if (!r.ok()) return "error: " + r.error().message();
    const DecodedJpeg& d = r.value();
    const JpegMetadata& m = d.metadata;
    // Each block becomes its size and raw bytes, or "-" when absent, so absent and empty blocks
    // differ.
    const auto block = [](const std::optional<Bytes>& b) { return b ? std::to_string(b->size()) + ":" + std::string(b->begin(), b->end()) : "-"; };
    std::string s = std::to_string(d.image.width()) + "x" + std::to_string(d.image.height()) + " o" +
                    std::to_string(d.orientation) + " exif " + block(m.exif) + " icc " + block(m.icc) + " xmp " +
                    block(m.xmp);
    if (m.jfif) s += " jfif " + std::to_string(m.jfif->unit) + "/" + std::to_string(m.jfif->x) + "/" + std::to_string(m.jfif->y);
    // The raw pixel bytes are appended, so equal outcomes mean identical images.
    s.append(reinterpret_cast<const char*>(d.image.bytes().data()), d.image.byte_size());
    return s;
}

// The file is read in pieces and only as far as the image data goes; every
// file, broken or not, decodes or fails exactly as its bytes do in memory.
TEST(JpegDecode, AFileReadInPiecesDecodesAsItsBytesInMemory) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    JpegSpec big;
    big.width = 900;
    big.height = 700;
    big.quality = 98;
    big.pixels = fixture::random_pixels(std::size_t(big.width) * big.height * 3, 8);
    // Segments libjpeg skips without reading them, across several pieces.
    for (int i = 0; i < 12; ++i) big.segments.push_back({JPEG_APP0 + 3, std::vector<uint8_t>(60000, uint8_t(i))});
    // Twelve 60000-byte APP3 segments come first, 720000 bytes the decoder skips unread.
    big.segments.push_back(fixture::exif_segment(fixture::orientation_block(ByteOrder::Big, 8)));
    big.segments.push_back(fixture::icc_chunk(1, 1, std::vector<uint8_t>(300, 4)));
    const std::vector<uint8_t> whole = fixture::encode(big);
    // The cuts below assume a file well beyond 900000 bytes.
    ASSERT_GT(whole.size(), std::size_t(2) << 20);
    files.push_back({"large", whole});
    big.progressive = true;
    files.push_back({"large progressive", fixture::encode(big)});
    // The cuts fall in the header, inside the skipped segments, in the image data and just before
    // the end marker.
    for (std::size_t cut : {std::size_t(100), std::size_t(300000), std::size_t(900000), whole.size() / 2, whole.size() - 2})
        files.push_back({"cut at " + std::to_string(cut), std::vector<uint8_t>(whole.begin(), whole.begin() + long(cut))});
    std::vector<uint8_t> padded = whole;
    // 3 MiB of 0xAB after the end marker, past where the reader stops.
    padded.resize(whole.size() + (std::size_t(3) << 20), 0xAB);
    files.push_back({"padded", padded});
    files.push_back({"png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'}});
    files.push_back({"empty", {}});
    std::vector<uint8_t> tga(40, 0);
    // A TGA footer signature fills the last 18 bytes, its 17 characters and the NUL at 39, since
    // 40 - 18 = 22.
    std::memcpy(&tga[22], "TRUEVISION-XFILE.", 17);
    files.push_back({"tga", tga});
    // Randomly damaged small files, as in the test above.
    JpegSpec s;
    s.width = 40;
    s.height = 24;
    s.pixels = fixture::random_pixels(std::size_t(s.width) * s.height * 3, 21);
    s.segments = {fixture::exif_segment(fixture::orientation_block(ByteOrder::Little, 6))};
    const std::vector<uint8_t> seed = fixture::encode(s);
    std::mt19937 rng(99);
    for (int n = 0; n < 150; ++n) {
        std::vector<uint8_t> f = seed;
        for (int e = 0; e < 1 + int(rng() % 3); ++e) {
            // at is at least 2, so the SOI marker survives and most files are still taken for
            // JPEG.
            const std::size_t at = 2 + rng() % (f.size() - 2);
            if (rng() % 3 == 0) f.resize(at);
            else f[at] = uint8_t(rng());
            // Stopping below 4 bytes keeps f.size() - 2 at least 2, so the next modulo is never by
            // zero.
            if (f.size() < 4) break;
        }
        files.push_back({"damaged " + std::to_string(n), f});
    }
    int decoded = 0;
    for (const auto& [name, bytes] : files) {
        const MemFile file(bytes);
        const std::string from_file = outcome(decode_jpeg(JpegInput::file(file.fd, bytes.size())));
        EXPECT_EQ(from_file, outcome(decode_jpeg(bytes))) << name;
        // A from_file that does not start with "error: " is a successful decode.
        decoded += from_file.rfind("error: ", 0) != 0;
    }
    // More than 10 successes means pixel comparisons happened, not only matching errors.
    EXPECT_GT(decoded, 10);
}

TEST(JpegDecode, AFileFarLargerThanAnyPhotoIsRefusedUnread) {
    JpegSpec s;
    s.pixels = fixture::random_pixels(16 * 16 * 3, 2);
    const MemFile file(fixture::encode(s));
    // Past the end of what is there the file is never read: the claimed size only counts.
    EXPECT_TRUE(decode_jpeg(JpegInput::file(file.fd, MAX_JPEG_FILE_BYTES)).ok());
    // 30 << 30 is 30 GiB, over the limit, so the file is refused from its claimed size alone.
    auto r = decode_jpeg(JpegInput::file(file.fd, uint64_t(30) << 30));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "image error: the file is too large to be a JPEG of at most 30000 x 30000 pixels: 30.0 GiB");
}

}  // namespace
}  // namespace jpeg_decode_test
}  // namespace karvelo::formats

namespace karvelo::formats {
namespace jpeg_decode_test {
namespace {

// Randomly damaged files (fixed seed): every decode ends with an image or one
// of the format errors; run under the sanitizer build this also shows that no
// damage makes the decoder read or write out of bounds.
TEST(JpegDecode, DamagedFilesNeverCrash) {
    JpegSpec s;
    s.width = 40;
    s.height = 24;
    s.pixels = fixture::random_pixels(std::size_t(s.width) * s.height * 3, 21);
    // The ICC chunk gives the damage a profile to break as well.
    s.segments = {fixture::exif_segment(fixture::orientation_block(ByteOrder::Little, 6)),
                  fixture::icc_chunk(1, 1, std::vector<uint8_t>(200, 9))};
    std::vector<std::vector<uint8_t>> seeds = {fixture::encode(s)};
    s.progressive = true;
    seeds.push_back(fixture::encode(s));
    std::mt19937 rng(1234);
    int decoded = 0, failed = 0;
    for (int n = 0; n < 400; ++n) {
        // Alternates the baseline and progressive seeds.
        std::vector<uint8_t> f = seeds[n % 2];
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = 2 + rng() % (f.size() - 2);
            switch (rng() % 3) {
                case 0: f[at] = uint8_t(rng()); break;
                // Flips a single bit.
                case 1: f[at] ^= uint8_t(1u << (rng() % 8)); break;
                default: f.resize(at); break;
            }
            // Keeps f.size() - 2 at least 2 for the next modulo.
            if (f.size() < 4) break;
        }
        auto r = decode_jpeg(f);
        if (r.ok()) {
            ++decoded;
            EXPECT_GT(r.value().image.width(), 0u);
            // Runs the EXIF parser on whatever block survived, so the sanitizer covers it too.
            if (r.value().metadata.exif) (void)read_exif_summary(*r.value().metadata.exif);
        } else {
            ++failed;
            // Any error kind other than these three fails the test.
            const auto k = r.error().kind();
            EXPECT_TRUE(k == FormatError::Kind::Image || k == FormatError::Kind::NotJpeg ||
                        k == FormatError::Kind::Core)
                << r.error().message();
        }
    }
    // Both outcomes must occur, so the damage neither always breaks the file nor never reaches the
    // decoder.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace jpeg_decode_test
}  // namespace karvelo::formats
