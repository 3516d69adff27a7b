#include "formats/jpeg_decode.h"

#include <fcntl.h>
#include <jerror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/parallel.h"
#include "formats/exif_read.h"

namespace karvelo::formats {

namespace {

bool starts_with(std::span<const uint8_t> b, std::size_t at, std::string_view s) {
    return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

// ---- libjpeg session ---------------------------------------------------------

struct Decompressor {
    JpegErrorManager err;
    jpeg_decompress_struct cinfo{};
    jpeg_progress_mgr progress{};
    bool created = false;

    Decompressor() {
        attach_error_manager(cinfo, err);
        // Corrupt or missing entropy data ends the decode instead of painting
        // the rest of the image grey.
        err.set_fatal_warning(JWRN_HIT_MARKER);
    }
    ~Decompressor() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

void on_progress(j_common_ptr c) {
    const auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->input_scan_number > MAX_JPEG_SCANS) jpeg_fail(c, "too many scans in the file");
}

FormatError image_error(const std::string& text) { return FormatError::Image{text}; }

// ---- metadata ------------------------------------------------------------------

// A segment with an empty payload still carries its block: present, empty.
// A block that cannot be copied fails the open: left out, it would silently
// go missing from the next export.
Result<Bytes, CoreError> copy_block(std::span<const uint8_t> b) {
    Bytes v;
    KARVELO_TRY(try_reserve(v, b.size()));
    v.assign(b.begin(), b.end());
    return v;
}

struct IccChunk {
    unsigned seq, count;
    std::span<const uint8_t> data;
};

// Joins the ICC chunks when they form one complete, consistent set: numbers
// 1..n each present once, every chunk declaring the same n. Any other set is
// no profile; a profile that cannot be allocated is OutOfMemory.
Result<std::optional<Bytes>, CoreError> join_icc(std::vector<IccChunk>& chunks) {
    const std::optional<Bytes> none;
    if (chunks.empty()) return none;
    const unsigned n = chunks.front().count;
    if (n == 0 || chunks.size() != n) return none;
    for (const IccChunk& c : chunks) {
        if (c.count != n || c.seq == 0 || c.seq > n) return none;
    }
    std::sort(chunks.begin(), chunks.end(), [](const IccChunk& a, const IccChunk& b) { return a.seq < b.seq; });
    std::size_t total = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (chunks[i].seq != i + 1) return none;  // a duplicate leaves a gap
        total += chunks[i].data.size();
    }
    Bytes v;
    KARVELO_TRY(try_reserve(v, total));
    for (const IccChunk& c : chunks) v.insert(v.end(), c.data.begin(), c.data.end());
    return std::optional<Bytes>(std::move(v));
}

Result<JpegMetadata, CoreError> collect_metadata(const jpeg_decompress_struct& cinfo) {
    JpegMetadata md;
    std::vector<IccChunk> icc;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        const std::span<const uint8_t> p(m->data, m->data_length);
        if (m->marker == JPEG_APP0 + 1) {
            if (!md.exif && has_signature(p, EXIF_SIGNATURE, EXIF_SIGNATURE_LEN)) {
                md.exif = KARVELO_TRY(copy_block(p.subspan(EXIF_SIGNATURE_LEN)));
            } else if (!md.xmp && has_signature(p, XMP_SIGNATURE, XMP_SIGNATURE_LEN)) {
                md.xmp = KARVELO_TRY(copy_block(p.subspan(XMP_SIGNATURE_LEN)));
            }
        } else if (m->marker == JPEG_APP0 + 2 && p.size() >= ICC_CHUNK_HEADER_LEN &&
                   has_signature(p, ICC_SIGNATURE, ICC_SIGNATURE_LEN)) {
            icc.push_back({p[12], p[13], p.subspan(ICC_CHUNK_HEADER_LEN)});
        }
    }
    md.icc = KARVELO_TRY(join_icc(icc));
    return md;
}

// ---- pixel placement -----------------------------------------------------------

// Rows handed to libjpeg per call when they go through the staging buffer.
// A batch turns into runs of this many pixels in the output for the
// orientations that swap the axes.
constexpr uint32_t BATCH_ROWS = 64;
// Stored columns turned per step for the orientations that swap the axes.
constexpr uint32_t TILE = 32;

inline uint8_t mul255(unsigned a, unsigned b) { return uint8_t((a * b + 127) / 255); }

// CMYK (or YCCK already turned into CMYK by libjpeg) to RGB, in place: the
// RGB triples are packed at the start of the row. Adobe files store the inks
// inverted.
void cmyk_row_to_rgb(uint8_t* row, uint32_t width, bool inverted) {
    for (uint32_t x = 0; x < width; ++x) {
        unsigned c = row[4 * x], m = row[4 * x + 1], y = row[4 * x + 2], k = row[4 * x + 3];
        if (!inverted) { c = 255 - c; m = 255 - m; y = 255 - y; k = 255 - k; }
        row[3 * x] = mul255(c, k);
        row[3 * x + 1] = mul255(m, k);
        row[3 * x + 2] = mul255(y, k);
    }
}

struct Placement {
    uint8_t orientation;
    uint32_t w, h;      // stored (decoded) size
    uint32_t out_w;     // output width
    Rgb* out;

    bool direct() const { return orientation == 1 || orientation == 4; }
    // Output row that stored row r lands in, for the orientations that keep rows.
    uint8_t* row_ptr(uint32_t r) const {
        const uint32_t y = (orientation == 3 || orientation == 4) ? h - 1 - r : r;
        return reinterpret_cast<uint8_t*>(out + std::size_t(y) * out_w);
    }

    // Places stored rows r0..r0+k-1, held at src with the given row stride.
    void place(const uint8_t* src, std::size_t stride, uint32_t r0, uint32_t k) const {
        switch (orientation) {
            case 2:
            case 3:
                for (uint32_t i = 0; i < k; ++i) {
                    const Rgb* in = reinterpret_cast<const Rgb*>(src + i * stride);
                    Rgb* o = reinterpret_cast<Rgb*>(row_ptr(r0 + i));
                    for (uint32_t x = 0; x < w; ++x) o[x] = in[w - 1 - x];
                }
                break;
            case 5: case 6: case 7: case 8: {
                // Stored pixel (c, r) goes to output row c (5, 6) or w-1-c (7, 8)
                // and column r (5, 8) or h-1-r (6, 7). Worked in tiles of
                // TILE stored columns, so that both the rows read and the
                // rows written stay few at a time.
                const bool flip_y = orientation == 7 || orientation == 8;
                const bool flip_x = orientation == 6 || orientation == 7;
                const std::size_t tiles = (w + TILE - 1) / TILE;
                par::for_range(tiles, 8, [&](std::size_t t0, std::size_t t1) {
                    Rgb* dst_rows[TILE];
                    for (std::size_t t = t0; t < t1; ++t) {
                        const uint32_t c0 = uint32_t(t) * TILE;
                        const uint32_t tc = std::min(TILE, w - c0);
                        for (uint32_t j = 0; j < tc; ++j) {
                            const uint32_t y = flip_y ? w - 1 - (c0 + j) : c0 + j;
                            dst_rows[j] = out + std::size_t(y) * out_w;
                        }
                        for (uint32_t i = 0; i < k; ++i) {
                            const Rgb* in = reinterpret_cast<const Rgb*>(src + i * stride) + c0;
                            const uint32_t x = flip_x ? h - 1 - (r0 + i) : r0 + i;
                            for (uint32_t j = 0; j < tc; ++j) dst_rows[j][x] = in[j];
                        }
                    }
                });
                break;
            }
            default:  // 1 and 4 with a staging buffer (CMYK input)
                for (uint32_t i = 0; i < k; ++i) std::memcpy(row_ptr(r0 + i), src + i * stride, std::size_t(w) * 3);
                break;
        }
    }
};

// Format detection looks at the first DETECT_HEAD bytes and the last
// DETECT_TAIL (the TGA footer) of a file of `size` bytes.
constexpr std::size_t DETECT_HEAD = 16;
constexpr std::size_t DETECT_TAIL = 18;

std::optional<std::string_view> detect_parts(std::span<const uint8_t> b, std::span<const uint8_t> tail,
                                             uint64_t size) noexcept {
    const auto at = [&](std::size_t i) -> int { return i < b.size() ? b[i] : -1; };
    if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "Jpeg";
    if (starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return "Png";
    if (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a")) return "Gif";
    if (starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return "WebP";
    if (starts_with(b, 0, "II*") && at(3) == 0) return "Tiff";
    if (starts_with(b, 0, "MM") && at(2) == 0 && at(3) == '*') return "Tiff";
    if (starts_with(b, 0, "DDS ")) return "Dds";
    if (starts_with(b, 0, "BM")) return "Bmp";
    if (at(0) == 0 && at(1) == 0 && at(2) == 1 && at(3) == 0) return "Ico";
    if (starts_with(b, 0, "#?RADIANCE") || starts_with(b, 0, "#?RGBE")) return "Hdr";
    if (at(0) == 0x76 && at(1) == 0x2F && at(2) == 0x31 && at(3) == 0x01) return "OpenExr";
    if (starts_with(b, 0, "farbfeld")) return "Farbfeld";
    if (starts_with(b, 4, "ftypavif") || starts_with(b, 4, "ftypavis")) return "Avif";
    if (starts_with(b, 0, "qoif")) return "Qoi";
    if (at(0) == 'P' && at(1) >= '1' && at(1) <= '7' &&
        (at(2) == ' ' || at(2) == '\t' || at(2) == '\n' || at(2) == '\r'))
        return "Pnm";
    if (at(0) == 0x0A && (at(1) == 0 || (at(1) >= 2 && at(1) <= 5)) && (at(2) == 0 || at(2) == 1) &&
        (at(3) == 1 || at(3) == 2 || at(3) == 4 || at(3) == 8))
        return "Pcx";
    // Truevision TGA 2.0 files end with a signature footer.
    constexpr std::string_view tga = "TRUEVISION-XFILE.";
    if (size >= 26 && tail.size() == DETECT_TAIL && starts_with(tail, 0, tga) && tail.back() == 0) return "Tga";
    return std::nullopt;
}

// Reads up to `n` bytes at `offset` into `out`; answers the count (short
// only at the end of the file) or minus the errno. Plain values only: it is
// called from a libjpeg callback.
int64_t read_at(int fd, uint64_t offset, uint8_t* out, std::size_t n) noexcept {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -int64_t(errno);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return int64_t(done);
}

FormatError io_error(int e) { return FormatError::Io{std::strerror(e)}; }

// The format of the input, read from its first and last bytes.
Result<std::optional<std::string_view>, FormatError> detect_input(const JpegInput& in, uint8_t (&head)[DETECT_HEAD],
                                                                   uint8_t (&tail)[DETECT_TAIL]) {
    const uint64_t size = in.size();
    const std::size_t nh = std::size_t(std::min<uint64_t>(size, DETECT_HEAD));
    const std::size_t nt = std::size_t(std::min<uint64_t>(size, DETECT_TAIL));
    if (in.in_memory()) {
        // An empty span may have no data pointer at all.
        if (nh > 0) std::memcpy(head, in.bytes().data(), nh);
        if (nt > 0) std::memcpy(tail, in.bytes().data() + (size - nt), nt);
    } else {
        const int64_t h = read_at(in.fd(), 0, head, nh);
        if (h < 0) return err(io_error(int(-h)));
        const int64_t t = read_at(in.fd(), size - nt, tail, nt);
        if (t < 0) return err(io_error(int(-t)));
        // A file that shrank since its size was taken: detection sees what is there.
        if (std::size_t(h) < nh || std::size_t(t) < nt) {
            return detect_parts(std::span<const uint8_t>(head, std::size_t(h)), {}, uint64_t(h));
        }
    }
    return detect_parts(std::span<const uint8_t>(head, nh), std::span<const uint8_t>(tail, nt), size);
}

// libjpeg source over an open file, read in pieces of FILE_PIECE bytes. At
// the end of the file it behaves as libjpeg's memory source does: a warning
// and an inserted end marker, so a truncated file fails alike either way.
constexpr std::size_t FILE_PIECE = 256 * 1024;

struct FileSource {
    jpeg_source_mgr pub{};  // must stay first
    int fd = -1;
    uint64_t pos = 0;       // the file offset of the next piece
    uint64_t size = 0;
    int read_errno = 0;
    uint8_t* buffer = nullptr;

    static FileSource& of(j_decompress_ptr cinfo) { return *reinterpret_cast<FileSource*>(cinfo->src); }

    static void init(j_decompress_ptr) {}
    static boolean fill(j_decompress_ptr cinfo) {
        FileSource& s = of(cinfo);
        const std::size_t want = std::size_t(std::min<uint64_t>(FILE_PIECE, s.size - std::min(s.pos, s.size)));
        std::size_t got = 0;
        if (want > 0) {
            const int64_t r = read_at(s.fd, s.pos, s.buffer, want);
            if (r < 0) {
                s.read_errno = int(-r);
                jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), "the file could not be read");
            }
            got = std::size_t(r);
        }
        if (got == 0) {
            WARNMS(cinfo, JWRN_JPEG_EOF);
            s.buffer[0] = 0xFF;
            s.buffer[1] = JPEG_EOI;
            got = 2;
        } else {
            s.pos += got;
        }
        s.pub.next_input_byte = s.buffer;
        s.pub.bytes_in_buffer = got;
        return TRUE;
    }
    // Skipped data inside the file is never read; past its end the inserted
    // end markers are consumed, as with the memory source.
    static void skip(j_decompress_ptr cinfo, long num_bytes) {
        if (num_bytes <= 0) return;
        FileSource& s = of(cinfo);
        uint64_t n = uint64_t(num_bytes);
        while (n > s.pub.bytes_in_buffer) {
            n -= s.pub.bytes_in_buffer;
            s.pub.bytes_in_buffer = 0;
            if (s.pos < s.size) {
                const uint64_t jump = std::min(n, s.size - s.pos);
                s.pos += jump;
                n -= jump;
                if (n == 0) return;
            }
            fill(cinfo);
        }
        s.pub.next_input_byte += n;
        s.pub.bytes_in_buffer -= std::size_t(n);
    }
    static void term(j_decompress_ptr) {}

    void install(jpeg_decompress_struct& cinfo) {
        pub.init_source = &init;
        pub.fill_input_buffer = &fill;
        pub.skip_input_data = &skip;
        pub.resync_to_restart = &jpeg_resync_to_restart;
        pub.term_source = &term;
        cinfo.src = &pub;
    }
};

}  // namespace

std::optional<std::string_view> detect_image_format(std::span<const uint8_t> b) noexcept {
    const std::size_t nh = std::min(b.size(), DETECT_HEAD), nt = std::min(b.size(), DETECT_TAIL);
    return detect_parts(b.first(nh), b.last(nt), b.size());
}

static Result<DecodedJpeg, FormatError> decode_impl(const JpegInput& input, BufferPool* pool) {
    if (input.size() > MAX_JPEG_FILE_BYTES) {
        char text[160];
        std::snprintf(text, sizeof text, "the file is too large to be a JPEG of at most %u x %u pixels: %.1f GiB",
                      MAX_IMAGE_SIDE, MAX_IMAGE_SIDE, double(input.size()) / double(uint64_t(1) << 30));
        return err(image_error(text));
    }
    uint8_t head[DETECT_HEAD], tail[DETECT_TAIL];
    const auto format = KARVELO_TRY(detect_input(input, head, tail));
    if (!format) return err(FormatError::NotJpeg{"unknown format"});
    if (*format != "Jpeg") return err(FormatError::NotJpeg{std::string(*format)});

    // The file source and its piece outlive the decompressor that points at them.
    FileSource file;
    Bytes piece;
    Decompressor d;
    jpeg_decompress_struct& cinfo = d.cinfo;
    if (!input.in_memory()) {
        KARVELO_TRY(try_resize(piece, FILE_PIECE));
        file.fd = input.fd();
        file.size = input.size();
        file.buffer = piece.data();
    }
    // A libjpeg failure; Io when it was the file that could not be read.
    const auto failure = [&]() -> FormatError {
        if (file.read_errno != 0) return io_error(file.read_errno);
        return image_error(d.err.text());
    };
    const bool header_ok = jpeg_guard(d.err, [&] {
        d.created = true;
        jpeg_create_decompress(&cinfo);
        if (input.in_memory()) {
            jpeg_mem_src(&cinfo, input.bytes().data(), static_cast<unsigned long>(input.size()));
        } else {
            file.install(cinfo);
        }
        jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
        d.progress.progress_monitor = on_progress;
        cinfo.progress = &d.progress;
        jpeg_read_header(&cinfo, TRUE);
    });
    if (!header_ok) {
        // A side beyond libjpeg's own limit (65500) is beyond ours as well.
        if (d.err.pub.msg_code == JERR_IMAGE_TOO_BIG) return err(image_error("Image size exceeds limit"));
        return err(failure());
    }

    const uint32_t w = cinfo.image_width, h = cinfo.image_height;
    if (w > MAX_IMAGE_SIDE || h > MAX_IMAGE_SIDE) return err(image_error("Image size exceeds limit"));
    if (w > MAX_IMAGE_SIDE) return err(CoreError(TooLarge{w, MAX_IMAGE_SIDE}));
    if (h > MAX_IMAGE_SIDE) return err(CoreError(TooLarge{h, MAX_IMAGE_SIDE}));

    // Every coded block costs at least one bit of Huffman-coded data in a
    // well-formed file (a DC code per block; sequential files also need an
    // end-of-block code), so a file smaller than that is truncated or lies
    // about its size. Refusing it here keeps a few hundred hostile bytes from
    // claiming gigabytes. (Arithmetic coding can go below one bit per block,
    // but only for nearly flat pictures; those are refused as well.)
    uint64_t blocks = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        blocks += uint64_t(cinfo.comp_info[c].width_in_blocks) * cinfo.comp_info[c].height_in_blocks;
    }
    if (input.size() * 8 < blocks) {
        return err(image_error("not enough data for a " + std::to_string(w) + "x" + std::to_string(h) + " image"));
    }

    JpegMetadata metadata = KARVELO_TRY(collect_metadata(cinfo));
    if (cinfo.saw_JFIF_marker) metadata.jfif = JfifDensity{cinfo.density_unit, cinfo.X_density, cinfo.Y_density};
    const uint8_t orientation = metadata.exif ? read_exif_orientation(*metadata.exif) : uint8_t(1);

    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    const bool inverted = cmyk && cinfo.saw_Adobe_marker;
    const int channels = cmyk ? 4 : 3;

    const bool swap = orientation >= 5;
    const uint32_t out_w = swap ? h : w, out_h = swap ? w : h;
    // Every output byte is written below, so the buffer is not cleared first.
    auto reserved = take_buffer(pool, std::size_t(out_w) * out_h * 3, Fill::Unspecified);
    if (!reserved) return err(std::move(reserved).error());
    LargeBuffer pixels = std::move(reserved).value();
    Placement place{orientation, w, h, out_w, reinterpret_cast<Rgb*>(pixels.data())};
    const bool direct = place.direct() && !cmyk;

    // Rows that cannot be decoded in place go through two staging buffers:
    // while one batch is being turned into the output, libjpeg decodes the
    // next one into the other.
    Bytes stage[2];
    const std::size_t stage_stride = std::size_t(w) * channels;
    if (!direct) {
        for (Bytes& s : stage) {
            if (auto r = try_resize(s, stage_stride * std::min(BATCH_ROWS, h)); !r) return err(std::move(r).error());
        }
    }

    if (!jpeg_guard(d.err, [&] {
            jpeg_start_decompress(&cinfo);
            if (cinfo.output_width != w || cinfo.output_height != h || cinfo.output_components != channels) {
                jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo), "unexpected output layout");
            }
        })) {
        return err(failure());
    }

    // Decodes rows y .. y+k-1 into the output (direct) or into a stage.
    const auto read_rows = [&](uint32_t y, uint32_t k, uint8_t* into) {
        JSAMPROW rows[BATCH_ROWS];
        for (uint32_t i = 0; i < k; ++i) rows[i] = direct ? place.row_ptr(y + i) : into + i * stage_stride;
        return jpeg_guard(d.err, [&] {
            for (JDIMENSION got = 0; got < k;) {
                const JDIMENSION n = jpeg_read_scanlines(&cinfo, rows + got, k - got);
                if (n == 0) jpeg_fail(reinterpret_cast<j_common_ptr>(&cinfo), "decoder made no progress");
                got += n;
            }
        });
    };
    const auto turn_rows = [&](uint32_t y, uint32_t k, uint8_t* from) {
        if (cmyk) {
            for (uint32_t i = 0; i < k; ++i) cmyk_row_to_rgb(from + i * stage_stride, w, inverted);
        }
        place.place(from, stage_stride, y, k);
    };

    if (direct) {
        for (uint32_t y = 0; y < h; y += BATCH_ROWS) {
            if (!read_rows(y, std::min(BATCH_ROWS, h - y), nullptr)) return err(failure());
        }
    } else {
        if (!read_rows(0, std::min(BATCH_ROWS, h), stage[0].data())) return err(failure());
        int cur = 0;
        for (uint32_t y = 0; y < h;) {
            const uint32_t k = std::min(BATCH_ROWS, h - y);
            const uint32_t next_k = std::min(BATCH_ROWS, h - y - k);
            bool next_ok = true;
            if (next_k == 0) {
                turn_rows(y, k, stage[cur].data());
            } else {
                // Item 0 decodes the next batch, item 1 turns this one; they
                // touch different buffers and may run at the same time.
                par::for_range(2, 1, [&](std::size_t b, std::size_t e) {
                    for (std::size_t item = b; item < e; ++item) {
                        if (item == 0) next_ok = read_rows(y + k, next_k, stage[1 - cur].data());
                        else turn_rows(y, k, stage[cur].data());
                    }
                });
            }
            if (!next_ok) return err(failure());
            cur = 1 - cur;
            y += k;
        }
    }
    // Whatever follows the last scanline (up to the end marker) is not read:
    // the pixels are complete.

    auto image = RgbImage::from_buffer(out_w, out_h, std::move(pixels));
    if (!image) return err(std::move(image).error());
    return DecodedJpeg{std::move(image).value(), std::move(metadata), orientation};
}

Result<DecodedJpeg, FormatError> decode_jpeg(const JpegInput& input, BufferPool* pool) {
    // The large buffers are reserved with fallible allocations; this catches
    // the small ones (metadata bookkeeping, the work pool's tasks).
    try {
        return decode_impl(input, pool);
    } catch (const std::bad_alloc&) {
        return err(CoreError(OutOfMemory{0}));
    }
}

Result<DecodedJpeg, FormatError> decode_jpeg(std::span<const uint8_t> bytes, BufferPool* pool) {
    return decode_jpeg(JpegInput(bytes), pool);
}

Result<DecodedJpeg, FormatError> decode_jpeg_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(io_error(errno));
    struct stat st {};
    Result<DecodedJpeg, FormatError> r = err(io_error(EINVAL));
    if (::fstat(fd, &st) != 0) {
        r = err(io_error(errno));
    } else if (S_ISDIR(st.st_mode)) {
        r = err(io_error(EISDIR));
    } else {
        r = decode_jpeg(JpegInput::file(fd, uint64_t(st.st_size)), nullptr);
    }
    ::close(fd);
    return r;
}

}  // namespace karvelo::formats
