// Export encoding of a busy 24-megapixel image: our writer (rows pulled from a
// row source, fixed-point YCbCr, chunked output, full metadata) against plain
// libjpeg-turbo fed the RGB image at the same quality and sampling.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cstdio>
#include <jpeglib.h>

#include "formats/jpeg_write.h"

namespace {

using namespace karvelo;
using namespace karvelo::formats;

constexpr uint32_t W = 6000, H = 4000;

// Built once on first call (a static initialised by a lambda) and shared by every benchmark here,
// so its six-million-pixel fill is paid only once per run.
const RgbImage& busy_image() {
    static const RgbImage img = [] {
        auto im = RgbImage::create(W, H).value();
        uint32_t s = 7;
        for (uint32_t y = 0; y < H; ++y) {
            auto row = im.row_mut(y);
            for (uint32_t x = 0; x < W; ++x) {
                // A 32-bit linear congruential step that wraps modulo 2^32; the top five bits give
                // noise n in 0..31.
                s = s * 1664525u + 1013904223u;
                const uint32_t n = s >> 27;  // a little noise over smooth structure
                // Each channel wraps through the uint8_t cast: at x = 700, y = 300, n = 0 red is
                // (100 + 100) & 0xFF = 200.
                row[x] = Rgb{uint8_t((x / 7 + y / 3 + n) & 0xFF), uint8_t(((x * y) >> 9) + n),
                             uint8_t((x ^ y) + 2 * n)};
            }
        }
        return im;
    }();
    return img;
}

// An ICC blob of 3144 filler bytes whose header field at bytes 16..19, the data colour space,
// reads "RGB ", plus a short XMP packet, so the writer copies metadata as it would for a camera
// file.
JpegMetadata camera_like_metadata() {
    JpegMetadata m;
    m.icc = Bytes(3144, 0x11);
    std::memcpy(m.icc->data() + 16, "RGB ", 4);
    const std::string xmp = R"(<x:xmpmeta><rdf:Description tiff:Orientation="6"/></x:xmpmeta>)";
    m.xmp = Bytes(xmp.begin(), xmp.end());
    return m;
}

// The row source and metadata are rebuilt on each call, so their cost is timed too; a failed
// encode aborts instead of being timed as a fast one.
std::size_t encode_ours(uint8_t quality) {
    ExportOptions opt;
    opt.software = KARVELO_PRODUCT " " KARVELO_VERSION;
    opt.quality = quality;
    ImageRowSource rows(busy_image());
    auto r = encode_export_jpeg(W, H, rows, opt, camera_like_metadata());
    if (!r.ok()) std::abort();
    return r.value().size();
}

// Errors here go through libjpeg's standard handler, with no guard.
std::size_t encode_plain(uint8_t quality) {
    const RgbImage& img = busy_image();
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = W;
    c.image_height = H;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // Setting the luma factors to 1 gives 4:4:4 and 2 keeps 4:2:0, matching the sampling our
    // writer picks for the same quality.
    const int f = export_subsamples_chroma(quality) ? 2 : 1;
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = f;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < H) {
        JSAMPROW row = const_cast<JSAMPROW>(reinterpret_cast<const uint8_t*>(img.row(c.next_scanline).data()));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The buffer jpeg_mem_dest allocated is released only after the compressor is destroyed; len
    // keeps its value.
    std::free(buf);
    return len;
}

void BM_ExportWriter(benchmark::State& state) {
    // Touched before the timed loop so the one-time build never lands in the first iteration.
    busy_image();
    const auto q = static_cast<uint8_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(encode_ours(q));
    // One item is one pixel, so the rate reads in pixels per second.
    state.SetItemsProcessed(state.iterations() * int64_t(W) * H);
}

void BM_PlainLibjpeg(benchmark::State& state) {
    busy_image();
    const auto q = static_cast<uint8_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(encode_plain(q));
    state.SetItemsProcessed(state.iterations() * int64_t(W) * H);
}

// Both in one loop, alternating, so the ratio is taken under the same load.
void BM_ExportToPlainRatio(benchmark::State& state) {
    busy_image();
    const auto q = static_cast<uint8_t>(state.range(0));
    double ours = 0, plain = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(encode_ours(q));
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(encode_plain(q));
        const auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        plain += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    state.counters["ours_ms"] = ours / double(state.iterations());
    state.counters["plain_ms"] = plain / double(state.iterations());
    // A ratio of summed times, not a mean of per-iteration ratios.
    state.counters["ratio"] = ours / plain;  // target: at most 1.1
}

BENCHMARK(BM_ExportWriter)->Arg(85)->Arg(92)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLibjpeg)->Arg(85)->Arg(92)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportToPlainRatio)->Arg(85)->Arg(92)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
