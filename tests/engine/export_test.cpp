/*
 * Checks the banded export path from its rule for band height up to the finished JPEG.
 * ExportRowProducer hands out rows band by band from a prepared stage, and ExportRender::prepare
 * builds one for a whole session chain. CompareRowSource sets the source and the result side by
 * side around a divider, and Session::export_jpeg writes either view into a file. Each streamed or
 * composed row is checked against a whole-image reference such as apply_all. Allocation failures
 * are forced with inject_alloc_failure, and the written files are decoded back.
 */
#include <gtest/gtest.h>

#include "core/alloc.h"
#include "core/parallel.h"
#include "engine/export_rows.h"
#include "fixture.h"
#include "formats/jpeg_decode.h"
#include "formats/jpeg_write.h"

namespace karvelo::test {
namespace export_test {
namespace {

// The table expects rows x workers, raised to at least 256 and rounded up to a whole number of
// filter bands, with 0 rows giving 256 as 1 row does. For example, 3 x 12 = 36 becomes 256 and
// then 258 = 86 x 3, 100 x 8 = 800 stays as it is, and 300 x 1 = 300 is already above 256.
TEST(ExportBandHeight, Rule) {
    struct Case {
        uint32_t rows;
        std::size_t workers;
        uint32_t want;
    };
    const Case cases[] = {
        {1, 8, 256},  {0, 8, 256},  {16, 8, 256}, {64, 8, 512}, {100, 8, 800},
        {3, 12, 258}, {16, 4, 256}, {2, 1, 256},  {300, 1, 300}, {100, 4, 400},
    };
    for (const Case& c : cases) EXPECT_EQ(export_band_height(c.rows, c.workers), c.want) << c.rows << "/" << c.workers;
}

// Pulls every row, top to bottom, into a fresh image; a failing row is recorded and the loop goes
// on.
RgbImage collect(ExportRowProducer& p) {
    RgbImage img = RgbImage::create(p.width(), p.height()).value();
    for (uint32_t y = 0; y < p.height(); ++y) EXPECT_TRUE(p.rows(y, img.row_mut(y)).ok());
    return img;
}

TEST(ExportRows, StreamedBandsEqualAWholeImagePass) {
    par::ScopedWorkerLimit limit(4);
    // 530 rows leave a short last band whether bands are 256 or 400 rows.
    const RgbImage src = pattern(97, 530);  // not a multiple of any band height
    for (uint32_t band : {1u, 16u, 100u}) {
        const HaloFilter filter(0.01f, band);
        const RgbImage want = apply_filter(filter, src, whole(src)).value();
        StageBox stage = filter.prepare(src, whole(src)).value();
        ExportRowProducer p = ExportRowProducer::create(stage.get(), src).value();
        // With 4 workers, band 100 gives 100 x 4 = 400, while bands 1 and 16 are raised to 256.
        EXPECT_EQ(p.band_height(), band == 100 ? 400u : 256u);
        EXPECT_TRUE(collect(p) == want) << "band_rows " << band;

        // Rows asked out of order re-render their band.
        std::vector<Rgb> row(src.width());
        // The order jumps back and forth between bands, so a row may be asked for after its band
        // has been replaced by another.
        for (uint32_t y : {300u, 10u, 529u, 0u, 301u}) {
            ASSERT_TRUE(p.rows(y, row).ok());
            EXPECT_TRUE(std::equal(row.begin(), row.end(), want.row(y).begin())) << y;
        }
    }
}

TEST(ExportRows, ChainOfThreeAndEmptyChain) {
    PointKinds kinds;
    Fixture f(130, 300);
    ASSERT_TRUE(f.session.set_chain({step("halo", {{"k", 0.02}}), step("add", {{"v", -20}}),
                                     step("halo", {{"band", 16}})})
                    .ok());
    {
        // The block ends this render before set_chain replaces the chain it was prepared from.
        auto render = ExportRender::prepare(f.session.chain(), f.source(), kinds);
        ASSERT_TRUE(render.ok());
        EXPECT_TRUE(collect((*render)->producer()) == apply_all(f.session, f.source()));
    }
    ASSERT_TRUE(f.session.set_chain({}).ok());
    auto render = ExportRender::prepare(f.session.chain(), f.source(), kinds);
    ASSERT_TRUE(render.ok());
    EXPECT_TRUE(collect((*render)->producer()) == f.source());
}

TEST(ExportRows, BandBufferThatCannotBeReservedIsOutOfMemory) {
    PointKinds kinds;
    par::ScopedWorkerLimit limit(4);
    Fixture f(97, 530);
    ASSERT_TRUE(f.session.set_chain({step("halo")}).ok());
    // Makes the first fallible allocation fail, the band buffer going by the message; resetting to
    // 0 before the asserts lets later allocations succeed.
    inject_alloc_failure(1);
    auto r = ExportRender::prepare(f.session.chain(), f.source(), kinds);
    inject_alloc_failure(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "out of memory allocating 74496 bytes");  // 256 rows x 97 x 3

    // A photo shorter than a band gets a buffer of its own height.
    Fixture g(50, 100);
    ASSERT_TRUE(g.session.set_chain({step("halo")}).ok());
    inject_alloc_failure(1);
    auto s = ExportRender::prepare(g.session.chain(), g.source(), kinds);
    inject_alloc_failure(0);
    ASSERT_FALSE(s.ok());
    // A height of 100 is below 256, so the size is 100 rows x 50 x 3 bytes.
    EXPECT_EQ(s.error().message(), "out of memory allocating 15000 bytes");
}

TEST(CompareRows, SplitAndDivider) {
    PointKinds kinds;
    Fixture f(97, 40);
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 60}})}).ok());
    auto render = ExportRender::prepare(f.session.chain(), f.source(), kinds);
    ASSERT_TRUE(render.ok());
    const RgbImage result = apply_all(f.session, f.source());
    const WipeGeometry g = wipe_geometry(97, 40, 0.5f);
    ASSERT_EQ(g.split_x, 49u);  // 48.5 rounds away from zero
    ASSERT_EQ(g.line, 2u);
    CompareRowSource rows = CompareRowSource::create((*render)->producer(), f.source(), g).value();
    std::vector<Rgb> out(97);
    for (uint32_t y : {0u, 17u, 39u}) {
        ASSERT_TRUE(rows.fill_row(y, out).ok());
        std::vector<Rgb> want(97);
        compose_wipe_row(f.source().row(y), result.row(y), want, 49, 2);
        EXPECT_EQ(out, want);
        EXPECT_EQ(out[10], f.source().at(10, y));
        EXPECT_EQ(out[48], WIPE_DIVIDER);
        // The 2-column divider takes split_x - 1 and split_x, that is columns 48 and 49; the
        // source lies before it and the result from column 50 on.
        EXPECT_EQ(out[49], WIPE_DIVIDER);
        EXPECT_EQ(out[60], result.at(60, y));
    }
}

formats::ExportOptions options(uint8_t quality) {
    formats::ExportOptions o;
    o.software = "Karvelo test";
    o.keep_metadata = true;
    o.quality = quality;
    return o;
}

// The largest difference over the three channels; the checks allow up to 12 for JPEG loss, even at
// quality 100.
int diff(Rgb a, Rgb b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

TEST(ExportJpeg, PlainAndCompareFiles) {
    Fixture none;
    EXPECT_EQ(none.session.export_jpeg(options(90), false, 0).error().message(), "no image is open");

    Fixture f(240, 160);
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", -120}}), step("halo")}).ok());
    // Kept to show that neither export below bumps the revision.
    const uint64_t rev = f.session.revision();
    const RgbImage result = apply_all(f.session, f.source());

    auto plain = f.session.export_jpeg(options(100), false, 0.0f);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    auto decoded = formats::decode_jpeg(*plain);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->image.width(), 240u);
    EXPECT_EQ(decoded->image.height(), 160u);
    EXPECT_LE(diff(decoded->image.at(120, 80), result.at(120, 80)), 12);

    // At 0.25: split 60, line 2: divider columns 59 and 60.
    auto cmp = f.session.export_jpeg(options(100), true, 0.25f);
    ASSERT_TRUE(cmp.ok());
    auto c = formats::decode_jpeg(*cmp).value();
    for (uint32_t y : {5u, 80u, 150u}) {
        EXPECT_LE(diff(c.image.at(20, y), f.source().at(20, y)), 12);
        EXPECT_LE(diff(c.image.at(59, y), WIPE_DIVIDER), 12);
        EXPECT_LE(diff(c.image.at(60, y), WIPE_DIVIDER), 12);
        EXPECT_LE(diff(c.image.at(200, y), result.at(200, y)), 12);
    }
    EXPECT_EQ(f.session.revision(), rev);  // an export changes nothing

    // The export carries an EXIF block (the Software text); reopened, the
    // session reports it.
    auto reopened = f.session.open(*plain, "export.jpg");
    ASSERT_TRUE(reopened.ok());
    // has_icc stays false because the generated photo has no profile and the export adds none;
    // orientation 1 and the byte count match the plain file.
    EXPECT_TRUE(reopened->has_exif);
    EXPECT_FALSE(reopened->has_icc);
    EXPECT_EQ(reopened->orientation, 1);
    EXPECT_EQ(reopened->bytes, plain->size());
}

}  // namespace
}  // namespace export_test
}  // namespace karvelo::test
