/*
 * Tests for the RGB resampler's whole-image, area and window resizes. Results are checked against
 * hand-computed box averages and a double-precision Lanczos3 reference, against crops of
 * whole-image resizes, and against pinned hashes, along with the error text each bad request
 * returns. cpu::force_portable and par::ScopedWorkerLimit change process-wide behaviour. Every
 * test that turns on the portable path turns it off again, so later tests run the fast code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "core/cpu.h"
#include "core/parallel.h"
#include "formats/resample.h"
#include "image_hash.h"
#include "jpeg_fixtures.h"

namespace karvelo::formats {
namespace resample_test {
namespace {

RgbImage random_image(uint32_t w, uint32_t h, uint32_t seed) {
    // The byte count is widened to size_t before multiplying, so w*h*3 cannot wrap in 32-bit
    // arithmetic.
    return RgbImage::from_raw(w, h, fixture::random_pixels(std::size_t(w) * h * 3, seed)).value();
}

RgbImage flat_image(uint32_t w, uint32_t h, Rgb c) {
    std::vector<uint8_t> px(std::size_t(w) * h * 3);
    // Pixels are interleaved R,G,B triples, so the loop steps three bytes per pixel.
    for (std::size_t i = 0; i < px.size(); i += 3) { px[i] = c.r; px[i + 1] = c.g; px[i + 2] = c.b; }
    return RgbImage::from_raw(w, h, std::move(px)).value();
}

// Wraps resize_rgb8 and records a non-fatal failure with the error text, so tests can compare the
// returned image directly.
RgbImage resized(const RgbImage& src, uint32_t w, uint32_t h, bool smooth) {
    auto r = resize_rgb8(src, w, h, smooth);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
}

// Lanczos3 in double precision, written as the textbook 2-D sum: the kernel
// is widened by the reduction ratio, weights are normalised over the source
// pixels inside the image.
std::vector<double> reference_weights(uint32_t src, uint32_t dst, uint32_t i) {
    // The x == 0 branch returns the limit 1 instead of computing 0/0.
    const auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); };
    // The kernel widens only when reducing. For 64 to 17, scale is about 3.76 and taps reach about
    // 11.3 source pixels each way. When enlarging, fs stays 1 and taps reach 3 source pixels.
    const double scale = double(src) / dst, fs = std::max(1.0, scale);
    // Maps the centre of output pixel i into source coordinates. For 64 to 32 with i = 0, center
    // is 1.0, which lies between the centres of source pixels 0 and 1.
    const double center = (i + 0.5) * scale;
    std::vector<double> w(src, 0.0);
    double sum = 0;
    for (uint32_t j = 0; j < src; ++j) {
        const double t = (j + 0.5 - center) / fs;
        // Taps that would fall outside the source are simply absent. Dividing by the sum of the
        // kept taps still makes the weights total 1 at the edges.
        if (std::abs(t) < 3) { w[j] = sinc(t) * sinc(t / 3); sum += w[j]; }
    }
    for (double& v : w) v /= sum;
    return w;
}

RgbImage reference_lanczos(const RgbImage& src, const Rect& a, uint32_t W, uint32_t H) {
    std::vector<uint8_t> px(std::size_t(W) * H * 3);
    for (uint32_t y = 0; y < H; ++y) {
        // Weights are built over the area's height and width, not the image's, so sampling never
        // reaches outside the rectangle.
        const auto wy = reference_weights(a.h, H, y);
        for (uint32_t x = 0; x < W; ++x) {
            const auto wx = reference_weights(a.w, W, x);
            double acc[3] = {0, 0, 0};
            for (uint32_t j = 0; j < a.h; ++j)
                for (uint32_t i = 0; i < a.w; ++i) {
                    const Rgb p = src.at(a.x + i, a.y + j);
                    const double w = wy[j] * wx[i];
                    acc[0] += w * p.r; acc[1] += w * p.g; acc[2] += w * p.b;
                }
            // Lanczos has negative lobes, so sums can overshoot 0..255. Each channel is rounded,
            // then clamped before narrowing to a byte.
            for (int c = 0; c < 3; ++c) px[(std::size_t(y) * W + x) * 3 + c] = uint8_t(std::clamp(std::round(acc[c]), 0.0, 255.0));
        }
    }
    return RgbImage::from_raw(W, H, std::move(px)).value();
}

// Walks a's bytes and indexes b alike, so b must hold at least as many bytes as a.
int max_difference(const RgbImage& a, const RgbImage& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.bytes().size(); ++i) worst = std::max(worst, std::abs(int(a.bytes()[i]) - int(b.bytes()[i])));
    return worst;
}

TEST(Resample, FlatStaysFlatAtEverySize) {
    const Rgb c{12, 200, 255};
    const RgbImage src = flat_image(41, 29, c);
    // Covers a 1x1 collapse, reduction on one axis only, and enlargement on both axes.
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {20, 14}, {13, 29}, {40, 3}, {97, 61}};
    for (bool smooth : {false, true})
        for (auto [w, h] : sizes) {
            const RgbImage out = resized(src, w, h, smooth);
            ASSERT_EQ(out.width(), w);
            ASSERT_EQ(out.height(), h);
            // Normalised weights sum to 1, so any drift in a flat image is a rounding error and
            // fails the test.
            for (Rgb p : out.pixels()) ASSERT_EQ(p, c) << w << "x" << h << " smooth " << smooth;
        }
}

TEST(Resample, HalvingWithTheBoxKernelAveragesEachBlock) {
    const RgbImage src = random_image(100, 50, 1);
    const RgbImage out = resized(src, 50, 25, false);
    for (uint32_t y = 0; y < 25; ++y)
        for (uint32_t x = 0; x < 50; ++x) {
            const Rgb q[4] = {src.at(2 * x, 2 * y), src.at(2 * x + 1, 2 * y), src.at(2 * x, 2 * y + 1),
                              src.at(2 * x + 1, 2 * y + 1)};
            const auto mean = [&](auto ch) {  // round half up: sums ending in .5 go up
                int s = 0;
                for (const Rgb& p : q) s += ch(p);
                // (2s+4)/8 equals (s+2)/4. For s = 6 this gives 2 (1.5 rounds up); for s = 5 it
                // gives 1 (1.25 rounds down).
                return (2 * s + 4) / 8;
            };
            const Rgb p = out.at(x, y);
            ASSERT_EQ(p.r, mean([](Rgb v) { return v.r; }));
            ASSERT_EQ(p.g, mean([](Rgb v) { return v.g; }));
            ASSERT_EQ(p.b, mean([](Rgb v) { return v.b; }));
        }
}

TEST(Resample, BoxKernelWeighsPartlyCoveredPixels) {
    // 3 -> 2 pixels: the first output covers pixel 0 and half of pixel 1.
    const RgbImage src = RgbImage::from_raw(3, 1, {0, 0, 0, 90, 90, 90, 240, 240, 240}).value();
    const RgbImage out = resized(src, 2, 1, false);
    EXPECT_EQ(out.at(0, 0).r, 30);   // (0 + 45) / 1.5
    EXPECT_EQ(out.at(1, 0).r, 190);  // (45 + 240) / 1.5
}

TEST(Resample, LanczosMatchesDoublePrecisionReference) {
    const RgbImage src = random_image(64, 48, 2);
    struct Case { Rect area; uint32_t w, h; };
    const Case cases[] = {
        {{0, 0, 64, 48}, 17, 13},   // 3.7:1 reduction, widened kernel
        {{0, 0, 64, 48}, 32, 24},   // 2:1
        {{0, 0, 64, 48}, 63, 47},   // barely smaller
        {{5, 7, 11, 9}, 30, 20},    // enlarging part of the image
        {{10, 3, 40, 30}, 16, 12},  // reducing part of the image
    };
    for (const Case& c : cases) {
        // Passing true selects the smooth kernel, which this test holds to the Lanczos reference
        // within one level per channel.
        auto r = resize_rgb8_area(src, c.area, c.w, c.h, true);
        ASSERT_TRUE(r.ok());
        EXPECT_LE(max_difference(r.value(), reference_lanczos(src, c.area, c.w, c.h)), 1)
            << c.area.x << "," << c.area.y << " " << c.area.w << "x" << c.area.h << " -> " << c.w << "x" << c.h;
    }
}

// Resizing an area must equal resizing its crop, so kernel taps never pull in pixels from outside
// the rectangle. An area resized to its own size must come back unchanged.
TEST(Resample, AreaReadsOnlyItsRectangle) {
    const RgbImage src = random_image(60, 40, 3);
    const Rect area{7, 5, 31, 22};
    const RgbImage crop = src.crop(area).value();
    for (bool smooth : {false, true}) {
        auto a = resize_rgb8_area(src, area, 12, 9, smooth);
        ASSERT_TRUE(a.ok());
        EXPECT_TRUE(a.value() == resized(crop, 12, 9, smooth));
    }
    auto same = resize_rgb8_area(src, area, area.w, area.h, true);
    ASSERT_TRUE(same.ok());
    EXPECT_TRUE(same.value() == crop);
}

TEST(Resample, ResultDoesNotDependOnWorkerCount) {
    const RgbImage src = random_image(300, 200, 4);
    const RgbImage many = resized(src, 77, 51, true);
    // The limit lasts until the end of the test, so only the second resize runs on one worker.
    par::ScopedWorkerLimit one(1);
    EXPECT_TRUE(resized(src, 77, 51, true) == many);
}

TEST(Resample, FastPathsMatchPortableCode) {
    const RgbImage src = random_image(203, 151, 6);
    struct Case { Rect area; uint32_t w, h; };
    const Case cases[] = {{{0, 0, 203, 151}, 57, 41}, {{0, 0, 203, 151}, 101, 75}, {{3, 5, 190, 140}, 250, 170},
                          {{1, 1, 37, 11}, 9, 5}};
    for (bool smooth : {false, true})
        for (const Case& c : cases) {
            const RgbImage fast = resize_rgb8_area(src, c.area, c.w, c.h, smooth).value();
            // Switched on just for the second call and off again before the comparison, so the
            // next case starts on the fast path.
            cpu::force_portable(true);
            const RgbImage portable = resize_rgb8_area(src, c.area, c.w, c.h, smooth).value();
            cpu::force_portable(false);
            EXPECT_TRUE(fast == portable) << c.w << "x" << c.h << " smooth " << smooth;
        }
}


// The bytes of whole-image and area resizes, pinned: every preview tier,
// analysis copy and thumbnail is made this way.
TEST(Resample, OutputIsPinned) {
    // The 1x1 case pins the same hash for both kernels.
    const RgbImage src = random_image(403, 271, 11);
    struct Case {
        Rect area;
        uint32_t w, h;
        uint64_t lanczos, box;
    };
    const Case cases[] = {
        {{0, 0, 403, 271}, 201, 135, 0xc63364fe69ad85b1ull, 0x1b7851ae2e1a65f4ull},
        {{0, 0, 403, 271}, 160, 107, 0x862b0643af4940a6ull, 0xbb37598d0c5b4d18ull},
        {{0, 0, 403, 271}, 97, 64, 0x5ffb090e4b9453eeull, 0xe5b6668831dd39faull},
        {{0, 0, 403, 271}, 402, 270, 0x39f5331311a27abeull, 0x52f92e6ac84d6fd0ull},
        {{0, 0, 403, 271}, 13, 250, 0xc5557cdb60f7e10full, 0x47a4d8331d5657e9ull},
        {{0, 0, 403, 271}, 1, 1, 0xb028eb70a6cf8d66ull, 0xb028eb70a6cf8d66ull},
        {{0, 0, 403, 271}, 700, 480, 0x4ff4548b886c7952ull, 0xde4a448a33f9d241ull},
        {{17, 9, 300, 200}, 75, 50, 0x806741e8c201014full, 0xb8de695bc78e0db0ull},
        {{17, 9, 300, 200}, 120, 80, 0x6056a0ae2668844full, 0x400eede1cf574decull},
        {{390, 0, 13, 271}, 5, 100, 0xa59a9a027acbcc00ull, 0xa965760dc80dedefull},
    };
    for (bool portable : {false, true}) {
        // Each case is pinned twice, once on the fast path and once on the portable path; the flag
        // is cleared after the loop.
        cpu::force_portable(portable);
        for (const Case& c : cases)
            for (bool smooth : {true, false})
                EXPECT_EQ(test::image_fnv1a(resize_rgb8_area(src, c.area, c.w, c.h, smooth).value()),
                          smooth ? c.lanczos : c.box)
                    << c.area.x << "," << c.area.y << " " << c.area.w << "x" << c.area.h << " -> " << c.w << "x" << c.h
                    << " smooth " << smooth << " portable " << portable;
    }
    cpu::force_portable(false);
}

// A window of a grid is the same pixels as the whole source resampled onto
// that grid: at the source's edges, in strips and single pixels, at ratios
// that are not whole numbers, with both kernels and at any worker count.
TEST(Resample, WindowIsTheSamePixelsOfTheWholeGrid) {
    const RgbImage src = random_image(240, 180, 12);
    struct Ratio {
        uint32_t span, out;
    };
    for (const Ratio r : {Ratio{2, 1}, Ratio{4, 1}, Ratio{5, 2}, Ratio{4, 3}, Ratio{10, 3}, Ratio{1, 1}})
        for (bool smooth : {true, false}) {
            // Grid size is the source size times out/span with integer division. For 5:2 the grid
            // is 96x72; for 10:3 it is 72x54.
            const uint32_t gw = 240 * r.out / r.span, gh = 180 * r.out / r.span;
            const RgbImage whole = resized(src, gw, gh, smooth);
            // The windows cover both corners, the interior, a one-row and a one-column strip,
            // single pixels, and the whole grid.
            const Rect windows[] = {
                {0, 0, gw / 3, gh / 3},           {gw - gw / 3, gh - gh / 4, gw / 3, gh / 4},
                {gw / 4, gh / 5, gw / 2, gh / 2}, {0, gh / 2, gw, 1},
                {gw - 1, 0, 1, gh},               {gw / 2, 0, 1, 1},
                {gw - 1, gh - 1, 1, 1},           {0, 0, gw, gh},
            };
            for (bool one_worker : {false, true}) {
                // Held in an optional so the limit exists only when one_worker is set and ends
                // with each loop pass.
                std::optional<par::ScopedWorkerLimit> limit;
                if (one_worker) limit.emplace(1);
                for (const Rect& w : windows) {
                    // Each axis carries the ratio, the window's start and length on the grid, and
                    // a final value of 0.0.
                    auto got = resize_rgb8_window(src, {r.span, r.out, w.x, w.w, 0.0}, {r.span, r.out, w.y, w.h, 0.0},
                                                  smooth);
                    ASSERT_TRUE(got.ok()) << got.error().message();
                    EXPECT_TRUE(got.value() == whole.crop(w).value())
                        << r.span << ":" << r.out << " smooth " << smooth << " window " << w.x << "," << w.y << " "
                        << w.w << "x" << w.h << (one_worker ? " 1 worker" : "");
                }
            }
        }
}

// At 2:1 the 100x50 source gives a 50x25 grid. The last case's start plus length would wrap in
// 32-bit arithmetic, and the expected message shows it is still rejected.
TEST(Resample, WindowErrors) {
    const RgbImage src = random_image(100, 50, 5);
    struct Case {
        GridAxis x, y;
        std::string message;
    };
    const Case cases[] = {
        {{2, 1, 0, 0, 0.0}, {2, 1, 0, 5, 0.0}, "image has zero width or height"},
        {{2, 1, 40, 11, 0.0}, {2, 1, 0, 5, 0.0}, "rectangle 40,0 11x5 does not fit into 50x25"},
        {{2, 1, 40, 10, 0.5}, {2, 1, 0, 5, 0.0}, "rectangle 40,0 10x5 does not fit into 50x25"},  // half a pixel past
        {{2, 1, 0, 10, 0.0}, {2, 1, 20, 6, 0.0}, "rectangle 0,20 10x6 does not fit into 50x25"},
        {{2, 1, 0, 10, 1.0}, {2, 1, 0, 5, 0.0}, "rectangle 0,0 10x5 does not fit into 50x25"},  // phase below 1
        {{2, 0, 0, 10, 0.0}, {2, 1, 0, 5, 0.0}, "rectangle 0,0 10x5 does not fit into 0x25"},
        {{2, 1, 0xFFFFFFF0u, 0x20, 0.0}, {2, 1, 0, 5, 0.0}, "rectangle 4294967280,0 32x5 does not fit into 50x25"},
    };
    for (const Case& c : cases) {
        auto r = resize_rgb8_window(src, c.x, c.y, true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Half a pixel in and one short of the end still fits.
    EXPECT_TRUE(resize_rgb8_window(src, {2, 1, 40, 9, 0.5}, {2, 1, 0, 25, 0.0}, true).ok());
}

TEST(Resample, SizesAndErrors) {
    const RgbImage src = random_image(100, 50, 5);
    // A same-size request returns the source bytes unchanged for both kernels.
    EXPECT_TRUE(resized(src, 100, 50, true) == src);
    EXPECT_TRUE(resized(src, 100, 50, false) == src);

    struct Case { uint32_t w, h; Rect area; std::string message; };
    // Each side is limited to 30000 px, and an empty area counts as not fitting.
    const Case cases[] = {
        {0, 10, {0, 0, 100, 50}, "image has zero width or height"},
        {10, 0, {0, 0, 100, 50}, "image has zero width or height"},
        {30001, 10, {0, 0, 100, 50}, "image side 30001 exceeds the limit of 30000 px"},
        {10, 30001, {0, 0, 100, 50}, "image side 30001 exceeds the limit of 30000 px"},
        {10, 10, {90, 0, 11, 50}, "rectangle 90,0 11x50 does not fit into 100x50"},
        {10, 10, {0, 0, 0, 5}, "rectangle 0,0 0x5 does not fit into 100x50"},
    };
    for (const Case& c : cases) {
        auto r = resize_rgb8_area(src, c.area, c.w, c.h, true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
        // Every one of these refusals is reported with the Core error kind.
        EXPECT_EQ(r.error().kind(), FormatError::Kind::Core);
    }
}

}  // namespace
}  // namespace resample_test
}  // namespace karvelo::formats
