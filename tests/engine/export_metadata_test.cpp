// A turned camera file opened, edited and exported through the session: the
// export carries the photo's own metadata, corrected for the upright pixels,
// and an independent reader (exiftool, when installed) finds nothing wrong.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/fixture.h"
#include "formats/exif_read.h"
#include "formats/jpeg_decode.h"
#include "formats/jpeg_fixtures.h"
#include "formats/tiff_patch.h"

namespace karvelo {
namespace export_metadata_test {
namespace {

namespace fx = formats::fixture;
using formats::ByteOrder;
using Bytes = std::vector<uint8_t>;

// The Software text the export is asked to write; the decoded EXIF and the exiftool line both
// compare against it, so all three must agree.
constexpr std::string_view SOFTWARE = "Karvelo 0.9.43";

// Stored 24 x 16 with orientation 6, PixelX/YDimension of the stored size and
// a thumbnail directory after IFD0.
Bytes camera_exif(ByteOrder o) {
    // Make is passed with its terminating NUL, six bytes for count 6, hence the string_view with
    // an explicit length rather than a C string that would stop at the NUL.
    Bytes b = fx::tiff_block(o,
                             {{271, 2, 6, fx::ascii(std::string_view("Camco\0", 6))},
                              {274, 3, 1, fx::short_value(6, o)}},
                             {{40962, 4, 1, fx::long_value(24, o)}, {40963, 3, 1, fx::short_value(16, o)}});
    // Padded to an even length so that the thumbnail directory starts on a word boundary, as TIFF
    // offsets require.
    if (b.size() % 2) b.push_back(0);
    const uint32_t ifd1 = uint32_t(b.size());
    // An 8-byte header, a 2-byte entry count and three 12-byte entries put IFD0's next-directory
    // link at byte 46; writing ifd1 there chains the thumbnail directory after IFD0.
    const std::size_t next_field = 8 + 2 + 12 * 3;  // Make, Orientation, Exif pointer
    formats::put_u32(&b[next_field], ifd1, o);
    // One 12-byte entry after its 2-byte count, then a zero 4-byte next link: a SHORT Compression
    // of 6, enough for readers to find an IFD1 that the export has to drop.
    Bytes dir(2 + 12 + 4, 0);
    formats::put_u16(&dir[0], 1, o);
    formats::put_u16(&dir[2], 259, o);  // Compression: JPEG
    formats::put_u16(&dir[4], 3, o);
    formats::put_u32(&dir[6], 1, o);
    formats::put_u16(&dir[10], 6, o);
    b.insert(b.end(), dir.begin(), dir.end());
    return b;
}

// A display profile with one tag, the white point.
Bytes rgb_profile() {
    const ByteOrder be = ByteOrder::Big;
    // A 128-byte header, a one-entry tag table at 128 and the 20-byte white point at 144 give 144
    // + 20 = 164, the size also written at offset 0.
    Bytes icc(164, 0);
    formats::put_u32(&icc[0], 164, be);
    formats::put_u32(&icc[8], 0x02100000, be);
    std::memcpy(&icc[12], "mntr", 4);
    std::memcpy(&icc[16], "RGB ", 4);
    std::memcpy(&icc[20], "XYZ ", 4);
    std::memcpy(&icc[36], "acsp", 4);
    formats::put_u32(&icc[128], 1, be);
    std::memcpy(&icc[132], "wtpt", 4);
    formats::put_u32(&icc[136], 144, be);
    formats::put_u32(&icc[140], 20, be);
    std::memcpy(&icc[144], "XYZ ", 4);
    formats::put_u32(&icc[152], 0xF6D6, be);   // 0.9642
    formats::put_u32(&icc[156], 0x10000, be);  // 1.0
    formats::put_u32(&icc[160], 0xD32D, be);   // 0.8249
    return icc;
}

Bytes camera_file(ByteOrder o) {
    fx::JpegSpec spec;
    spec.width = 24;
    spec.height = 16;
    spec.pixels = fx::gradient_pixels(24, 16, 3);
    // The XMP copy of the orientation also says 6, so the export has to rewrite it along with the
    // EXIF one.
    const std::string xmp = R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                            R"(<rdf:Description xmlns:tiff="http://ns.adobe.com/tiff/1.0/" tiff:Orientation="6"/>)"
                            R"(</rdf:RDF></x:xmpmeta><?xpacket end="w"?>)";
    // The segments are EXIF, then XMP under its namespace signature (29 bytes with the trailing
    // NUL), then the whole profile as chunk 1 of 1.
    spec.segments = {fx::exif_segment(camera_exif(o)),
                     {JPEG_APP0 + 1, fx::with_signature(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29),
                                                        fx::ascii(xmp))},
                     fx::icc_chunk(1, 1, rgb_profile())};
    return fx::encode(spec);
}

// Runs a shell command with stderr merged into the captured text and returns pclose's status with
// it, or -1 when the pipe cannot be opened.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return {pclose(p), out};
}

TEST(ExportMetadata, TurnedCameraFileExportsUprightWithItsMetadata) {
    // Each byte order runs in a fresh fixture; the EXIF is later read back with o, so the export
    // must keep the photo's own byte order.
    for (ByteOrder o : {ByteOrder::Little, ByteOrder::Big}) {
        SCOPED_TRACE(o == ByteOrder::Little ? "II" : "MM");
        test::Fixture f;
        auto info = f.session.open(camera_file(o), "camera.jpg");
        ASSERT_TRUE(info.ok()) << info.error().message();
        ASSERT_EQ(info->orientation, 6);
        ASSERT_TRUE(f.session.set_chain({test::step("add", {{"v", 10}}), test::step("halo")}).ok());
        ExportOptions options;
        options.software = std::string(SOFTWARE);
        options.quality = 85;
        auto file = f.session.export_jpeg(options, false, 0.0f);
        ASSERT_TRUE(file.ok()) << file.error().message();

        auto back = formats::decode_jpeg(*file);
        ASSERT_TRUE(back.ok()) << back.error().message();
        const auto& d = back.value();
        // Orientation 6 turns the stored 24 x 16 into an upright 16 x 24; the pixels are turned,
        // so the file must say 1.
        EXPECT_EQ(d.orientation, 1);
        EXPECT_EQ(d.image.width(), 16u);
        EXPECT_EQ(d.image.height(), 24u);
        ASSERT_TRUE(d.metadata.icc);
        EXPECT_EQ(*d.metadata.icc, rgb_profile());
        ASSERT_TRUE(d.metadata.xmp);
        const std::string xmp(d.metadata.xmp->begin(), d.metadata.xmp->end());
        EXPECT_NE(xmp.find(R"(tiff:Orientation="1")"), std::string::npos) << xmp;

        ASSERT_TRUE(d.metadata.exif);
        const Bytes& exif = *d.metadata.exif;
        const auto parsed = formats::ExifData::parse(exif);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(formats::exif_ascii_field(*parsed, formats::TAG_SOFTWARE, formats::ExifDir::Ifd0),
                  std::string(SOFTWARE));
        EXPECT_EQ(formats::exif_ascii_field(*parsed, 271, formats::ExifDir::Ifd0), std::string("Camco"));
        const formats::ByteReader r(exif, o);
        // The TIFF header's word at offset 4 is IFD0's offset, read in the photo's byte order.
        const auto ifd0 = formats::read_ifd(exif, o == ByteOrder::Big, *r.u32(4));
        ASSERT_TRUE(ifd0);
        EXPECT_EQ(*r.u32(ifd0->next_ifd_field), 0u) << "thumbnail directory still linked";
        const auto* x = parsed->find(formats::TAG_PIXEL_X_DIMENSION, formats::ExifDir::Exif);
        const auto* y = parsed->find(formats::TAG_PIXEL_Y_DIMENSION, formats::ExifDir::Exif);
        ASSERT_TRUE(x && y);
        // X stays a LONG and Y a SHORT, as stored, now holding the upright 16 and 24.
        EXPECT_EQ(*r.u32(x->value_pos), 16u);
        EXPECT_EQ(*r.u16(y->value_pos), 24u);

        // command -v exits non-zero when exiftool is not on the PATH; continue then skips only the
        // external check for this byte order.
        if (run("command -v exiftool").first != 0) continue;
        const auto path = std::filesystem::temp_directory_path() /
                          ("karvelo-session-export-" + std::to_string(::getpid()) + ".jpg");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file->data()), std::streamsize(file->size()));
        // -n prints numbers rather than names, -G1 labels each line with its directory, -s prints
        // tag names, -a keeps duplicates, and -warning reports any warnings; -IFD1:all would list
        // any thumbnail tag left behind.
        const auto [status, out] =
            run("exiftool -warning -a -G1 -s -n -Orientation -ExifImageWidth -ExifImageHeight -Software "
                "-IFD1:all '" + path.string() + "'");
        std::filesystem::remove(path);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
        // The expected lines follow exiftool's padded -s -G1 layout column for column, so any
        // change in spacing fails them.
        EXPECT_NE(out.find("[IFD0]          Orientation                     : 1\n"), std::string::npos) << out;
        EXPECT_NE(out.find("[ExifIFD]       ExifImageWidth                  : 16\n"), std::string::npos) << out;
        EXPECT_NE(out.find("[IFD0]          Software                        : Karvelo 0.9.43\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.find("[IFD1]"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace export_metadata_test
}  // namespace karvelo
