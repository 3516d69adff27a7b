// Writes the seed corpora of the fuzz targets: small, well-formed inputs that
// reach every branch family of each parser. Usage: karvelo_make_seeds <corpus dir>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "formats/jpeg_fixtures.h"
#include "formats/tiff_patch.h"

using namespace karvelo::formats;
using namespace karvelo::formats::fixture;
namespace fs = std::filesystem;

namespace {

// Set once by main before any seed is written; every seed goes to root/<target>/<name>.
fs::path root;

// Creates the target folder on demand and overwrites a file of the same name; write errors are not
// checked.
void put(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Stores the text bytes only, with no terminating NUL.
void put_text(const std::string& target, const std::string& name, std::string_view text) {
    put(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// Builds n zero bytes with "RGB " at 16..19 and the pattern i*7 mod 256 from byte 128 on; n must
// be at least 20, and for n = 300 bytes 128..299 hold the pattern.
std::vector<uint8_t> rgb_icc(std::size_t n) {
    std::vector<uint8_t> p(n, 0);
    p[16] = 'R', p[17] = 'G', p[18] = 'B', p[19] = ' ';
    for (std::size_t i = 128; i < n; ++i) p[i] = uint8_t(i * 7);
    return p;
}

// IFD0 gets three ASCII texts and a SHORT orientation of 6; the second list becomes the EXIF
// sub-directory with a LONG and a SHORT. ASCII counts include the NUL, and the model text keeps
// its outer spaces so trimming is reached.
std::vector<uint8_t> camera_block(ByteOrder o) {
    return tiff_block(o,
                      {{271, 2, 6, ascii(std::string_view("Maker\0", 6))},
                       {272, 2, 8, ascii(std::string_view(" Model \0", 8))},
                       {274, 3, 1, short_value(6, o)},
                       {305, 2, 12, ascii(std::string_view("OldSoftware\0", 12))}},
                      {{36867, 2, 20, ascii(std::string_view("2024:05:06 07:08:09\0", 20))},
                       {40962, 4, 1, long_value(16, o)},
                       {40963, 3, 1, short_value(8, o)}});
}

// A block whose IFD0 links a thumbnail IFD.
std::vector<uint8_t> with_ifd1(ByteOrder o) {
    // The thumbnail IFD is appended at the current end, so its offset is the block's old size.
    std::vector<uint8_t> b = orientation_block(o, 3);
    const uint32_t ifd1 = uint32_t(b.size());
    // IFD0 of orientation_block: 2 entries at 8; next-IFD field at 8 + 2 + 24.
    put_u32(&b[8 + 2 + 24], ifd1, o);
    // 18 bytes: an entry count of 1, one 12-byte entry (tag 259, type 3, count 1, value 6) and a
    // zero next-IFD link that ends the chain.
    std::vector<uint8_t> d(2 + 12 + 4, 0);
    put_u16(d.data(), 1, o);
    put_u16(d.data() + 2, 259, o);
    put_u16(d.data() + 4, 3, o);
    put_u32(d.data() + 6, 1, o);
    put_u16(d.data() + 10, 6, o);
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

// Orientation appears both as an attribute and as an element, next to the extended-XMP attribute,
// so both spellings reach the parser.
std::vector<uint8_t> xmp_packet() {
    const std::string_view x =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description tiff:Orientation=\"6\"\n"
        "   xmpNote:HasExtendedXMP=\"0123456789ABCDEF\"><tiff:Orientation>8</tiff:Orientation>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    return {x.begin(), x.end()};
}

void jpeg_seeds() {
    JpegSpec plain;
    // This 8x8 three-component spec at quality 90 is the base the grey, progressive and CMYK seeds
    // copy.
    plain.width = 8, plain.height = 8, plain.pixels = gradient_pixels(8, 8, 3), plain.quality = 90;
    put("jpeg_decode", "plain_8x8.jpg", encode(plain));

    JpegSpec grey = plain;
    grey.components = 1, grey.pixels = gradient_pixels(8, 8, 1);
    put("jpeg_decode", "grey.jpg", encode(grey));

    JpegSpec sub;
    // Odd sides with 2x2 sampling leave partial blocks on the right and bottom edges.
    sub.width = 17, sub.height = 13, sub.pixels = gradient_pixels(17, 13, 3), sub.h_samp = 2, sub.v_samp = 2;
    sub.quality = 75;
    put("jpeg_decode", "subsampled_17x13.jpg", encode(sub));

    JpegSpec prog = plain;
    prog.width = 16, prog.height = 16, prog.pixels = gradient_pixels(16, 16, 3), prog.progressive = true;
    put("jpeg_decode", "progressive.jpg", encode(prog));

    JpegSpec cmyk = plain;
    cmyk.components = 4, cmyk.pixels = gradient_pixels(8, 8, 4);
    put("jpeg_decode", "cmyk.jpg", encode(cmyk));
    // The same four-component spec encoded again with the YCCK flag set.
    cmyk.ycck = true;
    put("jpeg_decode", "ycck.jpg", encode(cmyk));

    JpegSpec meta;
    meta.width = 16, meta.height = 8, meta.pixels = gradient_pixels(16, 8, 3), meta.quality = 80;
    const std::vector<uint8_t> icc = rgb_icc(300);
    // EXIF, XMP under APP1 behind its signature, and the 300-byte profile split 150 + 150 into
    // chunks 1 of 2 and 2 of 2.
    meta.segments = {exif_segment(camera_block(ByteOrder::Little)),
                     {JPEG_APP0 + 1, with_signature(std::string_view(XMP_SIGNATURE, XMP_SIGNATURE_LEN), xmp_packet())},
                     icc_chunk(1, 2, std::vector<uint8_t>(icc.begin(), icc.begin() + 150)),
                     icc_chunk(2, 2, std::vector<uint8_t>(icc.begin() + 150, icc.end()))};
    put("jpeg_decode", "metadata_le.jpg", encode(meta));

    // Two chunks both numbered 2 of 3 and no chunk 1, so the profile sequence is broken, next to a
    // big-endian EXIF block.
    meta.segments = {exif_segment(camera_block(ByteOrder::Big)), icc_chunk(2, 3, icc), icc_chunk(2, 3, icc)};
    put("jpeg_decode", "metadata_be_bad_icc.jpg", encode(meta));

    // Steps of 3 visit orientations 1, 4 and 7.
    for (uint16_t o = 1; o <= 8; o += 3) {
        // Keeps meta's size, pixels and quality but replaces all its segments with one orientation
        // block.
        JpegSpec turned = meta;
        turned.segments = {exif_segment(orientation_block(ByteOrder::Little, o))};
        put("jpeg_decode", "orientation_" + std::to_string(o) + ".jpg", encode(turned));
    }
}

void exif_seeds() {
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> blocks = {
        {"camera_le", camera_block(ByteOrder::Little)},
        {"camera_be", camera_block(ByteOrder::Big)},
        {"orientation_be", orientation_block(ByteOrder::Big, 8)},
        {"ifd1_le", with_ifd1(ByteOrder::Little)},
        {"minimal", build_minimal_exif("Karvelo 0.9.43")},
    };
    // Each block seeds the reader as it is and the patch target wrapped in its header.
    for (const auto& [name, b] : blocks) {
        put("exif_read", name + ".tiff", b);
        // width 4000, height 6000, then the Software text, then the block.
        std::vector<uint8_t> in(8);
        put_u32(in.data(), 4000, ByteOrder::Little);
        put_u32(in.data() + 4, 6000, ByteOrder::Little);
        const std::string_view text = "Karvelo 0.9.43";
        in.push_back(uint8_t(text.size()));
        in.insert(in.end(), text.begin(), text.end());
        in.insert(in.end(), b.begin(), b.end());
        put("exif_patch", name + ".bin", in);
        // A short text that fits in place.
        std::vector<uint8_t> small{1, 0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b', 'c'};
        small.insert(small.end(), b.begin(), b.end());
        put("exif_patch", name + "_short.bin", small);
    }
}

void xmp_seeds() {
    put("xmp", "orientation_and_extended.xmp", xmp_packet());
    put_text("xmp", "motion.xmp", "<rdf:Description GCamera:MotionPhoto=\"1\" Container:Directory hdrgm:Version=\"1\"/>");
    // The quote is never closed and the orientation is 9, outside 1..8.
    put_text("xmp", "unterminated.xmp", "<a xmpNote:HasExtendedXMP=\"ABC tiff:Orientation=\"9\">");
    put_text("xmp", "empty.xmp", "");
}

void wire_seeds() {
    // Steps mix the object form and the array form.
    put_text("wire_args", "render_base.json",
             R"({"steps":[{"filter":"vignette","params":{"amount":40}},["basic",{"exposure":0.5}]],)"
             R"("which":"result","tier":"fit","marks":3})");
    put_text("wire_args", "render_region.json",
             R"({"rect":{"x":0,"y":10,"w":64,"h":4294967295},"outW":800,"outH":600.0,"which":"source","marks":0})");
    // bytes is 2^64 - 1; the other numbers use an exponent and a negative fraction.
    put_text("wire_args", "rect_array.json", R"({"rect":[1,2,3,4],"edge":1e3,"at":-0.25,"bytes":18446744073709551615})");
    // The filter key is given twice in one object.
    put_text("wire_args", "repeated.json", R"({"steps":[{"filter":"a","filter":"b","params":{}}],"marks":256})");
    put_text("wire_args", "message.json",
             R"({"cmd":"set_doc_title","args":{"name":null,"dirty":true,"paths":["a","b"],"path":"C:\\x\u00e9.jpg"}})");
    // Null params, a numeric array step, an empty object and a capitalised which value.
    put_text("wire_args", "bad_steps.json", R"({"steps":[{"filter":"a","params":null},[1],{}],"which":"Fit"})");
}

void preview_seeds() {
    put_text("preview_request", "slot.txt", "preview://localhost/fit_result?v=17");
    // A path with only leading slashes and a fragment after the query.
    put_text("preview_request", "slashes.txt", "//region_source?v=2#frag");
    put_text("preview_request", "thumb.txt", "preview://localhost/thumb?x=1&p=C%3A%5Ca+b.jpg&v=99");
    // The escape stops after one hex digit.
    put_text("preview_request", "thumb_bad_escape.txt", "preview://localhost/thumb?p=C%3");
    // %C3%A9 decodes to valid UTF-8 and %FF does not; v has no value.
    put_text("preview_request", "thumb_utf8.txt", "/thumb?p=%C3%A9%FF&v");
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument is required; 2 is returned for a usage error.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    root = argv[1];
    jpeg_seeds();
    exif_seeds();
    xmp_seeds();
    wire_seeds();
    preview_seeds();
    return 0;
}
