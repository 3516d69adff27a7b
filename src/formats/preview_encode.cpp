/*
 * Encodes an RgbImage as a baseline JPEG into a growable byte vector with libjpeg. A row-pointer
 * table maps each scanline to its place in the image by stride. Compressor ties libjpeg state to
 * the error manager, and jpeg_guard turns any libjpeg error into a FormatError::Encode carrying
 * the manager's text.
 */
#include "formats/preview_encode.h"

#include <algorithm>
#include <vector>

#include "core/alloc.h"

namespace karvelo::formats {

namespace {
// Owns the compressor for one call; destruction runs only once creation has begun, so every early
// return frees libjpeg's memory.
struct Compressor {
    JpegErrorManager err;
    jpeg_compress_struct cinfo{};
    bool created = false;

    Compressor() { attach_error_manager(cinfo, err); }
    ~Compressor() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};
}  // namespace

Result<Bytes, FormatError> encode_rgb_jpeg(const RgbImage& image, uint8_t quality,
                                           std::optional<std::span<const uint8_t>> icc) {
    if (auto r = check_image_size(image.width(), image.height()); !r) return err(std::move(r).error());
    // Clamps quality into libjpeg's 1..100 range: 0 becomes 1 and 150 becomes 100.
    const int q = quality == 0 ? 1 : std::min<int>(quality, 100);

    std::vector<JSAMPROW> rows;
    if (auto r = try_resize(rows, image.height()); !r) return err(std::move(r).error());
    for (uint32_t y = 0; y < image.height(); ++y) {
        // libjpeg's row type is non-const, but compression only reads these rows.
        rows[y] = const_cast<JSAMPROW>(image.data() + std::size_t(y) * image.stride());
    }
    const bool with_icc = icc && icc_profile_qualifies(*icc);

    Compressor c;
    jpeg_compress_struct& cinfo = c.cinfo;
    if (!jpeg_guard(c.err, [&] {
            // Set before creating, so the destructor still cleans up if creation raises an error.
            c.created = true;
            jpeg_create_compress(&cinfo);
        })) {
        return err(FormatError::Encode{c.err.text()});
    }
    Bytes out;
    VectorDestination dest(cinfo, out);
    const bool ok = jpeg_guard(c.err, [&] {
        cinfo.image_width = image.width();
        cinfo.image_height = image.height();
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, q, TRUE);  // baseline tables at every quality
        // All factors 1 means no chroma subsampling (4:4:4).
        for (int i = 0; i < cinfo.num_components; ++i) {
            cinfo.comp_info[i].h_samp_factor = 1;
            cinfo.comp_info[i].v_samp_factor = 1;
        }
        cinfo.optimize_coding = FALSE;
        cinfo.restart_interval = 0;
        jpeg_start_compress(&cinfo, TRUE);
        if (with_icc) write_icc_chunks(cinfo, *icc);  // a profile too large is left out
        // jpeg_write_scanlines may take fewer rows than offered, so the loop resumes from
        // next_scanline.
        while (cinfo.next_scanline < cinfo.image_height) {
            jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
        }
        jpeg_finish_compress(&cinfo);
    });
    if (!ok) return err(FormatError::Encode{c.err.text()});
    return out;
}

}  // namespace karvelo::formats
