// The floor for open and export: what a plain libjpeg-turbo user writes.
// Decoding: RGB scanlines straight into one freshly allocated full-size
// buffer, or into one reused buffer of 16 rows (what a command-line decoder
// does: no full-size buffer, so no fresh pages to fault in). Encoding: the
// RGB image fed row by row at a given quality and chroma sampling, into
// memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/image.h"
#include "formats/jpeg_common.h"

namespace karvelo::bench {

inline std::vector<uint8_t> plain_decode(const formats::Bytes& file) {
    using namespace formats;
    JpegErrorManager em;
    jpeg_decompress_struct cinfo{};
    attach_error_manager(cinfo, em);
    std::vector<uint8_t> px;
    if (!jpeg_guard(em, [&] {
            jpeg_create_decompress(&cinfo);
            jpeg_mem_src(&cinfo, file.data(), file.size());
            jpeg_read_header(&cinfo, TRUE);
            cinfo.out_color_space = JCS_RGB;
        })) {
        jpeg_destroy_decompress(&cinfo);
        return px;
    }
    px.resize(std::size_t(cinfo.image_width) * cinfo.image_height * 3);
    JSAMPROW rows[32];
    const std::size_t stride = std::size_t(cinfo.image_width) * 3;
    jpeg_guard(em, [&] {
        jpeg_start_decompress(&cinfo);
        while (cinfo.output_scanline < cinfo.output_height) {
            const JDIMENSION y = cinfo.output_scanline;
            const JDIMENSION k = std::min<JDIMENSION>(32, cinfo.output_height - y);
            for (JDIMENSION i = 0; i < k; ++i) rows[i] = px.data() + (y + i) * stride;
            jpeg_read_scanlines(&cinfo, rows, k);
        }
        jpeg_finish_decompress(&cinfo);
    });
    jpeg_destroy_decompress(&cinfo);
    return px;
}

// Decodes the file into one 16-row buffer used over and over; returns a
// checksum of the pixels so the work cannot be dropped.
inline uint64_t plain_decode_rows(const formats::Bytes& file) {
    using namespace formats;
    constexpr JDIMENSION ROWS = 16;
    JpegErrorManager em;
    jpeg_decompress_struct cinfo{};
    attach_error_manager(cinfo, em);
    std::vector<uint8_t> px;
    uint64_t sum = 0;
    if (!jpeg_guard(em, [&] {
            jpeg_create_decompress(&cinfo);
            jpeg_mem_src(&cinfo, file.data(), file.size());
            jpeg_read_header(&cinfo, TRUE);
            cinfo.out_color_space = JCS_RGB;
        })) {
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    const std::size_t stride = std::size_t(cinfo.image_width) * 3;
    px.resize(stride * ROWS);
    JSAMPROW rows[ROWS];
    for (JDIMENSION i = 0; i < ROWS; ++i) rows[i] = px.data() + i * stride;
    jpeg_guard(em, [&] {
        jpeg_start_decompress(&cinfo);
        while (cinfo.output_scanline < cinfo.output_height) {
            const JDIMENSION k = std::min<JDIMENSION>(ROWS, cinfo.output_height - cinfo.output_scanline);
            const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, k);
            sum += got != 0 ? px[(got - 1) * stride] : 0;
        }
        jpeg_finish_decompress(&cinfo);
    });
    jpeg_destroy_decompress(&cinfo);
    return sum;
}

// Returns the encoded size (0 on failure). subsample: 4:2:0, else 4:4:4.
inline std::size_t plain_encode(const RgbImage& img, int quality, bool subsample) {
    using namespace formats;
    JpegErrorManager em;
    jpeg_compress_struct cinfo{};
    attach_error_manager(cinfo, em);
    Bytes out;
    if (!jpeg_guard(em, [&] { jpeg_create_compress(&cinfo); })) return 0;
    VectorDestination dest(cinfo, out);
    const bool ok = jpeg_guard(em, [&] {
        cinfo.image_width = img.width();
        cinfo.image_height = img.height();
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        const int f = subsample ? 2 : 1;
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = f;
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row =
                const_cast<JSAMPROW>(reinterpret_cast<const uint8_t*>(img.row(cinfo.next_scanline).data()));
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
    });
    jpeg_destroy_compress(&cinfo);
    return ok ? out.size() : 0;
}

}  // namespace karvelo::bench
