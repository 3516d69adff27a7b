// Decoding a 24-megapixel photo with our decoder against plain libjpeg in the
// same run, into one fresh full-size buffer (counter "vs_plain" = ours /
// plain) and into a reused 16-row buffer, the floor of a decoder that keeps
// no full-size image ("vs_plain_rows"), upright and with orientation 6,
// and the two resamplings made from the full-size source when a photo opens:
// the fit tier (long side 1600) and the analysis copy (long side 2048),
// reported against the decode time (counter "vs_decode").
// Also the time to refuse a size bomb (a tiny file claiming 30000 x 30000).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "core/parallel.h"
#include "formats/jpeg_common.h"
#include "formats/jpeg_decode.h"
#include "formats/resample.h"
#include "plain_jpeg.h"

namespace karvelo::formats {
namespace {

using bench::plain_decode;

constexpr uint32_t W = 6000, H = 4000;

// Photo-like content: smooth light falloff and colour gradients with fine
// noise, so the file compresses like a camera JPEG rather than a flat card.
std::vector<uint8_t> photo_pixels() {
    std::vector<uint8_t> px(std::size_t(W) * H * 3);
    std::mt19937 rng(42);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            const float fx = float(x) / W, fy = float(y) / H;
            const float light = 1.0f - 0.5f * ((fx - 0.5f) * (fx - 0.5f) + (fy - 0.4f) * (fy - 0.4f));
            const int n = int(rng() % 13) - 6;
            uint8_t* p = &px[(std::size_t(y) * W + x) * 3];
            p[0] = uint8_t(std::clamp(int(light * (120 + 100 * fx)) + n, 0, 255));
            p[1] = uint8_t(std::clamp(int(light * (90 + 120 * fy)) + n, 0, 255));
            p[2] = uint8_t(std::clamp(int(light * (200 - 120 * fx * fy)) + n, 0, 255));
        }
    }
    return px;
}

Bytes encode_photo(const std::vector<uint8_t>& px, const Bytes& exif_payload) {
    JpegErrorManager em;
    jpeg_compress_struct cinfo{};
    attach_error_manager(cinfo, em);
    Bytes out;
    if (!jpeg_guard(em, [&] { jpeg_create_compress(&cinfo); })) return {};
    VectorDestination dest(cinfo, out);
    const bool ok = jpeg_guard(em, [&] {
        cinfo.image_width = W;
        cinfo.image_height = H;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 92, TRUE);  // 4:2:0 like most cameras
        jpeg_start_compress(&cinfo, TRUE);
        if (!exif_payload.empty())
            jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif_payload.data(), unsigned(exif_payload.size()));
        while (cinfo.next_scanline < H) {
            JSAMPROW row = const_cast<JSAMPROW>(px.data() + std::size_t(cinfo.next_scanline) * W * 3);
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
    });
    jpeg_destroy_compress(&cinfo);
    return ok ? out : Bytes{};
}

Bytes orientation_exif(uint16_t o) {
    // "Exif\0\0", little-endian TIFF header, IFD0 with one entry: Orientation.
    Bytes b = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
               0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(o), 0, 0, 0, 0, 0, 0, 0};
    return b;
}

const Bytes& photo(int orientation) {
    static const std::vector<uint8_t> px = photo_pixels();
    static const Bytes upright = encode_photo(px, {});
    static const Bytes turned = encode_photo(px, orientation_exif(6));
    return orientation == 6 ? turned : upright;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Decode24MP(benchmark::State& state) {
    const int orientation = int(state.range(0));
    const Bytes& file = photo(orientation);
    double ours = 0, plain = 0, rows = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto d = decode_jpeg(file);
        const auto t1 = std::chrono::steady_clock::now();
        if (!d.ok()) { state.SkipWithError("decode failed"); return; }
        benchmark::DoNotOptimize(d.value().image.data());
        auto p = plain_decode(file);
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(p.data());
        benchmark::DoNotOptimize(bench::plain_decode_rows(file));
        const auto t3 = std::chrono::steady_clock::now();
        ours += seconds(t1 - t0);
        plain += seconds(t2 - t1);
        rows += seconds(t3 - t2);
        state.SetIterationTime(seconds(t1 - t0));
    }
    state.counters["file_MB"] = double(file.size()) / 1e6;
    state.counters["plain_ms"] = 1e3 * plain / double(state.iterations());
    state.counters["plain_rows_ms"] = 1e3 * rows / double(state.iterations());
    state.counters["vs_plain"] = ours / plain;
    state.counters["vs_plain_rows"] = ours / rows;
}
BENCHMARK(BM_Decode24MP)->Arg(1)->Arg(6)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// The resamplings of a photo open: fit tier 1600 x 1067 and analysis copy
// 2048 x 1365, both Lanczos3 from the full-size source, on the given number
// of workers (the decode it is compared with runs on one thread either way).
void BM_OpenResample24MP(benchmark::State& state) {
    const par::ScopedWorkerLimit workers(std::size_t(state.range(0)));
    const Bytes& file = photo(1);
    auto d = decode_jpeg(file);
    if (!d.ok()) { state.SkipWithError("decode failed"); return; }
    const RgbImage& src = d.value().image;
    double decode_time = 0;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto again = decode_jpeg(file);
        decode_time += seconds(std::chrono::steady_clock::now() - t0);
        benchmark::DoNotOptimize(again.ok());
    }
    decode_time /= 3;
    double fit = 0, analysis = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto a = resize_rgb8(src, 1600, 1067, true);
        const auto t1 = std::chrono::steady_clock::now();
        auto b = resize_rgb8(src, 2048, 1365, true);
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(a.ok() && b.ok());
        fit += seconds(t1 - t0);
        analysis += seconds(t2 - t1);
        state.SetIterationTime(seconds(t2 - t0));
    }
    const double n = double(state.iterations());
    state.counters["decode_ms"] = 1e3 * decode_time;
    state.counters["fit_ms"] = 1e3 * fit / n;
    state.counters["analysis_ms"] = 1e3 * analysis / n;
    state.counters["vs_decode"] = (fit + analysis) / n / decode_time;
}
BENCHMARK(BM_OpenResample24MP)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A file of a few hundred bytes whose frame claims 30000 x 30000.
void BM_RefuseSizeBomb(benchmark::State& state) {
    static const Bytes bomb = [] {
        std::vector<uint8_t> px(16 * 16 * 3, 90);
        JpegErrorManager em;
        jpeg_compress_struct cinfo{};
        attach_error_manager(cinfo, em);
        Bytes out;
        jpeg_guard(em, [&] { jpeg_create_compress(&cinfo); });
        VectorDestination dest(cinfo, out);
        jpeg_guard(em, [&] {
            cinfo.image_width = cinfo.image_height = 16;
            cinfo.input_components = 3;
            cinfo.in_color_space = JCS_RGB;
            jpeg_set_defaults(&cinfo);
            jpeg_start_compress(&cinfo, TRUE);
            while (cinfo.next_scanline < 16) {
                JSAMPROW row = px.data() + std::size_t(cinfo.next_scanline) * 48;
                jpeg_write_scanlines(&cinfo, &row, 1);
            }
            jpeg_finish_compress(&cinfo);
        });
        jpeg_destroy_compress(&cinfo);
        for (std::size_t i = 2; i + 9 < out.size(); ++i) {
            if (out[i] == 0xFF && out[i + 1] == 0xC0) {
                out[i + 5] = 30000 >> 8; out[i + 6] = 30000 & 0xFF;
                out[i + 7] = 30000 >> 8; out[i + 8] = 30000 & 0xFF;
                break;
            }
        }
        return out;
    }();
    for (auto _ : state) {
        auto r = decode_jpeg(bomb);
        if (r.ok()) { state.SkipWithError("bomb decoded"); return; }
        benchmark::DoNotOptimize(r.error().kind());
    }
    state.counters["file_bytes"] = double(bomb.size());
}
BENCHMARK(BM_RefuseSizeBomb)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace karvelo::formats
