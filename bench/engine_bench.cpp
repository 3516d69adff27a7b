// Editing-session benchmarks on a generated 24-megapixel photo (6000 x 4000):
// opening (decode, preview tiers, analysis copy), fit and draft renders of a
// three-filter chain, a 1:1 region of 1600 x 1000, and full-size exports (the
// three-filter chain, plain and compare, and its last filter alone).
// Each reports the process's peak resident memory during the benchmark
// (counter peak_rss_MiB; the high-water mark is reset before each one).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/session.h"
#include "formats/preview_encode.h"

namespace karvelo {
namespace {

constexpr uint32_t PHOTO_W = 6000;
constexpr uint32_t PHOTO_H = 4000;

// Resets the kernel's peak-RSS mark of this process (Linux).
void reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

double peak_rss_mib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

const std::vector<uint8_t>& photo_jpeg() {
    static const std::vector<uint8_t> bytes = [] {
        RgbImage img = RgbImage::create(PHOTO_W, PHOTO_H).value();
        for (uint32_t y = 0; y < PHOTO_H; ++y) {
            PixelSliceMut row = img.row_mut(y);
            for (uint32_t x = 0; x < PHOTO_W; ++x) {
                const uint32_t n = (x * 2654435761u) ^ (y * 2246822519u);
                row[x] = Rgb{uint8_t(x * 255 / PHOTO_W), uint8_t(y * 255 / PHOTO_H),
                             uint8_t(((x / 40 + y / 40) & 1) * 120 + (n >> 28))};
            }
        }
        return formats::encode_rgb_jpeg(img, 92, std::nullopt).value();
    }();
    return bytes;
}

std::vector<ChainStep> three_filters() {
    using json = nlohmann::json;
    return {ChainStep{"basic", json{{"exposure", 0.3}, {"contrast", 15.0}, {"saturation", 10.0}}},
            ChainStep{"auto_levels", json::object()},  // needs analysis: uses the analysis copy
            ChainStep{"vignette", json::object()}};
}

// A session with the photo open, the chain built and the tiers in place.
Session& ready_session() {
    static std::unique_ptr<Session> s = [] {
        auto session = std::make_unique<Session>();
        if (!session->set_chain(three_filters()).ok()) std::abort();
        if (!session->open(photo_jpeg(), "bench.jpg").ok()) std::abort();
        if (!session->render_base(false, true).ok()) std::abort();
        return session;
    }();
    return *s;
}

void finish(benchmark::State& state) { state.counters["peak_rss_MiB"] = peak_rss_mib(); }

void BM_Open(benchmark::State& state) {
    const auto& bytes = photo_jpeg();
    Session session;
    if (!session.set_chain(three_filters()).ok()) std::abort();
    reset_peak_rss();
    for (auto _ : state) {
        auto info = session.open(bytes, "bench.jpg");
        if (!info.ok()) state.SkipWithError(info.error().message().c_str());
        auto tiers = session.render_base(false, true);  // builds fit and draft
        benchmark::DoNotOptimize(tiers);
    }
    finish(state);
}

void BM_RenderBase(benchmark::State& state) {
    Session& s = ready_session();
    const bool fit = state.range(0) != 0;
    state.SetLabel(fit ? "fit" : "draft");
    reset_peak_rss();
    for (auto _ : state) {
        auto img = s.render_base(true, fit);
        if (!img.ok()) state.SkipWithError(img.error().message().c_str());
        benchmark::DoNotOptimize(img);
    }
    finish(state);
}

void BM_RegionOneToOne(benchmark::State& state) {
    Session& s = ready_session();
    reset_peak_rss();
    for (auto _ : state) {
        auto img = s.render_region(Rect{2000, 1500, 1600, 1000}, 1600, 1000, true);
        if (!img.ok()) state.SkipWithError(img.error().message().c_str());
        benchmark::DoNotOptimize(img);
    }
    finish(state);
}

void BM_Export(benchmark::State& state) {
    Session& s = ready_session();
    formats::ExportOptions options;
    options.software = "Karvelo bench";
    options.quality = 90;
    const bool compare = state.range(0) != 0;
    state.SetLabel(compare ? "compare" : "plain");
    reset_peak_rss();
    for (auto _ : state) {
        auto bytes = s.export_jpeg(options, compare, 0.5f);
        if (!bytes.ok()) state.SkipWithError(bytes.error().message().c_str());
        benchmark::DoNotOptimize(bytes);
    }
    finish(state);
}

// The last filter alone: no full-size intermediate, only bands.
void BM_ExportOneFilter(benchmark::State& state) {
    static std::unique_ptr<Session> s = [] {
        auto session = std::make_unique<Session>();
        if (!session->set_chain({ChainStep{"vignette", nlohmann::json::object()}}).ok()) std::abort();
        if (!session->open(photo_jpeg(), "bench.jpg").ok()) std::abort();
        return session;
    }();
    formats::ExportOptions options;
    options.quality = 90;
    reset_peak_rss();
    for (auto _ : state) {
        auto bytes = s->export_jpeg(options, false, 0.0f);
        if (!bytes.ok()) state.SkipWithError(bytes.error().message().c_str());
        benchmark::DoNotOptimize(bytes);
    }
    finish(state);
}

BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RenderBase)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegionOneToOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExportOneFilter)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace karvelo
