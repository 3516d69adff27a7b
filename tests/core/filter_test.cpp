/*
 * Tests apply_filter and the Filter/Stage framework. A recording stage logs the first row and
 * length of each band and each row the pass hands out. This lets the tests check that the
 * destination is cut into bands of band_rows rows or rendered row by row, that each row is
 * rendered once and prepare runs once, and that a size mismatch fails before prepare. Further
 * tests turn errors and exceptions into error values and grow source_rect by a filter's margin.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "core/filter.h"

namespace filter_test {
using namespace karvelo;

namespace {

// Channels vary with x and y, so a row or column in the wrong place changes the inverted output;
// the uint8_t casts wrap, e.g. x=40, y=3 gives red 283, stored as 27.
RgbImage pattern(uint32_t w, uint32_t h) {
    auto img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            img.row_mut(y)[x] = Rgb{uint8_t(x * 7 + y), uint8_t(y * 13), uint8_t(x ^ y)};
    return img;
}

// What a pass did: the first rows handed to stage_band (with their lengths)
// and the rows handed to stage_row.
struct Record {
    // The lock guards both vectors because stage callbacks may record from several threads;
    // prepares is atomic so it can be read without the lock.
    std::mutex mu;
    std::vector<std::pair<uint32_t, std::size_t>> bands;
    std::vector<uint32_t> rows;
    std::atomic<int> prepares{0};
};

// Inverts each channel; bands go through the framework's default band.
class RecordingStage final : public Stage {
public:
    // Renders each row inverted, so an output equal to the inverse proves the stage drew it rather
    // than the filter's copying row_op.
    RecordingStage(Record& rec, uint32_t band, bool own_band) : rec_(rec), band_(band), own_band_(own_band) {}
    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        {
            std::lock_guard lk(rec_.mu);
            rec_.rows.push_back(y);
        }
        for (std::size_t i = 0; i < dst.size(); ++i)
            dst[i] = Rgb{uint8_t(255 - src[i].r), uint8_t(255 - src[i].g), uint8_t(255 - src[i].b)};
    }
    uint32_t band_rows() const override { return band_; }
    void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const override {
        {
            std::lock_guard lk(rec_.mu);
            rec_.bands.emplace_back(first_row, dst.size());
        }
        // With own_band set, every pixel of the band becomes column 0 of the row just below the
        // band's first row; BandKernelSeesTheWholeSource relies on this.
        if (own_band_) {
            // Reads the row below its band to show the whole source is given.
            const uint32_t below = std::min(first_row + 1, src.height() - 1);
            for (auto& p : dst) p = src.row(below)[0];
        } else {
            // The default band calls stage_row for the band's rows, which is why the band cases
            // below still record every row once.
            default_stage_band(*this, first_row, src, dst);
        }
    }

private:
    Record& rec_;
    uint32_t band_;
    bool own_band_;
};

class RecordingFilter final : public Filter {
public:
    RecordingFilter(Record& rec, uint32_t band, bool own_band = false) : rec_(rec), band_(band), own_(own_band) {}
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    Result<StageBox, CoreError> prepare(const RgbImage&, const RenderView&) const override {
        rec_.prepares++;
        // Each call is counted so the tests can demand exactly one prepare per pass, or none when
        // validation fails first.
        return make_stage<RecordingStage>(rec_, band_, own_);
    }

private:
    Record& rec_;
    uint32_t band_;
    bool own_;
};

TEST(ApplyFilter, CutsTheDestinationIntoBandsOrRows) {
    struct Case {
        uint32_t w, h, band_rows;
        std::vector<std::pair<uint32_t, std::size_t>> bands;  // empty: row path
    };
    // Height 7 in bands of 3 gives bands at rows 0, 3 and 6 holding 30, 30 and 10 pixels at width
    // 10. A band_rows value at or above the height gives one band, and 1 or 0 give the row path,
    // which records no bands.
    const Case cases[] = {
        {10, 7, 3, {{0, 30}, {3, 30}, {6, 10}}},
        {10, 7, 7, {{0, 70}}},
        {10, 7, 50, {{0, 70}}},
        {4, 6, 2, {{0, 8}, {2, 8}, {4, 8}}},
        {10, 7, 1, {}},
        {10, 7, 0, {}},
    };
    for (const auto& c : cases) {
        Record rec;
        RecordingFilter f(rec, c.band_rows);
        const RgbImage src = pattern(c.w, c.h);
        auto out = apply_filter(f, src, RenderView::whole(src));
        ASSERT_TRUE(out.ok()) << out.error().message();
        // Sorted before comparing, since bands and rows may be recorded in any order.
        std::sort(rec.bands.begin(), rec.bands.end());
        std::sort(rec.rows.begin(), rec.rows.end());
        EXPECT_EQ(rec.bands, c.bands) << "band_rows " << c.band_rows;
        std::vector<uint32_t> every_row(c.h);
        for (uint32_t y = 0; y < c.h; ++y) every_row[y] = y;
        EXPECT_EQ(rec.rows, every_row) << "each row rendered exactly once, band_rows " << c.band_rows;
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x) {
                const Rgb s = src.at(x, y), d = out.value().at(x, y);
                ASSERT_EQ(d, (Rgb{uint8_t(255 - s.r), uint8_t(255 - s.g), uint8_t(255 - s.b)})) << x << "," << y;
            }
        EXPECT_EQ(rec.prepares.load(), 1);
    }
}

TEST(ApplyFilter, BandKernelSeesTheWholeSource) {
    Record rec;
    RecordingFilter f(rec, 3, /*own_band=*/true);
    const RgbImage src = pattern(5, 7);
    auto out = apply_filter(f, src, RenderView::whole(src)).value();
    for (uint32_t y = 0; y < 7; ++y) {
        // Start of the band holding y: y=5 gives 3, so row 4 is read; y=6 gives 6, and min(7, 6)
        // keeps the read on row 6.
        const uint32_t first = y / 3 * 3;
        EXPECT_EQ(out.at(4, y), src.at(0, std::min(first + 1, 6u))) << y;
    }
}

TEST(ApplyFilter, SizeMismatchComesBeforePrepare) {
    Record rec;
    RecordingFilter f(rec, 1);
    const RgbImage src = pattern(4, 4);
    auto dst = RgbImage::create(4, 5).value();
    auto r = apply_filter_into(f, src, dst, RenderView::whole(src));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::SizeMismatch);
    // Besides the error, prepare must not have run and the destination must still be all zero, so
    // nothing is written before the check.
    EXPECT_EQ(r.error().message(), "images differ in size: 4x4 vs 4x5");
    EXPECT_EQ(rec.prepares.load(), 0);
    EXPECT_TRUE(std::all_of(dst.bytes().begin(), dst.bytes().end(), [](uint8_t b) { return b == 0; }));
}

// Fails in prepare by returning an error, or by throwing from prepare or
// from the pass.
class FailingFilter final : public Filter {
public:
    enum class How { Error, ThrowInPrepare, ThrowInRow };
    explicit FailingFilter(How how) : how_(how) {}
    void row_op(PixelSlice src, PixelSliceMut dst) const override {
        // Throws only for rows 3 pixels wide, the width of the test image, so the failure arises
        // inside the pass after prepare succeeded.
        if (how_ == How::ThrowInRow && src.size() == 3) throw std::bad_alloc();
        copy_row(src, dst);
    }
    Result<StageBox, CoreError> prepare(const RgbImage&, const RenderView&) const override {
        if (how_ == How::Error) return err(RectOutside{1, 2, 3, 4, 5, 6});
        if (how_ == How::ThrowInPrepare) throw std::bad_alloc();
        return point_stage(*this);
    }

private:
    How how_;
};

TEST(ApplyFilter, FailuresBecomeErrorValues) {
    struct Case {
        FailingFilter::How how;
        const char* message;
    };
    // A bad_alloc thrown from prepare or from the pass gives the same out-of-memory message, and a
    // returned RectOutside error keeps its own formatted text.
    const Case cases[] = {
        {FailingFilter::How::Error, "rectangle 1,2 3x4 does not fit into 5x6"},
        {FailingFilter::How::ThrowInPrepare, "out of memory allocating 0 bytes"},
        {FailingFilter::How::ThrowInRow, "out of memory allocating 0 bytes"},
    };
    const RgbImage src = pattern(3, 9);
    for (const auto& c : cases) {
        FailingFilter f(c.how);
        auto r = apply_filter(f, src, RenderView::whole(src));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
    }
}

class HaloFilter final : public Filter {
public:
    explicit HaloFilter(MarginXY m) : m_(m) {}
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    MarginXY margin_xy(float) const override { return m_; }
    Result<StageBox, CoreError> prepare(const RgbImage&, const RenderView&) const override {
        return make_stage<IdentityStage<HaloFilter>>();
    }

private:
    MarginXY m_;
};

class RoundHalo final : public Filter {
public:
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    // Truncates long_edge / 100, so 700 gives a margin of 7.
    uint32_t margin(float long_edge) const override { return uint32_t(long_edge / 100.0f); }
    Result<StageBox, CoreError> prepare(const RgbImage&, const RenderView&) const override {
        return make_stage<IdentityStage<RoundHalo>>();
    }
};

TEST(Filter, DefaultSourceRectGrowsByTheHalo) {
    const Bounds area{10, 20, 30, 40};
    // Each side moves outward by its axis margin and is not clamped, so margins 12 and 30 take the
    // corner to -2,-10.
    EXPECT_EQ(HaloFilter({5, 0}).source_rect(area, 1000, 800, 1000), (Bounds{5, 20, 35, 40}));
    EXPECT_EQ(HaloFilter({0, 0}).source_rect(area, 1000, 800, 1000), area);
    EXPECT_EQ(HaloFilter({12, 30}).source_rect(area, 1000, 800, 1000), (Bounds{-2, -10, 42, 70}));
    // margin_xy defaults to margin on both axes.
    EXPECT_EQ(RoundHalo().margin_xy(700), (MarginXY{7, 7}));
    // Margin 7 on both axes from a long edge of 700 widens 10,20..30,40 to 3,13..37,47.
    EXPECT_EQ(RoundHalo().source_rect(area, 700, 700, 500), (Bounds{3, 13, 37, 47}));
    EXPECT_FALSE(RoundHalo().needs_analysis());
}

TEST(Filter, IdentityStageCopiesRows) {
    const RgbImage src = pattern(17, 5);
    // A 1-pixel halo must not change the output: the identity stage copies every row of the
    // 17-wide frame unchanged.
    auto out = apply_filter(HaloFilter({1, 1}), src, RenderView::whole(src));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value(), src);
}

}  // namespace
}  // namespace filter_test
