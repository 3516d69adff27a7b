/*
 * Tests the JPEG export path. rgb_to_ycc_row is checked against its fixed-point formula at many
 * row lengths. encode_export_jpeg is checked for size errors, quality-driven chroma sampling and
 * quantisers, pixel fidelity, which application segments are written and their order and content,
 * the JFIF density, in-order row pulling, allocation failures, and byte-identity with a plain
 * libjpeg encode of the same rows. Most tests encode through the local `encode` helper, then
 * either walk the marker segments before the first scan (segments_before_scan, named by layout) or
 * decode with plain libjpeg (plain_decode). Images, noise and EXIF blocks come from seeded or
 * byte-by-byte builders, so every run sees the same input.
 */
#include "formats/jpeg_write.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "core/alloc.h"
#include "formats/byte_order.h"
#include "formats/tiff_patch.h"
#include "jpeg_fixtures.h"

namespace karvelo::formats {
namespace jpeg_write_test {
namespace {

// Adjacent string literals join into one, giving the Software text passed to the exporter and to
// build_minimal_exif.
constexpr std::string_view SOFTWARE = KARVELO_PRODUCT " " KARVELO_VERSION;

// `payload` holds the bytes after the marker and its two length bytes.
struct Segment {
    uint8_t marker;
    Bytes payload;
};

// The marker segments in front of the first scan, as written in the file.
std::vector<Segment> segments_before_scan(const Bytes& file) {
    std::vector<Segment> out;
    EXPECT_GE(file.size(), 4u);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    // Starts after SOI. The walk stops at SOS (0xDA), at any byte that is not 0xFF, or when fewer
    // than 4 bytes remain, so segments after the first scan are never listed.
    std::size_t i = 2;
    while (i + 4 <= file.size() && file[i] == 0xFF && file[i + 1] != 0xDA) {
        // The big-endian length counts its own two bytes. Example: FF E0 00 10 gives len 16, a
        // 14-byte payload, and the next marker at i + 18.
        const std::size_t len = (std::size_t(file[i + 2]) << 8) | file[i + 3];
        // A length below 2 cannot cover its own field, and one that runs past the end would read
        // outside `file`; either ends the walk with a failure.
        if (len < 2 || i + 2 + len > file.size()) {
            ADD_FAILURE() << "bad segment length at " << i;
            break;
        }
        out.push_back({file[i + 1], Bytes(file.begin() + i + 4, file.begin() + i + 2 + len)});
        i += 2 + len;
    }
    return out;
}

bool starts_with(const Bytes& b, std::string_view s) {
    return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

// A short name for each segment: "APP0", "EXIF", "XMP", "ICC", "DQT", ...
std::vector<std::string> layout(const Bytes& file) {
    std::vector<std::string> names;
    for (const Segment& s : segments_before_scan(file)) {
        // APP0 is named by its JFIF signature. An APP1 with neither the Exif nor the XMP
        // signature, or an APP2 without the ICC signature, falls through to "other".
        if (s.marker == 0xE0) names.push_back(starts_with(s.payload, std::string_view("JFIF\0", 5)) ? "JFIF" : "APP0");
        else if (s.marker == 0xE1 && starts_with(s.payload, std::string_view("Exif\0\0", 6))) names.push_back("EXIF");
        else if (s.marker == 0xE1 && starts_with(s.payload, std::string_view(XMP_SIGNATURE, XMP_SIGNATURE_LEN)))
            names.push_back("XMP");
        else if (s.marker == 0xE2 && starts_with(s.payload, std::string_view("ICC_PROFILE\0", 12)))
            names.push_back("ICC");
        else if (s.marker == 0xDB) names.push_back("DQT");
        else if (s.marker == 0xC0) names.push_back("SOF0");
        else if (s.marker == 0xC4) names.push_back("DHT");
        else names.push_back("other");
    }
    return names;
}

// Decodes with plain libjpeg (no markers kept) and reports the sampling of
// the luma component.
struct PlainDecoded {
    uint32_t width = 0, height = 0;
    int luma_h = 0, luma_v = 0;
    Bytes rgb;
};
PlainDecoded plain_decode(std::span<const uint8_t> file) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr e{};
    d.err = jpeg_std_error(&e);  // a broken file here is a failed test anyway
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), file.size());
    jpeg_read_header(&d, TRUE);
    PlainDecoded out;
    // Read from the frame header right after jpeg_read_header; these are the factors the file
    // declares, independent of the decoder's upsampling.
    out.luma_h = d.comp_info[0].h_samp_factor;
    out.luma_v = d.comp_info[0].v_samp_factor;
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out.width = d.output_width;
    out.height = d.output_height;
    out.rgb.resize(std::size_t(out.width) * out.height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.rgb.data() + std::size_t(d.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

RgbImage pattern_image(uint32_t w, uint32_t h) {
    auto img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y) {
        auto row = img.row_mut(y);
        for (uint32_t x = 0; x < w; ++x)
            row[x] = Rgb{uint8_t(x * 255 / std::max(1u, w - 1)), uint8_t(y * 255 / std::max(1u, h - 1)),
                         uint8_t((x + y) % 256)};
    }
    return img;
}

// Filler bytes (i * 7 + 3, wrapped to 8 bits), with "RGB " at offset 16, the colour-space field of
// an ICC header. The size must be at least 20.
Bytes rgb_icc(std::size_t size) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = uint8_t(i * 7 + 3);
    std::memcpy(&p[16], "RGB ", 4);
    return p;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Records a test failure with the error message and returns empty Bytes if the export fails.
Bytes encode(const RgbImage& img, const ExportOptions& opt, const JpegMetadata& meta = {}) {
    ImageRowSource rows(img);
    auto r = encode_export_jpeg(img.width(), img.height(), rows, opt, meta);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? Bytes(r->begin(), r->end()) : Bytes{};
}

TEST(RgbToYcc, FixedPointWeights) {
    struct Case {
        Rgb in;
        uint8_t y, cb, cr;
    };
    // Example for red: Y = (19595 * 255 + 32767) >> 16 = 5029492 >> 16 = 76, and Cr saturates at
    // 255.
    const std::vector<Case> cases = {
        {{0, 0, 0}, 0, 128, 128},
        {{255, 255, 255}, 255, 128, 128},
        {{255, 0, 0}, 76, 85, 255},
        {{0, 255, 0}, 150, 44, 21},
        {{0, 0, 255}, 29, 255, 107},
        // An exact half in Y: rounds down with the +32767 bias.
        {{0, 52, 184}, 51, 203, 91},
    };
    // The row is long enough to take the vectorised path; each case sits at
    // several positions so both the vector body and the tail are checked.
    std::vector<Rgb> row;
    // 13 repeats of the 6 cases give 78 pixels, and pixel i is checked against case i % 6.
    for (int rep = 0; rep < 13; ++rep)
        for (const Case& c : cases) row.push_back(c.in);
    std::vector<uint8_t> y(row.size()), cb(row.size()), cr(row.size());
    rgb_to_ycc_row(row, y.data(), cb.data(), cr.data());
    for (std::size_t i = 0; i < row.size(); ++i) {
        const Case& c = cases[i % cases.size()];
        EXPECT_EQ(y[i], c.y) << i;
        EXPECT_EQ(cb[i], c.cb) << i;
        EXPECT_EQ(cr[i], c.cr) << i;
    }
}

TEST(RgbToYcc, EveryRowLengthMatchesTheFormula) {
    // Random pixels plus the extremes, at row lengths around the 16-pixel
    // blocks of the vector path.
    std::vector<Rgb> px;
    // A 32-bit linear congruential step that wraps modulo 2^32; each channel takes one of the
    // state's upper bytes.
    uint32_t s = 99;
    for (int i = 0; i < 4096; ++i) {
        s = s * 1664525u + 1013904223u;
        px.push_back(Rgb{uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8)});
    }
    // The extremes sit at positions 5 to 7, so every row length from 15 up covers them.
    px[5] = {255, 255, 255};
    px[6] = {0, 0, 0};
    px[7] = {255, 0, 255};
    for (std::size_t len : {std::size_t(1), std::size_t(15), std::size_t(16), std::size_t(17), std::size_t(47),
                            std::size_t(4096)}) {
        std::vector<uint8_t> y(len), cb(len), cr(len);
        rgb_to_ycc_row(std::span<const Rgb>(px.data(), len), y.data(), cb.data(), cr.data());
        for (std::size_t i = 0; i < len; ++i) {
            const int r = px[i].r, g = px[i].g, b = px[i].b;
            // The weights sum to 65536, and the bias of 32767 rounds exact halves down. For (0,
            // 52, 184) the weighted sum is 3375104, which is 51.5 * 65536, and adding 32767 still
            // gives 51.
            ASSERT_EQ(y[i], (19595 * r + 38470 * g + 7471 * b + 32767) >> 16) << len << " " << i;
            // 8421375 is (128 << 16) + 32767, the chroma offset plus the rounding bias. Pure blue
            // gives (8355840 + 8421375) >> 16 = 16777215 >> 16 = 255, so the result stays within 8
            // bits.
            ASSERT_EQ(cb[i], (-11059 * r - 21709 * g + 32768 * b + 8421375) >> 16) << len << " " << i;
            ASSERT_EQ(cr[i], (32768 * r - 27439 * g - 5329 * b + 8421375) >> 16) << len << " " << i;
        }
    }
}

TEST(ExportJpeg, SizeErrorsComeFirst) {
    struct Case {
        uint32_t w, h;
        CoreError::Kind kind;
        uint32_t side;
    };
    // The last two cases fix the order of the checks: a zero side is reported ahead of a too-large
    // one, and `side` names the dimension that was rejected.
    const std::vector<Case> cases = {
        {0, 5, CoreError::Kind::ZeroSize, 0},
        {5, 0, CoreError::Kind::ZeroSize, 0},
        {30001, 30001, CoreError::Kind::TooLarge, 30001},
        {30001, 0, CoreError::Kind::ZeroSize, 0},
        {1, 30001, CoreError::Kind::TooLarge, 30001},
    };
    // The claimed sizes never match this 1x1 image, so the test relies on the size checks failing
    // before any row is pulled.
    auto img = pattern_image(1, 1);
    for (const Case& c : cases) {
        ImageRowSource rows(img);
        auto r = encode_export_jpeg(c.w, c.h, rows, {}, {});
        ASSERT_FALSE(r.ok());
        const auto* core = r.error().as<FormatError::Core>();
        ASSERT_NE(core, nullptr) << r.error().message();
        EXPECT_EQ(core->error.kind(), c.kind);
        if (c.kind == CoreError::Kind::TooLarge) {
            EXPECT_EQ(core->error.as<TooLarge>()->side, c.side);
        }
    }
}

TEST(ExportJpeg, ChromaSamplingAndQualityByRequest) {
    struct Case {
        uint8_t quality;
        int luma_factor;   // 2 = 4:2:0, 1 = 4:4:4
        int first_quant;   // first luma quantiser: 255 at quality 1, 1 at 100
    };
    // 89 and 90 straddle the switch from 4:2:0 to 4:4:4. Qualities 0 and 250 give the same
    // sampling and first quantiser as 1 and 100. A first_quant of 0 means the table is not
    // checked.
    const std::vector<Case> cases = {{0, 2, 255}, {1, 2, 255}, {89, 2, 0}, {90, 1, 0}, {100, 1, 1}, {250, 1, 1}};
    const auto img = pattern_image(33, 17);
    for (const Case& c : cases) {
        ExportOptions opt;
        opt.quality = c.quality;
        const Bytes file = encode(img, opt);
        const PlainDecoded d = plain_decode(file);
        EXPECT_EQ(d.luma_h, c.luma_factor) << int(c.quality);
        EXPECT_EQ(d.luma_v, c.luma_factor) << int(c.quality);
        EXPECT_EQ(d.width, 33u);
        EXPECT_EQ(d.height, 17u);
        if (c.first_quant != 0) {
            // Only the first DQT segment is examined. Payload byte 0 holds precision and table id
            // (0 means 8-bit table 0), and byte 1 is that table's first stored entry.
            for (const Segment& s : segments_before_scan(file)) {
                if (s.marker != 0xDB) continue;
                ASSERT_GE(s.payload.size(), 2u);
                EXPECT_EQ(s.payload[0], 0) << "8-bit table 0 first";
                EXPECT_EQ(s.payload[1], c.first_quant) << int(c.quality);
                break;
            }
        }
    }
}

TEST(ExportJpeg, PixelsSurviveAtHighQuality) {
    const auto img = pattern_image(64, 48);
    ExportOptions opt;
    opt.quality = 100;
    // At quality 100 the luma is not subsampled, so every channel byte must land within 4 of its
    // source.
    const PlainDecoded d = plain_decode(encode(img, opt));
    ASSERT_EQ(d.rgb.size(), img.byte_size());
    int worst = 0;
    // The comparison runs byte by byte because both buffers are packed RGB in the same row order,
    // which the size assertion checks.
    for (std::size_t i = 0; i < d.rgb.size(); ++i) worst = std::max(worst, std::abs(int(d.rgb[i]) - int(img.bytes()[i])));
    EXPECT_LE(worst, 4);
}

// Camera-like EXIF block: IFD0 with Orientation 6 and an Exif pointer, a
// thumbnail IFD1, the Exif IFD with PixelXDimension/PixelYDimension.
Bytes camera_exif() {
    // Little-endian layout: IFD0 at 8 with two entries, the Exif IFD at 40, IFD1 at 80, and
    // everything else zero up to 200 bytes.
    Bytes b(200, 0);
    const ByteOrder o = ByteOrder::Little;
    b[0] = b[1] = 'I';
    put_u16(&b[2], 42, o);
    put_u32(&b[4], 8, o);
    put_u16(&b[8], 2, o);
    put_u16(&b[10], TAG_ORIENTATION, o);
    put_u16(&b[12], TIFF_SHORT, o);
    put_u32(&b[14], 1, o);
    // The SHORT orientation value sits inline at offset 18. The SegmentOrderAndIccChunks test
    // reads it back there.
    put_u16(&b[18], 6, o);
    put_u16(&b[22], TAG_EXIF_IFD, o);
    put_u16(&b[24], TIFF_LONG, o);
    put_u32(&b[26], 1, o);
    put_u32(&b[30], 40, o);
    // IFD0's next-IFD offset sits at 8 + 2 + 24 = 34 and points to IFD1.
    put_u32(&b[34], 80, o);  // IFD1
    put_u16(&b[40], 2, o);
    put_u16(&b[42], TAG_PIXEL_X_DIMENSION, o);
    put_u16(&b[44], TIFF_LONG, o);
    put_u32(&b[46], 1, o);
    // Width is stored as a LONG at offset 50 and height as a SHORT at 62, so the export has to
    // rewrite each value in its own type.
    put_u32(&b[50], 6000, o);
    put_u16(&b[54], TAG_PIXEL_Y_DIMENSION, o);
    put_u16(&b[56], TIFF_SHORT, o);
    put_u32(&b[58], 1, o);
    put_u16(&b[62], 4000, o);
    put_u16(&b[80], 1, o);
    put_u16(&b[82], 513, o);
    put_u16(&b[84], TIFF_LONG, o);
    put_u32(&b[86], 1, o);
    put_u32(&b[90], 100, o);
    return b;
}

TEST(ExportJpeg, SegmentOrderAndIccChunks) {
    JpegMetadata meta;
    meta.exif = camera_exif();
    meta.xmp = text_bytes(R"(<x:xmpmeta><rdf:Description tiff:Orientation="6"/></x:xmpmeta>)");
    // 200000 bytes need four APP2 chunks.
    meta.icc = rgb_icc(200000);
    ExportOptions opt;
    opt.software = std::string(SOFTWARE);
    opt.quality = 85;
    const Bytes file = encode(pattern_image(40, 30), opt, meta);

    const std::vector<std::string> head = {"JFIF", "EXIF", "XMP", "ICC", "ICC", "ICC", "ICC", "DQT"};
    const auto names = layout(file);
    ASSERT_GE(names.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + head.size()), head);

    Bytes joined;
    int k = 0;
    for (const Segment& s : segments_before_scan(file)) {
        if (s.marker != 0xE2) continue;
        ++k;
        // Sequence and count bytes follow the 12-byte signature. A chunk carries at most 65535 - 2
        // - 14 = 65519 profile bytes, so three full chunks hold 196557 bytes and the fourth holds
        // 3443.
        EXPECT_EQ(s.payload[12], k);
        EXPECT_EQ(s.payload[13], 4);
        EXPECT_EQ(s.payload.size() - 14, k < 4 ? 65519u : 3443u);
        joined.insert(joined.end(), s.payload.begin() + 14, s.payload.end());
    }
    EXPECT_EQ(joined, *meta.icc);

    for (const Segment& s : segments_before_scan(file)) {
        if (s.marker != 0xE1) continue;
        if (starts_with(s.payload, "Exif")) {
            // The written segment must match export_segments for the same metadata and size, tying
            // the encoder to that function.
            EXPECT_EQ(s.payload, *export_segments(meta, 40, 30, opt.software).exif);
            // Skips the 6-byte signature; the offsets below are camera_exif's layout, unchanged by
            // the rewrite.
            const Bytes block(s.payload.begin() + 6, s.payload.end());
            const ByteReader r(block, ByteOrder::Little);
            // Orientation is reset to 1, the pixel dimensions become the exported 40x30 in their
            // original types, and IFD0's link to IFD1 is cleared.
            EXPECT_EQ(*r.u16(18), 1);    // orientation
            EXPECT_EQ(*r.u32(50), 40u);  // PixelXDimension (LONG)
            EXPECT_EQ(*r.u16(62), 30u);  // PixelYDimension (SHORT)
            EXPECT_EQ(*r.u32(34), 0u);   // thumbnail directory unlinked
        } else {
            const std::string text(s.payload.begin() + XMP_SIGNATURE_LEN, s.payload.end());
            EXPECT_EQ(text, R"(<x:xmpmeta><rdf:Description tiff:Orientation="1"/></x:xmpmeta>)");
        }
    }
}

TEST(ExportJpeg, WhichSegmentsAreWritten) {
    // Both profiles are 560 bytes and differ only in the colour-space field.
    const Bytes rgb = rgb_icc(560);
    Bytes grey = rgb_icc(560);
    std::memcpy(&grey[16], "GRAY", 4);
    struct Case {
        const char* name;
        JpegMetadata meta;
        std::optional<std::string> software;
        bool keep;
        std::vector<std::string> app;  // application segments after JFIF
    };
    // In the cases below, an EXIF block of 65527 bytes plus its 6-byte signature fills a
    // 65533-byte payload, which with the 2 length bytes is the 65535 segment maximum; 65528 is one
    // byte too many. The XMP pair sits at the same cap. A profile of 254 * 65519 + 1 bytes would
    // need 255 chunks.
    const std::string sw(SOFTWARE);
    // JpegMetadata's brace order is exif, icc, xmp. Software alone yields a minimal EXIF, but an
    // oversized source EXIF is dropped without one. Motion-photo, gain-map and container XMP are
    // dropped, and so are grey or sub-128-byte profiles.
    const std::vector<Case> cases = {
        {"nothing, with Software", {}, sw, true, {"EXIF"}},
        {"nothing, no Software", {}, std::nullopt, true, {}},
        {"all, metadata off", {camera_exif(), rgb, text_bytes("<x/>")}, sw, false, {}},
        {"motion photo", {camera_exif(), rgb, text_bytes(R"(<d GCamera:MotionPhoto="1"/>)")}, sw, true, {"EXIF", "ICC"}},
        {"gain map", {std::nullopt, std::nullopt, text_bytes(R"(<d hdrgm:Version="1.0"/>)")}, std::nullopt, true, {}},
        {"container", {std::nullopt, std::nullopt, text_bytes("<Container:Directory/>")}, std::nullopt, true, {}},
        {"plain xmp", {std::nullopt, std::nullopt, text_bytes("<x/>")}, std::nullopt, true, {"XMP"}},
        {"oversized EXIF", {Bytes(70000, 0), rgb, std::nullopt}, sw, true, {"ICC"}},
        {"EXIF at the limit", {Bytes(65527, 0), std::nullopt, std::nullopt}, sw, true, {"EXIF"}},
        {"EXIF one past", {Bytes(65528, 0), std::nullopt, std::nullopt}, sw, true, {}},
        {"XMP at the limit", {std::nullopt, std::nullopt, Bytes(65533 - 29, 'x')}, std::nullopt, true, {"XMP"}},
        {"XMP one past", {std::nullopt, std::nullopt, Bytes(65533 - 28, 'x')}, std::nullopt, true, {}},
        {"grey profile", {std::nullopt, grey, std::nullopt}, std::nullopt, true, {}},
        {"short profile", {std::nullopt, rgb_icc(128), std::nullopt}, std::nullopt, true, {"ICC"}},
        {"too short profile", {std::nullopt, Bytes(rgb.begin(), rgb.begin() + 127), std::nullopt}, std::nullopt, true, {}},
        {"profile over 254 chunks", {std::nullopt, rgb_icc(254 * 65519 + 1), std::nullopt}, std::nullopt, true, {}},
    };
    const auto img = pattern_image(8, 8);
    for (const Case& c : cases) {
        ExportOptions opt;
        opt.software = c.software;
        opt.keep_metadata = c.keep;
        const auto names = layout(encode(img, opt, c.meta));
        std::vector<std::string> app;
        // Starts at 1 to skip JFIF and stops at the first DQT. Consecutive "ICC" names collapse
        // into one, so a multi-chunk profile counts once; repeats of other names are kept.
        for (std::size_t i = 1; i < names.size() && names[i] != "DQT"; ++i)
            if (app.empty() || app.back() != names[i] || names[i] != "ICC") app.push_back(names[i]);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names[0], "JFIF") << c.name;
        EXPECT_EQ(app, c.app) << c.name;
    }
}

TEST(ExportJpeg, MinimalExifForSourceWithoutOne) {
    ExportOptions opt;
    opt.software = std::string(SOFTWARE);
    // With no source metadata, a Software string alone still produces an EXIF segment made of the
    // signature plus build_minimal_exif's block.
    const auto segs = export_segments({}, 10, 10, opt.software);
    ASSERT_TRUE(segs.exif);
    Bytes want = text_bytes(std::string_view("Exif\0\0", 6));
    const Bytes block = build_minimal_exif(SOFTWARE);
    want.insert(want.end(), block.begin(), block.end());
    EXPECT_EQ(*segs.exif, want);
}

// A TIFF block with the given resolution entries in IFD0: each value a
// (numerator, denominator) pair, a missing one left out; unit 0 leaves
// ResolutionUnit out.
Bytes resolution_exif(ByteOrder o, std::optional<std::pair<uint32_t, uint32_t>> x,
                      std::optional<std::pair<uint32_t, uint32_t>> y, uint16_t unit) {
    // Each rational is 8 bytes, so tiff_block always stores it out of line.
    const auto rational = [&](std::pair<uint32_t, uint32_t> v) {
        Bytes b(8);
        put_u32(&b[0], v.first, o);
        put_u32(&b[4], v.second, o);
        return b;
    };
    // The 4-byte ASCII entry fits inline and keeps IFD0 non-empty even when every resolution is
    // left out.
    std::vector<fixture::Field> ifd0 = {{271, 2, 4, fixture::ascii(std::string_view("Cam\0", 4))}};
    if (x) ifd0.push_back({282, 5, 1, rational(*x)});
    if (y) ifd0.push_back({283, 5, 1, rational(*y)});
    if (unit != 0) ifd0.push_back({296, 3, 1, fixture::short_value(unit, o)});
    return fixture::tiff_block(o, ifd0);
}

TEST(ExportJpeg, JfifDensityFromTheSourceOrItsExif) {
    using D = JfifDensity;
    using R = std::optional<std::pair<uint32_t, uint32_t>>;
    const auto le = ByteOrder::Little, be = ByteOrder::Big;
    struct Case {
        const char* name;
        std::optional<D> jfif;
        std::optional<Bytes> exif;
        std::optional<D> want;
    };
    // A usable JFIF density wins, including a unit-0 aspect ratio. Otherwise EXIF is converted:
    // unit 2 or absent means inches, and 3 means centimetres (11811/100 becomes 118). EXIF values
    // are rounded half away from zero, so 145/2 = 72.5 and 291/4 = 72.75 both become 73. A zero, a
    // value above 16 bits, a zero denominator, an unknown unit, a missing Y or an IFD offset past
    // the block gives no density.
    const Case cases[] = {
        {"the source's JFIF density", D{1, 350, 350}, resolution_exif(le, R{{72, 1}}, R{{72, 1}}, 2), D{1, 350, 350}},
        {"a JFIF aspect ratio wins over EXIF", D{0, 1, 1}, resolution_exif(le, R{{300, 1}}, R{{300, 1}}, 2), D{0, 1, 1}},
        {"per centimetre, X and Y apart", D{2, 118, 120}, std::nullopt, D{2, 118, 120}},
        {"an unusable JFIF density: EXIF", D{1, 0, 300}, resolution_exif(be, R{{300, 1}}, R{{300, 1}}, 2), D{1, 300, 300}},
        {"an unknown JFIF unit, no EXIF", D{3, 72, 72}, std::nullopt, std::nullopt},
        {"EXIF in inches by default", std::nullopt, resolution_exif(le, R{{350, 1}}, R{{350, 1}}, 0), D{1, 350, 350}},
        {"EXIF in centimetres", std::nullopt, resolution_exif(be, R{{11811, 100}}, R{{11811, 100}}, 3), D{2, 118, 118}},
        {"EXIF without an absolute unit", std::nullopt, resolution_exif(le, R{{1, 1}}, R{{2, 1}}, 1), D{0, 1, 2}},
        {"EXIF rounded half away from zero", std::nullopt, resolution_exif(le, R{{145, 2}}, R{{291, 4}}, 2), D{1, 73, 73}},
        {"EXIF of zero", std::nullopt, resolution_exif(le, R{{0, 1}}, R{{300, 1}}, 2), std::nullopt},
        {"EXIF beyond 16 bits", std::nullopt, resolution_exif(le, R{{70000, 1}}, R{{300, 1}}, 2), std::nullopt},
        {"EXIF over zero", std::nullopt, resolution_exif(le, R{{300, 0}}, R{{300, 1}}, 2), std::nullopt},
        {"EXIF in an unknown unit", std::nullopt, resolution_exif(le, R{{300, 1}}, R{{300, 1}}, 4), std::nullopt},
        {"EXIF with X only", std::nullopt, resolution_exif(le, R{{300, 1}}, std::nullopt, 2), std::nullopt},
        {"unreadable EXIF", std::nullopt, Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}, std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    ExportOptions opt;
    opt.software = std::string(SOFTWARE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegMetadata meta;
        meta.jfif = c.jfif;
        meta.exif = c.exif;
        EXPECT_EQ(export_density(meta), c.want);
        // The JFIF header's unit and densities; libjpeg's 0, 1, 1 without one.
        const Segment app0 = segments_before_scan(encode(pattern_image(8, 8), opt, meta)).at(0);
        ASSERT_EQ(app0.marker, 0xE0);
        ASSERT_GE(app0.payload.size(), 12u);
        const D d = c.want.value_or(D{0, 1, 1});
        // Within the APP0 payload, the 5-byte "JFIF\0" and 2 version bytes come first, then the
        // unit at 7 and big-endian X and Y densities at 8-9 and 10-11.
        EXPECT_EQ(app0.payload[7], d.unit);
        EXPECT_EQ((app0.payload[8] << 8) | app0.payload[9], d.x);
        EXPECT_EQ((app0.payload[10] << 8) | app0.payload[11], d.y);
    }
}

// Counts the rows it is asked for and can fail at a chosen row.
class CountingSource final : public RowSource {
public:
    // Keeps a reference to `img`, which must outlive the source.
    CountingSource(const RgbImage& img, uint32_t fail_at) : img_(img), fail_at_(fail_at) {}
    Result<void, CoreError> fill_row(uint32_t y, std::span<Rgb> out) override {
        EXPECT_EQ(y, next_) << "rows in order, each once";
        next_ = y + 1;
        // `next_` advances before the failure check, so after failing at row n it reads n + 1.
        if (y == fail_at_) return err(CoreError(OutOfMemory{1234}));
        auto row = img_.row(y);
        std::copy(row.begin(), row.end(), out.begin());
        return {};
    }
    // Public so tests can see how far the encoder read.
    uint32_t next_ = 0;

private:
    const RgbImage& img_;
    uint32_t fail_at_;
};

TEST(ExportJpeg, RowsArePulledInOrderAndFailuresSurface) {
    const auto img = pattern_image(20, 37);
    // UINT32_MAX never matches a row of this 37-row image, so no row fails.
    CountingSource all(img, UINT32_MAX);
    ASSERT_TRUE(encode_export_jpeg(20, 37, all, {}, {}).ok());
    EXPECT_EQ(all.next_, 37u);

    CountingSource failing(img, 17);
    auto r = encode_export_jpeg(20, 37, failing, {}, {});
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().as<FormatError::Core>(), nullptr);
    EXPECT_EQ(r.error().message(), CoreError(OutOfMemory{1234}).message());
    // A value of 18 shows that no row after the failing row 17 was requested.
    EXPECT_EQ(failing.next_, 18u);
}

// Plain libjpeg over a memory destination with the same settings, fed YCbCr
// rows converted by rgb_to_ycc_row: the export (RGB rows in, converted inside
// the encoder, growing output) must come out as the very same bytes.
Bytes reference_encode(const RgbImage& img, int quality, bool subsample) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = img.width();
    c.image_height = img.height();
    c.input_components = 3;
    // The input is declared as YCbCr so libjpeg converts nothing; the rows are converted by the
    // same rgb_to_ycc_row the exporter uses.
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // Luma factor 2 with chroma at the default 1 gives 4:2:0; factor 1 gives 4:4:4.
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = subsample ? 2 : 1;
    jpeg_start_compress(&c, TRUE);
    // Both buffers are stride bytes, at least 3 * w. The planes hold Y at 0, Cb at w and Cr at 2w,
    // and are then interleaved into `ycc`.
    Bytes ycc(img.stride()), planes(img.stride());
    const std::size_t w = img.width();
    for (uint32_t y = 0; y < img.height(); ++y) {
        rgb_to_ycc_row(img.row(y), planes.data(), planes.data() + w, planes.data() + 2 * w);
        for (std::size_t x = 0; x < w; ++x)
            for (std::size_t k = 0; k < 3; ++k) ycc[3 * x + k] = planes[k * w + x];
        JSAMPROW row = ycc.data();
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(buf, buf + len);
    // jpeg_mem_dest's buffer is allocated by libjpeg with malloc and left for the caller to free.
    std::free(buf);
    jpeg_destroy_compress(&c);
    return out;
}

TEST(ExportJpeg, GrowingOutputHoldsExactlyTheFile) {
    // Noise compresses badly: several MiB, so the output buffer grows from
    // its first guess (577 KB) on the heap to a mapping, and that in place.
    auto img = RgbImage::create(1400, 1100).value();
    uint32_t s = 12345;
    for (auto& p : img.pixels_mut()) {
        s = s * 1664525u + 1013904223u;
        p = Rgb{uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8)};
    }
    for (uint8_t q : {uint8_t(100), uint8_t(75)}) {
        ExportOptions opt;
        opt.quality = q;
        // With metadata off, the export should add nothing beyond the headers libjpeg writes for
        // itself, which allows the byte comparison below.
        opt.keep_metadata = false;
        const Bytes ours = encode(img, opt);
        if (q == 100) {
            // Above 5 MiB at quality 100.
            EXPECT_GT(ours.size(), (4u + 1) * 1024 * 1024);  // past two mapped sizes
        }
        // export_subsamples_chroma(q) gives the reference encode the same sampling choice the
        // exporter makes at this quality.
        EXPECT_EQ(ours, reference_encode(img, q, export_subsamples_chroma(q))) << int(q);
    }
}

TEST(ExportJpeg, AllocationFailuresAreErrors) {
    // The output (about 150 KB) outgrows its first guess (90 KB). Failing each
    // reservation in turn (row buffer, the output's first room, its growth in
    // mid-encode) gives OutOfMemory every time, until the encode succeeds.
    const auto img = pattern_image(600, 400);
    ExportOptions opt;
    opt.quality = 100;
    int failures = 0;
    for (uint64_t nth = 1; nth <= 20; ++nth) {
        // Arms the nth allocation to fail; raising nth moves the failure one allocation later each
        // round.
        inject_alloc_failure(nth);
        ImageRowSource rows(img);
        auto r = encode_export_jpeg(img.width(), img.height(), rows, opt, {});
        // Cleared right after the encode so that the decode and assertions run without injected
        // failures.
        inject_alloc_failure(0);
        if (r.ok()) {
            EXPECT_EQ(plain_decode(r.value()).width, 600u);
            break;
        }
        ++failures;
        const auto* core = r.error().as<FormatError::Core>();
        ASSERT_NE(core, nullptr) << r.error().message();
        EXPECT_EQ(core->error.kind(), CoreError::Kind::OutOfMemory) << nth;
    }
    // At least three allocation points must fail cleanly, and an encode must succeed before nth
    // reaches 20.
    EXPECT_GE(failures, 3);
    EXPECT_LT(failures, 20);
}

}  // namespace
}  // namespace jpeg_write_test
}  // namespace karvelo::formats
