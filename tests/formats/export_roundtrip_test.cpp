// Exports read back: by our own decoder and EXIF reader, and by two
// independent tools (exiftool and djpeg) when they are installed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "formats/byte_order.h"
#include "formats/exif_read.h"
#include "formats/jpeg_decode.h"
#include "formats/jpeg_write.h"
#include "formats/tiff_patch.h"
#include "jpeg_fixtures.h"

namespace karvelo::formats {
namespace export_roundtrip_test {
namespace {

// The text an export writes as Software; IFD0's Software field and the exiftool reading are
// compared with it.
constexpr std::string_view SOFTWARE = KARVELO_PRODUCT " " KARVELO_VERSION;

// A camera-like big-endian EXIF block: IFD0 with Make, Orientation 6, an old
// Software text too short for ours and the Exif pointer, linked to a
// thumbnail IFD1 (with its JPEG bytes); the Exif IFD holds the stored size
// 6000 x 4000.
Bytes camera_exif() {
    const ByteOrder o = ByteOrder::Big;
    // Layout of the 256 bytes: header at 0, IFD0 at 8 with four entries at 10..57 and its next-IFD
    // field at 58, Make text at 100, Exif IFD at 120, IFD1 at 160, thumbnail bytes at 200.
    Bytes b(256, 0);
    b[0] = b[1] = 'M';
    put_u16(&b[2], 42, o);
    put_u32(&b[4], 8, o);
    uint8_t* e = &b[10];
    put_u16(&b[8], 4, o);
    // Writes one 12-byte entry at e and moves e on; a SHORT value goes in the first two bytes of
    // the 4-byte value field, where a big-endian reader looks for it.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value, bool short_value) {
        put_u16(e, tag, o);
        put_u16(e + 2, type, o);
        put_u32(e + 4, count, o);
        if (short_value) put_u16(e + 8, static_cast<uint16_t>(value), o);
        else put_u32(e + 8, value, o);
        e += 12;
    };
    entry(271, TIFF_ASCII, 8, 100, false);
    entry(274, TIFF_SHORT, 1, 6, true);
    entry(305, TIFF_ASCII, 4, 0, false);
    entry(34665, TIFF_LONG, 1, 120, false);
    std::memcpy(&b[32], "old", 4);        // Software value field (count 4)
    // 10 + 4 * 12 = 58 is IFD0's next-IFD field, here linking the thumbnail directory.
    put_u32(&b[58], 160, o);              // IFD1
    std::memcpy(&b[100], "Camco 1", 8);  // Make
    // The Exif IFD's entry count; its next-IFD field at 146 stays zero.
    put_u16(&b[120], 2, o);               // Exif IFD
    e = &b[122];
    // Width is stored as LONG and height as SHORT; the round-trip tests read them back with u32
    // and u16, so the export must keep each entry's type.
    entry(40962, TIFF_LONG, 1, 6000, false);
    entry(40963, TIFF_SHORT, 1, 4000, true);
    put_u16(&b[160], 2, o);               // IFD1: JPEGInterchangeFormat and its length
    e = &b[162];
    // Offset and length of the embedded thumbnail: 4 bytes at 200.
    entry(513, TIFF_LONG, 1, 200, false);
    entry(514, TIFF_LONG, 1, 4, false);
    // SOI directly followed by EOI, the shortest byte run shaped like a JPEG.
    const uint8_t thumb[] = {0xFF, 0xD8, 0xFF, 0xD9};
    std::memcpy(&b[200], thumb, 4);
    return b;
}

// A small but well-formed RGB display profile: a 128-byte header and a tag
// table holding one white point tag.
Bytes small_icc() {
    const ByteOrder be = ByteOrder::Big;
    // The header's size field says 164, the vector's length; the white point tag at 144 (type,
    // reserved word, three numbers) runs 20 bytes to the end.
    Bytes p(164, 0);
    put_u32(&p[0], 164, be);
    std::memcpy(&p[4], "none", 4);
    p[8] = 2;
    p[9] = 0x10;
    std::memcpy(&p[12], "mntr", 4);
    std::memcpy(&p[16], "RGB ", 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    put_u32(&p[68], 0x0000F6D6, be);  // D50 illuminant
    put_u32(&p[72], 0x00010000, be);
    put_u32(&p[76], 0x0000D32D, be);
    // The tag table starts right after the 128-byte header: a count, then for each tag its
    // signature, offset and size.
    put_u32(&p[128], 1, be);  // one tag: 'wtpt' at 144, 20 bytes
    std::memcpy(&p[132], "wtpt", 4);
    put_u32(&p[136], 144, be);
    put_u32(&p[140], 20, be);
    std::memcpy(&p[144], "XYZ ", 4);
    put_u32(&p[152], 0x0000F6D6, be);
    put_u32(&p[156], 0x00010000, be);
    put_u32(&p[160], 0x0000D32D, be);
    return p;
}

// Channels wrap modulo 256 through uint8_t and depend on x, y or both, so a turned or mirrored
// copy differs strongly from the original.
RgbImage busy_image(uint32_t w, uint32_t h) {
    auto img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            img.row_mut(y)[x] = Rgb{uint8_t(x * 5), uint8_t(y * 3), uint8_t((x * y) & 0xFF)};
    return img;
}

// Every block an export carries: EXIF, ICC profile, and an XMP packet that also states orientation
// 6, so the export must rewrite both orientation records.
JpegMetadata source_metadata() {
    JpegMetadata m;
    m.exif = camera_exif();
    m.icc = small_icc();
    const std::string xmp =
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
        R"(<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/" tiff:Orientation="6"/>)"
        R"(</rdf:RDF></x:xmpmeta>)";
    m.xmp = Bytes(xmp.begin(), xmp.end());
    return m;
}

// On encode failure the test is marked failed and an empty file is returned, so the caller's
// decode reports its own error.
Bytes export_file(const RgbImage& img, const JpegMetadata& meta, uint8_t quality) {
    ExportOptions opt;
    opt.software = std::string(SOFTWARE);
    opt.quality = quality;
    ImageRowSource rows(img);
    // The rows come from the image through ImageRowSource; the width and height passed beside them
    // are the image's own.
    auto r = encode_export_jpeg(img.width(), img.height(), rows, opt, meta);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? Bytes(r->begin(), r->end()) : Bytes{};
}

TEST(ExportRoundTrip, OurDecoderReadsPatchedMetadata) {
    const auto img = busy_image(52, 37);  // the upright export is 52 x 37
    // The second pass drops the source EXIF; the export is still expected to carry a block,
    // checked below for Software and orientation 1.
    for (bool with_exif : {true, false}) {
        JpegMetadata meta = source_metadata();
        if (!with_exif) meta.exif.reset();
        const Bytes file = export_file(img, meta, 92);
        auto decoded = decode_jpeg(file);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        const DecodedJpeg& d = decoded.value();
        // The source EXIF says 6 but the pixels are passed as they are, so the export must state
        // they are upright.
        EXPECT_EQ(d.orientation, 1);
        EXPECT_EQ(d.image.width(), 52u);
        EXPECT_EQ(d.image.height(), 37u);
        ASSERT_TRUE(d.metadata.icc);
        EXPECT_EQ(*d.metadata.icc, *meta.icc);
        ASSERT_TRUE(d.metadata.xmp);
        const std::string xmp(d.metadata.xmp->begin(), d.metadata.xmp->end());
        // The XMP orientation is rewritten too, so a reader that prefers XMP also sees upright.
        EXPECT_NE(xmp.find(R"(tiff:Orientation="1")"), std::string::npos);

        ASSERT_TRUE(d.metadata.exif);
        const Bytes& exif = *d.metadata.exif;
        const auto parsed = ExifData::parse(exif);
        // ExifData::parse is the strict reader: the patched block must hold together everywhere,
        // not only where the orientation reader looks.
        ASSERT_TRUE(parsed) << "strictly parsable";
        EXPECT_EQ(read_exif_orientation(exif), 1);
        EXPECT_EQ(exif_ascii_field(*parsed, TAG_SOFTWARE, ExifDir::Ifd0), std::string(SOFTWARE));
        // No thumbnail directory: IFD0's next-IFD offset is zero.
        const auto order = tiff_byte_order(exif);
        ASSERT_TRUE(order);
        const ByteReader r(exif, *order);
        // read_ifd takes a big-endian flag rather than a ByteOrder; IFD0's offset comes from
        // header bytes 4..7.
        const auto ifd0 = read_ifd(exif, *order == ByteOrder::Big, *r.u32(4));
        ASSERT_TRUE(ifd0);
        // The source linked a thumbnail directory; the export drops the link, so no thumbnail of
        // older pixels is carried along.
        EXPECT_EQ(*r.u32(ifd0->next_ifd_field), 0u);
        if (with_exif) {
            EXPECT_EQ(exif_ascii_field(*parsed, 271, ExifDir::Ifd0), std::string("Camco 1"));
            const auto* x = parsed->find(TAG_PIXEL_X_DIMENSION, ExifDir::Exif);
            const auto* y = parsed->find(TAG_PIXEL_Y_DIMENSION, ExifDir::Exif);
            ASSERT_TRUE(x && y);
            // The stored 6000 x 4000 is replaced by the exported size, each entry keeping its type
            // (LONG for width, SHORT for height).
            EXPECT_EQ(*r.u32(x->value_pos), 52u);
            EXPECT_EQ(*r.u16(y->value_pos), 37u);
        }
    }
}

TEST(ExportRoundTrip, TurnedSourceFileExportsUpright) {
    // A camera file stored 52 x 37 with orientation 6 opens as 37 x 52; its
    // export is stored upright and says so.
    fixture::JpegSpec spec;
    spec.width = 52;
    spec.height = 37;
    spec.pixels = fixture::gradient_pixels(52, 37, 3);
    // APP1 payload: the six-byte Exif signature followed by the TIFF block.
    Bytes exif_payload = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes exif = camera_exif();
    exif_payload.insert(exif_payload.end(), exif.begin(), exif.end());
    // APP2 payload: the ICC_PROFILE signature with its NUL, chunk number 1 of a total of 1, then
    // the profile.
    Bytes icc_payload = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    const Bytes icc = small_icc();
    icc_payload.insert(icc_payload.end(), icc.begin(), icc.end());
    spec.segments = {{JPEG_APP0 + 1, exif_payload}, {JPEG_APP0 + 2, icc_payload}};
    auto source = decode_jpeg(fixture::encode(spec));
    ASSERT_TRUE(source.ok()) << source.error().message();
    ASSERT_EQ(source.value().orientation, 6);
    const RgbImage& upright = source.value().image;
    // Orientation 6 exchanges the sides, so the decoded picture is 37 wide and 52 high.
    ASSERT_EQ(upright.width(), 37u);

    // Quality 100 keeps the lossy error small enough for the mean check below.
    auto back = decode_jpeg(export_file(upright, source.value().metadata, 100));
    ASSERT_TRUE(back.ok()) << back.error().message();
    const DecodedJpeg& d = back.value();
    EXPECT_EQ(d.orientation, 1);
    ASSERT_EQ(d.image.width(), 37u);
    ASSERT_EQ(d.image.height(), 52u);
    // Stored as given: close to the upright pixels (a turned or mirrored copy
    // would be far off on this position-dependent content).
    double total = 0;
    // Mean absolute difference over all 37 * 52 * 3 bytes; below 2 means the pixels were stored as
    // given.
    for (std::size_t i = 0; i < upright.byte_size(); ++i)
        total += std::abs(int(d.image.bytes()[i]) - int(upright.bytes()[i]));
    EXPECT_LT(total / double(upright.byte_size()), 2.0);
    ASSERT_TRUE(d.metadata.icc);
    EXPECT_EQ(*d.metadata.icc, icc);
    ASSERT_TRUE(d.metadata.exif);
    const auto parsed = ExifData::parse(*d.metadata.exif);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(exif_ascii_field(*parsed, TAG_SOFTWARE, ExifDir::Ifd0), std::string(SOFTWARE));
    // The test reads the exported block big-endian, the byte order of the source block it was
    // patched from.
    const ByteReader r(*d.metadata.exif, ByteOrder::Big);
    // The stored size is now the upright one, 37 x 52, the reverse of the camera's 52 x 37.
    EXPECT_EQ(*r.u32(parsed->find(TAG_PIXEL_X_DIMENSION, ExifDir::Exif)->value_pos), 37u);
    EXPECT_EQ(*r.u16(parsed->find(TAG_PIXEL_Y_DIMENSION, ExifDir::Exif)->value_pos), 52u);
}

// Runs a command with fixed arguments; answers its exit status and output
// (stdout and stderr together).
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    // " 2>&1" folds stderr into the pipe so warnings appear in the output; the command runs
    // through the shell.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives a wait status rather than an exit code; 0 still means a normal exit with status
    // 0, which is all the callers test.
    return {pclose(p), out};
}

// command -v succeeds only when the shell can resolve the name to a command.
bool have_tool(const char* name) { return run(std::string("command -v ") + name).first == 0; }

class TempFile {
public:
    // The process id and a per-process counter keep names apart across concurrent test processes
    // and across files within one.
    explicit TempFile(const Bytes& bytes)
        : path_(std::filesystem::temp_directory_path() /
                ("karvelo-export-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".jpg")) {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before any tool reads it.
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    }
    // Runs also when an ASSERT returns early from the test.
    ~TempFile() { std::filesystem::remove(path_); }
    // Single quotes make the shell take the path as one word.
    std::string quoted() const { return "'" + path_.string() + "'"; }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

TEST(ExportRoundTrip, ExiftoolReadsTagsWithoutWarnings) {
    if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const auto img = busy_image(64, 48);
    // 85 and 95 lie on either side of the subsampling threshold checked at the end of the loop.
    for (uint8_t quality : {uint8_t(85), uint8_t(95)}) {
        const TempFile file(export_file(img, source_metadata(), quality));
        // -j asks for JSON, -a keeps duplicate tags, -G1 prefixes each tag with its group such as
        // IFD0:, and -n gives numbers instead of printed forms, so values compare as integers.
        const auto [status, out] = run("exiftool -j -a -G1 -n -struct " + file.quoted());
        ASSERT_EQ(status, 0) << out;
        // Parses without exceptions: malformed output yields a discarded value, which fails the
        // array check with the raw text shown.
        const auto doc = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(doc.is_array() && doc.size() == 1) << out;
        const auto& tags = doc[0];
        // exiftool reports structural problems under these keys, so their absence means an
        // independent reader found the file well formed.
        EXPECT_FALSE(tags.contains("ExifTool:Warning")) << tags.dump(2);
        EXPECT_FALSE(tags.contains("ExifTool:Error")) << tags.dump(2);
        EXPECT_EQ(tags.value("IFD0:Orientation", 0), 1) << tags.dump(2);
        EXPECT_EQ(tags.value("IFD0:Software", std::string()), SOFTWARE);
        EXPECT_EQ(tags.value("IFD0:Make", std::string()), "Camco 1");
        EXPECT_EQ(tags.value("ExifIFD:ExifImageWidth", 0), 64);
        EXPECT_EQ(tags.value("ExifIFD:ExifImageHeight", 0), 48);
        EXPECT_EQ(tags.value("XMP-tiff:Orientation", 0), 1);
        EXPECT_EQ(tags.value("ICC-header:ColorSpaceData", std::string()), "RGB ");
        EXPECT_EQ(tags.value("File:ImageWidth", 0), 64);
        EXPECT_EQ(tags.value("File:ImageHeight", 0), 48);
        // No key may start with IFD1:, so the thumbnail directory is gone.
        for (const auto& [key, value] : tags.items()) EXPECT_NE(key.rfind("IFD1:", 0), 0u) << key;
        // 4:2:0 below quality 90, 4:4:4 from 90 on.
        EXPECT_EQ(tags.value("File:YCbCrSubSampling", std::string()), quality < 90 ? "2 2" : "1 1");
    }
}

// A source file made by libjpeg, its JFIF header given the density (or
// taken out), with an EXIF block declaring `exif_dpi` when not 0.
Bytes source_with_density(std::optional<JfifDensity> jfif, uint32_t exif_dpi) {
    fixture::JpegSpec spec;
    spec.width = 24;
    spec.height = 16;
    spec.pixels = fixture::gradient_pixels(24, 16, 3);
    // XResolution and YResolution as RATIONAL exif_dpi / 1, and ResolutionUnit 2, which is inches.
    if (exif_dpi != 0) {
        const ByteOrder o = ByteOrder::Big;
        Bytes r(8);
        put_u32(&r[0], exif_dpi, o);
        put_u32(&r[4], 1, o);
        spec.segments = {fixture::exif_segment(
            fixture::tiff_block(o, {{282, 5, 1, r}, {283, 5, 1, r}, {296, 3, 1, fixture::short_value(2, o)}}))};
    }
    Bytes file = fixture::encode(spec);
    // SOI, then the JFIF segment: marker, length, "JFIF\0", version, unit, X, Y.
    EXPECT_TRUE(file[2] == 0xFF && file[3] == 0xE0 && std::memcmp(&file[6], "JFIF", 4) == 0);
    if (!jfif) {
        // The length at bytes 4..5 counts itself but not the 2-byte marker, so the erase spans
        // marker plus length bytes.
        file.erase(file.begin() + 2, file.begin() + 2 + 2 + ((file[4] << 8) | file[5]));
    } else {
        // The unit sits at 13, X density big-endian at 14..15 and Y at 16..17.
        file[13] = jfif->unit;
        file[14] = uint8_t(jfif->x >> 8), file[15] = uint8_t(jfif->x);
        file[16] = uint8_t(jfif->y >> 8), file[17] = uint8_t(jfif->y);
    }
    return file;
}

TEST(ExportRoundTrip, ExiftoolReadsTheDensityOfTheSource) {
    if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    struct Case {
        const char* name;
        std::optional<JfifDensity> jfif;
        uint32_t exif_dpi;
        int unit, x, y;  // what exiftool reads in the export's JFIF header
    };
    // The EXIF-only case shows the export takes its JFIF density from the source EXIF when there
    // is no JFIF header; with neither it writes unit 0 and 1 x 1.
    const Case cases[] = {
        {"350 dpi in both", JfifDensity{1, 350, 350}, 350, 1, 350, 350},
        {"JFIF per centimetre", JfifDensity{2, 138, 140}, 0, 2, 138, 140},
        {"EXIF only", std::nullopt, 350, 1, 350, 350},
        {"neither", std::nullopt, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = decode_jpeg(source_with_density(c.jfif, c.exif_dpi));
        ASSERT_TRUE(source.ok()) << source.error().message();
        // The source decode reports a JFIF density exactly when the source kept its JFIF segment.
        EXPECT_EQ(source.value().metadata.jfif.has_value(), c.jfif.has_value());
        const TempFile file(export_file(source.value().image, source.value().metadata, 90));
        const auto [status, out] =
            run("exiftool -j -G1 -n -JFIF:ResolutionUnit -JFIF:XResolution -JFIF:YResolution " + file.quoted());
        ASSERT_EQ(status, 0) << out;
        const auto doc = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(doc.is_array() && doc.size() == 1) << out;
        EXPECT_EQ(doc[0].value("JFIF:ResolutionUnit", -1), c.unit) << out;
        EXPECT_EQ(doc[0].value("JFIF:XResolution", -1), c.x) << out;
        EXPECT_EQ(doc[0].value("JFIF:YResolution", -1), c.y) << out;
    }
}

TEST(ExportRoundTrip, DjpegDecodesCleanly) {
    if (!have_tool("djpeg")) GTEST_SKIP() << "djpeg is not installed";
    const TempFile file(export_file(busy_image(301, 203), source_metadata(), 80));
    // Output goes to /dev/null; only the status and the messages matter.
    const auto [status, out] = run("djpeg -outfile /dev/null " + file.quoted());
    EXPECT_EQ(status, 0) << out;
    // Any message djpeg prints, even a warning with status 0, fails here because stderr is folded
    // into the output.
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace export_roundtrip_test
}  // namespace karvelo::formats
