// Test fixtures generated with libjpeg itself: small JPEG files with chosen
// colour spaces, scan layouts and hand-built application segments, plus a
// TIFF (EXIF) block builder.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "formats/byte_order.h"
#include "formats/jpeg_common.h"

namespace karvelo::formats::fixture {

struct Segment {
    int marker;  // JPEG_APP0 + n
    std::vector<uint8_t> payload;
};

struct JpegSpec {
    uint32_t width = 16, height = 16;
    int components = 3;                 // 1 grey, 3 RGB, 4 CMYK
    std::vector<uint8_t> pixels;        // width * height * components
    int quality = 95;
    bool progressive = false;
    bool optimize = false;              // optimised Huffman tables
    bool ycck = false;                  // with 4 components: YCCK instead of CMYK
    bool adobe_marker = true;           // with 4 components
    int h_samp = 1, v_samp = 1;         // luma sampling (chroma stays 1x1)
    std::vector<Segment> segments;      // written after the JFIF/Adobe headers
    std::vector<jpeg_scan_info> scans;  // custom scan script, if not empty
};

inline std::vector<uint8_t> random_pixels(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng() & 0xFF);
    return v;
}

// Smooth but position-dependent content: compresses well and still tells
// every pixel apart after a turn.
inline std::vector<uint8_t> gradient_pixels(uint32_t w, uint32_t h, int comps) {
    std::vector<uint8_t> v(std::size_t(w) * h * comps);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c)
                v[(std::size_t(y) * w + x) * comps + c] = uint8_t((x * (37 + 11 * c) + y * (91 - 13 * c) + 40 * c) & 0xFF);
    return v;
}

inline std::vector<uint8_t> encode(const JpegSpec& s) {
    JpegErrorManager em;
    jpeg_compress_struct cinfo{};
    attach_error_manager(cinfo, em);
    // Collects libjpeg's compressed bytes into `out`. `rows` is filled before the guarded block,
    // so the block only sets parameters and writes.
    std::vector<uint8_t> out;
    if (!jpeg_guard(em, [&] { jpeg_create_compress(&cinfo); })) return {};
    VectorDestination dest(cinfo, out);
    // libjpeg's JSAMPROW is non-const, hence the const_cast. Rows point straight into `s.pixels`
    // without a size check, so `pixels` must hold at least width * height * components bytes.
    std::vector<JSAMPROW> rows(s.height);
    for (uint32_t y = 0; y < s.height; ++y)
        rows[y] = const_cast<JSAMPROW>(s.pixels.data() + std::size_t(y) * s.width * s.components);
    const bool ok = jpeg_guard(em, [&] {
        cinfo.image_width = s.width;
        cinfo.image_height = s.height;
        cinfo.input_components = s.components;
        cinfo.in_color_space = s.components == 1 ? JCS_GRAYSCALE : s.components == 3 ? JCS_RGB : JCS_CMYK;
        // jpeg_set_defaults reads in_color_space, so the colour fields must be set before it. It
        // also resets the sampling, quality and coding choices made below, so those must come
        // after it.
        jpeg_set_defaults(&cinfo);
        if (s.components == 4) {
            jpeg_set_colorspace(&cinfo, s.ycck ? JCS_YCCK : JCS_CMYK);
            cinfo.write_Adobe_marker = s.adobe_marker ? TRUE : FALSE;
        }
        // The TRUE argument keeps every quantiser within 1..255, so the tables stay
        // baseline-compatible.
        jpeg_set_quality(&cinfo, s.quality, TRUE);
        // Only the first component is changed; the others keep their default 1x1. For example,
        // h_samp = v_samp = 2 gives each chroma sample a 2x2 block of luma.
        cinfo.comp_info[0].h_samp_factor = s.h_samp;
        cinfo.comp_info[0].v_samp_factor = s.v_samp;
        if (s.progressive) jpeg_simple_progression(&cinfo);
        cinfo.optimize_coding = s.optimize ? TRUE : FALSE;
        // A custom script set here replaces the one jpeg_simple_progression installed. libjpeg
        // keeps only the pointer, which is valid because `s` outlives the compress call.
        if (!s.scans.empty()) {
            cinfo.scan_info = s.scans.data();
            cinfo.num_scans = int(s.scans.size());
        }
        jpeg_start_compress(&cinfo, TRUE);
        // libjpeg accepts extra markers only after jpeg_start_compress and before the first
        // scanline. That is why these segments follow the JFIF/Adobe headers libjpeg has already
        // written.
        for (const Segment& seg : s.segments)
            jpeg_write_marker(&cinfo, seg.marker, seg.payload.data(), unsigned(seg.payload.size()));
        // jpeg_write_scanlines may take fewer rows than offered; the loop resumes at next_scanline
        // until every row is in.
        while (cinfo.next_scanline < cinfo.image_height)
            jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
        jpeg_finish_compress(&cinfo);
    });
    // Runs on success and on failure alike. Only a failed jpeg_create_compress returns early
    // without it.
    jpeg_destroy_compress(&cinfo);
    if (!ok) return {};
    return out;
}

// Straight libjpeg decode to RGB, for comparison; empty on any error.
inline std::vector<uint8_t> plain_decode_rgb(const std::vector<uint8_t>& file) {
    JpegErrorManager em;
    jpeg_decompress_struct cinfo{};
    attach_error_manager(cinfo, em);
    std::vector<uint8_t> px;
    // The header is read in its own guarded step so that `px` can be sized from the image
    // dimensions before decoding starts.
    if (!jpeg_guard(em, [&] {
            jpeg_create_decompress(&cinfo);
            jpeg_mem_src(&cinfo, file.data(), file.size());
            jpeg_read_header(&cinfo, TRUE);
            // Must be set before jpeg_start_decompress, which is where libjpeg fixes the output
            // conversion.
            cinfo.out_color_space = JCS_RGB;
        })) {
        jpeg_destroy_decompress(&cinfo);
        return {};
    }
    // No scaling is requested, so the output dimensions equal image_width and image_height, at 3
    // bytes per pixel.
    px.resize(std::size_t(cinfo.image_width) * cinfo.image_height * 3);
    const bool ok = jpeg_guard(em, [&] {
        jpeg_start_decompress(&cinfo);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = px.data() + std::size_t(cinfo.output_scanline) * cinfo.output_width * 3;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
    });
    jpeg_destroy_decompress(&cinfo);
    if (!ok) return {};
    return px;
}

// Taking the signature as a string_view with an explicit length keeps its embedded NUL bytes,
// which a plain C string would cut off at the first NUL.
inline std::vector<uint8_t> with_signature(std::string_view sig_with_nuls, std::vector<uint8_t> body) {
    std::vector<uint8_t> p(sig_with_nuls.begin(), sig_with_nuls.end());
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

inline Segment exif_segment(const std::vector<uint8_t>& tiff) {
    // The payload is the 6-byte signature followed by the TIFF block unchanged, so it is 6 +
    // tiff.size() bytes long.
    return {JPEG_APP0 + 1, with_signature(std::string_view("Exif\0\0", 6), tiff)};
}

inline Segment icc_chunk(unsigned seq, unsigned count, const std::vector<uint8_t>& data) {
    // Sequence number and chunk count, one byte each, placed after the 12-byte signature. Values
    // above 255 are truncated by the uint8_t casts.
    std::vector<uint8_t> body{uint8_t(seq), uint8_t(count)};
    body.insert(body.end(), data.begin(), data.end());
    return {JPEG_APP0 + 2, with_signature(std::string_view("ICC_PROFILE\0", 12), body)};
}

// ---- TIFF blocks ----------------------------------------------------------------

struct Field {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::vector<uint8_t> value;  // the raw value bytes in the block's order (count * type size)
};

inline std::vector<uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

// Two bytes in the block's byte order, ready to sit inline in an entry's 4-byte value field.
inline std::vector<uint8_t> short_value(uint16_t v, ByteOrder o) {
    std::vector<uint8_t> b(2);
    put_u16(b.data(), v, o);
    return b;
}

// Four bytes in the block's byte order; tiff_block also uses it as the placeholder for the Exif
// pointer.
inline std::vector<uint8_t> long_value(uint32_t v, ByteOrder o) {
    std::vector<uint8_t> b(4);
    put_u32(b.data(), v, o);
    return b;
}

// A TIFF block: IFD0 with `ifd0`, and when `exif` is not empty an Exif IFD
// linked from IFD0 through tag 34665 (appended as the last IFD0 entry).
// Values longer than 4 bytes are stored after the directories.
inline std::vector<uint8_t> tiff_block(ByteOrder o, std::vector<Field> ifd0, const std::vector<Field>& exif = {}) {
    // 8-byte header: "II" or "MM", the number 42, then IFD0's offset, which is 8, immediately
    // after the header.
    std::vector<uint8_t> b(8);
    b[0] = b[1] = o == ByteOrder::Little ? 'I' : 'M';
    put_u16(&b[2], 42, o);
    put_u32(&b[4], 8, o);
    // The pointer entry must be last, because write_ifd patches tag 34665 only at the final
    // position. Its value is overwritten with `exif_off`.
    if (!exif.empty()) ifd0.push_back({34665, 4, 1, long_value(0, o)});  // patched below
    // Each IFD is a 2-byte count, 12 bytes per entry and a 4-byte next-IFD offset. Example: two
    // IFD0 fields plus the pointer give 2 + 36 + 4 = 42, so the Exif IFD sits at 50. With one Exif
    // field (18 bytes), out-of-line data starts at 68.
    const uint32_t ifd0_size = uint32_t(2 + 12 * ifd0.size() + 4);
    const uint32_t exif_off = 8 + ifd0_size;
    const uint32_t exif_size = exif.empty() ? 0 : uint32_t(2 + 12 * exif.size() + 4);
    uint32_t data_off = exif_off + exif_size;
    std::vector<uint8_t> data;
    auto write_ifd = [&](const std::vector<Field>& fields, bool patch_exif_ptr) {
        // The next-IFD offset stays zero, so neither directory chains to another; the Exif IFD is
        // reached only through the pointer tag.
        std::vector<uint8_t> d(2 + 12 * fields.size() + 4, 0);
        put_u16(d.data(), uint16_t(fields.size()), o);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const Field& f = fields[i];
            uint8_t* e = d.data() + 2 + 12 * i;
            put_u16(e, f.tag, o);
            put_u16(e + 2, f.type, o);
            put_u32(e + 4, f.count, o);
            // Only the trailing 34665 entry is patched; a 34665 placed earlier by the caller is
            // written like any other field.
            if (patch_exif_ptr && f.tag == 34665 && i + 1 == fields.size()) {
                put_u32(e + 8, exif_off, o);
            } else if (f.value.size() <= 4) {
                std::memcpy(e + 8, f.value.data(), f.value.size());
            } else {
                // Longer values are laid end to end after both directories, and the entry stores
                // their offset. IFD0 is written first, so its values come before the Exif IFD's.
                put_u32(e + 8, data_off + uint32_t(data.size()), o);
                data.insert(data.end(), f.value.begin(), f.value.end());
            }
        }
        b.insert(b.end(), d.begin(), d.end());
    };
    write_ifd(ifd0, !exif.empty());
    if (!exif.empty()) write_ifd(exif, false);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline std::vector<uint8_t> orientation_block(ByteOrder o, uint16_t value) {
    // The 6-byte ASCII value is too long to sit inline, so it is stored after the directory. IFD0
    // takes 2 + 24 + 4 = 30 bytes, the text sits at offset 38, and the block is 44 bytes in all.
    return tiff_block(o, {{271, 2, 6, ascii(std::string_view("Maker\0", 6))}, {274, 3, 1, short_value(value, o)}});
}

}  // namespace karvelo::formats::fixture
