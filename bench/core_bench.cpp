// Basic filter throughput on generated images: a busy 24-megapixel frame and
// a 1600 px preview, with one worker and with all workers.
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

// A deterministic, busy image: hashed noise over smooth gradients.
const RgbImage& busy_image(uint32_t w, uint32_t h) {
    // Each (width, height) image is generated once and kept for the process lifetime, so later
    // runs at the same size skip the fill.
    static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<RgbImage>> cache;
    auto& slot = cache[{w, h}];
    if (!slot) {
        auto img = RgbImage::create(w, h).value();
        par::for_each_index(h, [&](std::size_t y) {
            auto row = img.row_mut(uint32_t(y));
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t n = hash_u32(uint32_t(y) * 0x9e3779b9u ^ x);
                // Red rises with x and green with y, each plus up to 63 of hash noise and wrapped
                // to 0..255; blue is hash bits 16 to 23. Example: x = 3000 with w = 6000 gives red
                // 127 before noise.
                row[x] = Rgb{uint8_t((x * 255 / w + (n & 63)) & 255), uint8_t((y * 255 / h + ((n >> 8) & 63)) & 255),
                             uint8_t(n >> 16)};
            }
        });
        slot = std::make_unique<RgbImage>(std::move(img));
    }
    return *slot;
}

// args: long side, workers (0 = all), hue/saturation path on
void BM_Basic(benchmark::State& state) {
    const auto long_side = uint32_t(state.range(0));
    const auto workers = std::size_t(state.range(1));
    const bool chroma = state.range(2) != 0;
    // The height is two thirds of the long side, by integer division: 6000 gives 4000 and 1600
    // gives 1066.
    const RgbImage& src = busy_image(long_side, long_side * 2 / 3);
    nlohmann::json params = {{"exposure", 0.4}, {"contrast", 25}};
    if (chroma) params.update({{"hue", 12}, {"saturation", 30}});
    FilterBox filter = FilterRegistry::find("basic")->create(params).value();
    // The output is allocated once, outside the timed loop.
    auto dst = RgbImage::create(src.width(), src.height()).value();
    std::unique_ptr<par::ScopedWorkerLimit> limit;
    // With workers 0 the limit stays null and all workers are used; a set limit lasts to the end
    // of the function.
    if (workers) limit = std::make_unique<par::ScopedWorkerLimit>(workers);
    for (auto _ : state) {
        auto r = apply_filter_into(*filter, src, dst, RenderView::whole(src));
        benchmark::DoNotOptimize(r.ok());
        benchmark::ClobberMemory();
    }
    // Items are pixels: iterations times width times height.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(src.width()) * src.height());
}

// Two sizes by two worker settings by two chroma settings gives eight runs.
BENCHMARK(BM_Basic)
    ->ArgNames({"side", "workers", "chroma"})
    ->ArgsProduct({{6000, 1600}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
