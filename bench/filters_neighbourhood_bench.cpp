// Neighbourhood tone filters (reduced planes and plane blurs) on a generated
// 24-megapixel frame (6000 x 4000) and on its fit tier (1600 x 1067), with all
// workers. Each iteration is one whole pass: prepare (reduction, blurs) and
// the rows. Local contrast also runs at its smallest radius, where its grid
// is finest.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <utility>

#include "core/colour.h"
#include "core/filter.h"
#include "core/parallel.h"
#include "core/registry.h"

using namespace karvelo;

namespace {

// Smooth gradients with hashed grain and a few bright points, so tone,
// chroma and background filters all have work to do.
const RgbImage& frame(uint32_t w, uint32_t h) {
    static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<RgbImage>> cache;
    auto& slot = cache[{w, h}];
    if (!slot) {
        auto img = RgbImage::create(w, h).value();
        par::for_each_index(h, [&](std::size_t y) {
            auto row = img.row_mut(uint32_t(y));
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t n = hash_u32(uint32_t(y) * 0x9e3779b9u ^ x);
                const uint32_t base = 40 + (x * 120 / w) + (uint32_t(y) * 60 / h);
                Rgb p{uint8_t(base + (n & 31)), uint8_t(base + ((n >> 8) & 15)), uint8_t(base / 2 + ((n >> 16) & 31))};
                if ((n >> 24) == 0) p = Rgb{255, 250, 240};
                row[x] = p;
            }
        });
        slot = std::make_unique<RgbImage>(std::move(img));
    }
    return *slot;
}

// args: long side (1600 = fit tier, 6000 = full size)
void run_filter(benchmark::State& state, const char* id, const nlohmann::json& params) {
    const auto long_side = uint32_t(state.range(0));
    const RgbImage& src = frame(long_side, long_side * 2 / 3);
    FilterBox filter = FilterRegistry::find(id)->create(params).value();
    if (filter->needs_analysis()) {
        if (!filter->analyze(src).ok()) state.SkipWithError("analysis failed");
    }
    auto dst = RgbImage::create(src.width(), src.height()).value();
    const RenderView view = RenderView::whole(src);
    for (auto _ : state) {
        auto r = apply_filter_into(*filter, src, dst, view);
        if (!r.ok()) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * src.width() * src.height());
    state.counters["workers"] = double(par::worker_count());
}

void BM_LocalContrast(benchmark::State& s) { run_filter(s, "local_contrast", {{"amount", 40.0}, {"radius", 3.0}}); }
void BM_LocalContrastSmallestRadius(benchmark::State& s) {
    run_filter(s, "local_contrast", {{"amount", 40.0}, {"radius", 0.5}});
}
void BM_ChromaDenoise(benchmark::State& s) { run_filter(s, "chroma_denoise", nlohmann::json::object()); }
void BM_Sabattier(benchmark::State& s) { run_filter(s, "sabattier", nlohmann::json::object()); }
void BM_SkyGradient(benchmark::State& s) { run_filter(s, "sky_gradient", {{"neutral", true}}); }
void BM_Aerochrome(benchmark::State& s) { run_filter(s, "aerochrome", nlohmann::json::object()); }

}  // namespace

BENCHMARK(BM_LocalContrast)->Arg(1600)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalContrastSmallestRadius)->Arg(1600)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChromaDenoise)->Arg(1600)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sabattier)->Arg(1600)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SkyGradient)->Arg(1600)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Aerochrome)->Arg(1600)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();
