#include "formats/jpeg_write.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpegint.h>  // the colour converter this writer replaces

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/alloc.h"
#include "core/cpu.h"
#include "core/numeric.h"
#include "formats/exif_read.h"
#include "formats/tiff_patch.h"
#include "formats/xmp.h"

namespace karvelo::formats {

Result<void, CoreError> ImageRowSource::fill_row(uint32_t y, std::span<Rgb> out) {
    if (y >= image_.height()) return err(RectOutside{0, y, image_.width(), 1, image_.width(), image_.height()});
    if (out.size() != image_.width()) return err(SizeMismatch{static_cast<uint32_t>(out.size()), 1, image_.width(), 1});
    const PixelSlice row = image_.row(y);
    std::copy(row.begin(), row.end(), out.begin());
    return {};
}

namespace {

// The scalar conversion: whole rows where AVX2 is missing, and the last few
// pixels of a row after the 16-pixel blocks of the vector path.
inline __attribute__((always_inline)) void ycc_loop(const Rgb* __restrict px, std::size_t n, uint8_t* __restrict y,
                                                    uint8_t* __restrict cb, uint8_t* __restrict cr) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const int32_t r = px[i].r, g = px[i].g, b = px[i].b;
        y[i] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);
        cb[i] = static_cast<uint8_t>((-11059 * r - 21709 * g + 32768 * b + 8421375) >> 16);
        cr[i] = static_cast<uint8_t>((32768 * r - 27439 * g - 5329 * b + 8421375) >> 16);
    }
}

void ycc_generic(const Rgb* px, std::size_t n, uint8_t* y, uint8_t* cb, uint8_t* cr) noexcept {
    ycc_loop(px, n, y, cb, cr);
}

#if KARVELO_AVX2_BUILDS
#define KARVELO_YCC_AVX2 1

// pshufb masks that gather one channel of 16 interleaved pixels (48 bytes in
// three 16-byte loads) into 16 consecutive bytes: mask[k] picks, for load k,
// the bytes of channel c that lie in it (-1 = none).
struct GatherMasks {
    alignas(16) int8_t m[3][3][16];  // [channel][load][byte]
};
constexpr GatherMasks make_gather_masks() {
    GatherMasks g{};
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            for (int out = 0; out < 16; ++out) {
                const int src = out * 3 + c;
                g.m[c][k][out] = static_cast<int8_t>(src / 16 == k ? src % 16 : -1);
            }
    return g;
}
constexpr GatherMasks GATHER = make_gather_masks();

KARVELO_TARGET_AVX2 inline __m128i gather_channel(__m128i a0, __m128i a1, __m128i a2, int c) {
    const auto* m = GATHER.m[c];
    const __m128i p0 = _mm_shuffle_epi8(a0, _mm_load_si128(reinterpret_cast<const __m128i*>(m[0])));
    const __m128i p1 = _mm_shuffle_epi8(a1, _mm_load_si128(reinterpret_cast<const __m128i*>(m[1])));
    const __m128i p2 = _mm_shuffle_epi8(a2, _mm_load_si128(reinterpret_cast<const __m128i*>(m[2])));
    return _mm_or_si128(_mm_or_si128(p0, p1), p2);
}

// Two 16-bit coefficients for _mm256_madd_epi16 on (first, second) pairs.
KARVELO_TARGET_AVX2 inline __m256i coeffs(int16_t first, int16_t second) {
    return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(first)) |
                             (static_cast<int32_t>(static_cast<uint16_t>(second)) << 16));
}

// Shifts the sums of 16 pixels (lo, hi as unpacked below) down by 16 and
// stores them as 16 bytes in pixel order.
KARVELO_TARGET_AVX2 inline void finish(__m256i lo, __m256i hi, uint8_t* out) {
    const __m256i w = _mm256_packs_epi32(_mm256_srai_epi32(lo, 16), _mm256_srai_epi32(hi, 16));
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
}

KARVELO_TARGET_AVX2 inline __m256i twice(__m256i v) { return _mm256_add_epi32(v, v); }

// The same integer arithmetic as ycc_loop, 16 pixels at a time. Every weight
// is split into 16-bit halves for madd: 38470 G = 22086 G + 16384 G and
// 32768 X = 2 * 16384 X, so the sums are exactly those of the scalar loop.
KARVELO_TARGET_AVX2 void ycc_avx2(const Rgb* px, std::size_t n, uint8_t* y, uint8_t* cb, uint8_t* cr) noexcept {
    const __m256i y_rg = coeffs(19595, 22086), y_bg = coeffs(7471, 16384);
    const __m256i cb_rg = coeffs(-11059, -21709), cr_bg = coeffs(-5329, -27439), half_first = coeffs(16384, 0);
    const __m256i y_bias = _mm256_set1_epi32(32767), c_bias = _mm256_set1_epi32(8421375);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const auto* src = reinterpret_cast<const uint8_t*>(px + i);
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
        const __m256i r = _mm256_cvtepu8_epi16(gather_channel(a0, a1, a2, 0));
        const __m256i g = _mm256_cvtepu8_epi16(gather_channel(a0, a1, a2, 1));
        const __m256i b = _mm256_cvtepu8_epi16(gather_channel(a0, a1, a2, 2));
        // Within each 128-bit lane: lo = pixels 0-3 (8-11), hi = pixels 4-7 (12-15).
        const __m256i rg_lo = _mm256_unpacklo_epi16(r, g), rg_hi = _mm256_unpackhi_epi16(r, g);
        const __m256i bg_lo = _mm256_unpacklo_epi16(b, g), bg_hi = _mm256_unpackhi_epi16(b, g);
        finish(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg_lo, y_rg), _mm256_madd_epi16(bg_lo, y_bg)), y_bias),
               _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg_hi, y_rg), _mm256_madd_epi16(bg_hi, y_bg)), y_bias),
               y + i);
        finish(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg_lo, cb_rg), twice(_mm256_madd_epi16(bg_lo, half_first))), c_bias),
               _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg_hi, cb_rg), twice(_mm256_madd_epi16(bg_hi, half_first))), c_bias),
               cb + i);
        finish(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(bg_lo, cr_bg), twice(_mm256_madd_epi16(rg_lo, half_first))), c_bias),
               _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(bg_hi, cr_bg), twice(_mm256_madd_epi16(rg_hi, half_first))), c_bias),
               cr + i);
    }
    ycc_loop(px + i, n - i, y + i, cb + i, cr + i);
}
#endif

using YccFn = void (*)(const Rgb*, std::size_t, uint8_t*, uint8_t*, uint8_t*) noexcept;

// The converter the CPU table names.
YccFn ycc_convert() noexcept {
#ifdef KARVELO_YCC_AVX2
    if (cpu::avx2(cpu::Kernel::JpegYcc)) return &ycc_avx2;
#endif
    return &ycc_generic;
}

}  // namespace

void rgb_to_ycc_row(std::span<const Rgb> in, uint8_t* y, uint8_t* cb, uint8_t* cr) noexcept {
    ycc_convert()(in.data(), in.size(), y, cb, cr);
}

namespace {

constexpr std::size_t EXIF_HEADER_LEN = EXIF_SIGNATURE_LEN;

Bytes with_prefix(const char* prefix, std::size_t prefix_len, std::span<const uint8_t> body) {
    Bytes out(prefix_len + body.size());
    std::memcpy(out.data(), prefix, prefix_len);
    if (!body.empty()) std::memcpy(out.data() + prefix_len, body.data(), body.size());
    return out;
}

std::optional<Bytes> exif_segment(const JpegMetadata& metadata, uint32_t width, uint32_t height,
                                  const std::optional<std::string>& software) {
    Bytes block;
    if (!metadata.exif) {
        if (!software) return std::nullopt;
        block = build_minimal_exif(*software);
    } else {
        block = *metadata.exif;
        reset_exif_orientation(block);
        patch_pixel_dimensions(block, width, height);
        unlink_ifd1(block);
        if (software) set_ascii_tag(block, TAG_SOFTWARE, *software);
    }
    if (EXIF_HEADER_LEN + block.size() > MAX_SEGMENT_PAYLOAD) return std::nullopt;
    return with_prefix(EXIF_SIGNATURE, EXIF_HEADER_LEN, block);
}

std::optional<Bytes> xmp_segment(const JpegMetadata& metadata) {
    if (!metadata.xmp || xmp_describes_companion_data(*metadata.xmp)) return std::nullopt;
    Bytes payload = rewrite_xmp(*metadata.xmp);
    if (payload.size() > MAX_SEGMENT_PAYLOAD) return std::nullopt;
    return payload;
}

// ---- output -------------------------------------------------------------

// libjpeg destination that writes into one LargeBuffer. The buffer doubles
// when full; from HUGE_PAGE_BYTES on it is a mapping that grows in place
// (its pages are moved, never copied), so the encoded file is never copied
// as a whole.
class BufferDestination {
public:
    static constexpr std::size_t MIN_FIRST = 64 * 1024;

    // Starts writing into `start` (reserved by the caller, possibly empty).
    BufferDestination(jpeg_compress_struct& cinfo, std::size_t first, LargeBuffer start)
        : pub_{}, first_(std::max(first, MIN_FIRST)), buffer_(std::move(start)) {
        pub_.init_destination = &init;
        pub_.empty_output_buffer = &empty;
        pub_.term_destination = &term;
        cinfo.dest = &pub_;
    }
    BufferDestination(const BufferDestination&) = delete;
    BufferDestination& operator=(const BufferDestination&) = delete;

    // True when the buffer could not grow (the encode was stopped).
    bool out_of_memory() const noexcept { return oom_bytes_ != 0; }
    uint64_t failed_bytes() const noexcept { return oom_bytes_; }

    // The written bytes.
    LargeBuffer finish() noexcept {
        buffer_.set_size(used_);
        return std::move(buffer_);
    }

private:
    static BufferDestination& self(j_compress_ptr cinfo) {
        // pub_ is the first member.
        return *reinterpret_cast<BufferDestination*>(cinfo->dest);
    }

    // Room for `bytes` bytes after the used ones; stops the encode when that
    // fails. The Result is gone before libjpeg's error jump.
    void grow(j_compress_ptr cinfo, std::size_t bytes) noexcept {
        buffer_.set_size(used_);
        bool ok = false;
        {
            auto r = buffer_.reserve(bytes);
            ok = r.ok();
        }
        if (!ok) {
            oom_bytes_ = bytes;
            jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), "out of memory");
        }
        pub_.next_output_byte = buffer_.data() + used_;
        pub_.free_in_buffer = buffer_.capacity() - used_;
    }

    static void init(j_compress_ptr cinfo) {
        BufferDestination& d = self(cinfo);
        d.grow(cinfo, d.first_);
    }
    static boolean empty(j_compress_ptr cinfo) {
        BufferDestination& d = self(cinfo);
        d.used_ = d.buffer_.capacity();  // libjpeg calls this with the buffer full
        d.grow(cinfo, 2 * d.used_);
        return TRUE;
    }
    static void term(j_compress_ptr cinfo) {
        BufferDestination& d = self(cinfo);
        d.used_ = d.buffer_.capacity() - d.pub_.free_in_buffer;
    }

    jpeg_destination_mgr pub_;  // must stay first
    std::size_t first_;
    LargeBuffer buffer_;
    std::size_t used_ = 0;
    uint64_t oom_bytes_ = 0;
};

// libjpeg's colour converter replaced by ours: RGB rows in, the export's
// fixed-point Y, Cb, Cr planes out, then libjpeg's own downsampling.
void export_color_convert(j_compress_ptr cinfo, JSAMPARRAY input_buf, JSAMPIMAGE output_buf, JDIMENSION output_row,
                          int num_rows) {
    const JDIMENSION width = cinfo->image_width;
    const YccFn convert = ycc_convert();
    for (int i = 0; i < num_rows; ++i, ++output_row) {
        const auto* px = reinterpret_cast<const Rgb*>(input_buf[i]);
        convert(px, width, output_buf[0][output_row], output_buf[1][output_row], output_buf[2][output_row]);
    }
}

// The state one encode shares with the guarded libjpeg section: raw pointers
// and plain values only, since a libjpeg error longjmps over that section.
struct EncodeJob {
    jpeg_compress_struct* cinfo;
    RowSource* rows;
    const ExportSegments* segments;
    Rgb* rgb_row;
    uint32_t width;
    uint32_t height;
    bool row_failed;
};

// Pulls row y; its locals are gone before libjpeg runs again.
bool pull_row(EncodeJob& job, uint32_t y, std::optional<CoreError>& failure) noexcept {
    try {
        auto r = job.rows->fill_row(y, std::span<Rgb>(job.rgb_row, job.width));
        if (!r.ok()) {
            failure.emplace(std::move(r).error());
            return false;
        }
    } catch (const std::bad_alloc&) {
        failure.emplace(OutOfMemory{0});
        return false;
    }
    return true;
}

void write_segment(jpeg_compress_struct& cinfo, int marker, const Bytes& payload) {
    jpeg_write_marker(&cinfo, marker, payload.data(), static_cast<unsigned>(payload.size()));
}

// The libjpeg part of an encode, run under jpeg_guard.
void run_encode(EncodeJob& job, std::optional<CoreError>& failure) {
    jpeg_compress_struct& cinfo = *job.cinfo;
    jpeg_start_compress(&cinfo, TRUE);
    if (cinfo.cconvert == nullptr) jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo), "no colour converter");
    cinfo.cconvert->color_convert = &export_color_convert;
    const ExportSegments& seg = *job.segments;
    if (seg.exif) write_segment(cinfo, JPEG_APP0 + 1, *seg.exif);
    if (seg.xmp) write_segment(cinfo, JPEG_APP0 + 1, *seg.xmp);
    if (!seg.icc.empty()) write_icc_chunks(cinfo, seg.icc);
    JSAMPROW row = reinterpret_cast<JSAMPROW>(job.rgb_row);
    for (uint32_t y = 0; y < job.height; ++y) {
        if (!pull_row(job, y, failure)) {
            job.row_failed = true;
            return;
        }
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
}

}  // namespace

std::optional<JfifDensity> export_density(const JpegMetadata& metadata) {
    if (const auto& j = metadata.jfif; j && j->unit <= 2 && j->x >= 1 && j->y >= 1) return *j;
    if (!metadata.exif) return std::nullopt;
    const auto res = read_exif_resolution(*metadata.exif);
    if (!res) return std::nullopt;
    uint8_t unit;
    switch (res->unit) {
        case 1: unit = 0; break;  // no absolute unit: an aspect ratio
        case 2: unit = 1; break;  // inch
        case 3: unit = 2; break;  // centimetre
        default: return std::nullopt;
    }
    const auto whole = [](double v) -> std::optional<uint16_t> {
        const double r = round_half_away(v);
        if (!(r >= 1.0 && r <= 65535.0)) return std::nullopt;
        return static_cast<uint16_t>(r);
    };
    const auto x = whole(res->x), y = whole(res->y);
    if (!x || !y) return std::nullopt;
    return JfifDensity{unit, *x, *y};
}

ExportSegments export_segments(const JpegMetadata& metadata, uint32_t width, uint32_t height,
                               const std::optional<std::string>& software) {
    ExportSegments s;
    s.exif = exif_segment(metadata, width, height, software);
    s.xmp = xmp_segment(metadata);
    if (metadata.icc && icc_profile_qualifies(*metadata.icc) &&
        metadata.icc->size() <= ICC_MAX_CHUNKS * ICC_MAX_CHUNK_DATA)
        s.icc = *metadata.icc;
    return s;
}

std::size_t export_output_guess(uint32_t width, uint32_t height) noexcept {
    return std::max(std::size_t(width) * height * 3 / 8, BufferDestination::MIN_FIRST);
}

Result<LargeBuffer, FormatError> encode_export_jpeg(uint32_t width, uint32_t height, RowSource& rows,
                                                    const ExportOptions& options, const JpegMetadata& metadata) {
    return encode_export_jpeg(width, height, rows, options, metadata, LargeBuffer{});
}

Result<LargeBuffer, FormatError> encode_export_jpeg(uint32_t width, uint32_t height, RowSource& rows,
                                                    const ExportOptions& options, const JpegMetadata& metadata,
                                                    LargeBuffer output) {
    KARVELO_TRY(check_image_size(width, height));
    const int quality = options.quality == 0 ? 1 : std::min<int>(options.quality, 100);

    ExportSegments segments;
    std::vector<Rgb> rgb_row;
    try {
        if (options.keep_metadata) segments = export_segments(metadata, width, height, options.software);
    } catch (const std::bad_alloc&) {
        return err(CoreError(OutOfMemory{0}));
    }
    KARVELO_TRY(try_resize(rgb_row, width));

    jpeg_compress_struct cinfo{};
    JpegErrorManager errors;
    attach_error_manager(cinfo, errors);
    std::optional<CoreError> failure;
    std::optional<BufferDestination> dest;
    bool created = false;
    const bool ok = jpeg_guard(errors, [&] {
        jpeg_create_compress(&cinfo);
        created = true;
    });
    if (!ok) return err(FormatError::Encode{errors.text()});
    // A first guess at the file size (an eighth of the pixel bytes) saves the
    // early doublings; untouched room costs no memory.
    output.set_size(0);
    dest.emplace(cinfo, export_output_guess(width, height), std::move(output));

    const std::optional<JfifDensity> density = options.keep_metadata ? export_density(metadata) : std::nullopt;

    EncodeJob job{&cinfo, &rows, &segments, rgb_row.data(), width, height, false};
    const bool encoded = jpeg_guard(errors, [&] {
        cinfo.image_width = width;
        cinfo.image_height = height;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;  // converted by export_color_convert
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        if (density) {
            cinfo.density_unit = density->unit;
            cinfo.X_density = density->x;
            cinfo.Y_density = density->y;
        }
        const int h = export_subsamples_chroma(options.quality) ? 2 : 1;
        cinfo.comp_info[0].h_samp_factor = h;
        cinfo.comp_info[0].v_samp_factor = h;
        for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
        cinfo.smoothing_factor = 0;  // plain box averaging with alternating bias
        cinfo.optimize_coding = FALSE;
        cinfo.restart_interval = 0;
        cinfo.restart_in_rows = 0;
        run_encode(job, failure);
    });
    if (created) jpeg_destroy_compress(&cinfo);

    if (!encoded) {
        if (dest->out_of_memory()) return err(CoreError(OutOfMemory{dest->failed_bytes()}));
        return err(FormatError::Encode{errors.text()});
    }
    if (job.row_failed) return err(CoreError(failure ? std::move(*failure) : CoreError(OutOfMemory{0})));
    return dest->finish();
}

}  // namespace karvelo::formats
