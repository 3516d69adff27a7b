// Every fallible allocation of an operation is made to fail in turn: the
// operation must report OutOfMemory and leave the session as it was (or as
// the operation documents), and succeed once nothing fails.
#include <gtest/gtest.h>

#include "core/alloc.h"
#include "fixture.h"
#include "formats/jpeg_fixtures.h"

namespace karvelo::test {
namespace failure_sweep_test {
namespace {

// Runs op with the n-th allocation failing, for n = 1, 2, ... until op
// succeeds; check(result) runs after each failure.
template <class Op, class Check>
int sweep(Op op, Check check) {
    for (int n = 1; n < 200; ++n) {
        inject_alloc_failure(uint64_t(n));
        auto r = op();
        inject_alloc_failure(0);
        if (r.ok()) return n;
        EXPECT_EQ(r.error().message().rfind("out of memory allocating", 0), 0u) << n << ": " << r.error().message();
        check();
    }
    ADD_FAILURE() << "never succeeded";
    return 0;
}

TEST(FailureSweep, OpenKeepsThePreviousPhoto) {
    Fixture f(40, 30);
    const auto bytes = jpeg_of(pattern(64, 48));
    const uint64_t rev = f.session.revision();
    const int n = sweep([&] { return f.session.open(bytes, "new.jpg"); },
                        [&] {
                            ASSERT_TRUE(f.session.has_image());
                            EXPECT_EQ(f.session.info()->name, "photo.jpg");
                            EXPECT_EQ(f.source().width(), 40u);
                            EXPECT_EQ(f.session.revision(), rev);
                        });
    EXPECT_GT(n, 1);
    EXPECT_EQ(f.session.info()->name, "new.jpg");
}

// Every metadata block of the photo is copied or joined with a fallible
// allocation; one that cannot be made fails the open instead of leaving the
// block out (the next export would lack it without a word).
TEST(FailureSweep, OpenWithMetadataFailsOrKeepsEveryBlock) {
    namespace fx = formats::fixture;
    using formats::ByteOrder;
    const std::vector<uint8_t> exif =
        fx::tiff_block(ByteOrder::Little, {{271, 2, 6, fx::ascii(std::string_view("Camco\0", 6))}});
    const std::vector<uint8_t> xmp = fx::ascii("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    std::vector<uint8_t> icc(300);
    for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 7);
    const std::vector<uint8_t> icc1(icc.begin(), icc.begin() + 120), icc2(icc.begin() + 120, icc.end());
    fx::JpegSpec spec;
    spec.width = 24;
    spec.height = 16;
    spec.pixels = fx::gradient_pixels(24, 16, 3);
    spec.segments = {fx::exif_segment(exif),
                     {JPEG_APP0 + 1, fx::with_signature(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29), xmp)},
                     fx::icc_chunk(2, 2, icc2), fx::icc_chunk(1, 2, icc1)};
    const std::vector<uint8_t> bytes = fx::encode(spec);
    ASSERT_FALSE(bytes.empty());

    Fixture f(40, 30);
    const int n = sweep([&] { return f.session.open(bytes, "camera.jpg"); },
                        [&] {
                            EXPECT_EQ(f.session.info()->name, "photo.jpg");
                            EXPECT_FALSE(f.session.metadata().exif);
                        });
    EXPECT_GT(n, 3);  // the three blocks and the pixels
    const JpegMetadata& md = f.session.metadata();
    ASSERT_TRUE(md.exif && md.xmp && md.icc);
    EXPECT_EQ(*md.exif, exif);
    EXPECT_EQ(*md.xmp, xmp);
    EXPECT_EQ(*md.icc, icc);
    EXPECT_TRUE(f.session.info()->has_exif);
    EXPECT_TRUE(f.session.info()->has_icc);
    EXPECT_EQ(f.session.info()->make, "Camco");
}

TEST(FailureSweep, RendersLeaveTiersWholeAndTheHistogramAlone) {
    Fixture f(300, 200);
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 4}}), step("halo")}).ok());
    ASSERT_TRUE(f.session.render_base(true, true).ok());
    const Histogram kept = *f.session.histogram();
    f.session.set_preview_edge(150);
    auto tiers_whole = [&] {
        EXPECT_EQ(*f.session.histogram(), kept);
        if (f.session.tiers()) {
            EXPECT_EQ(f.session.tiers()->edge, 150u);
            EXPECT_EQ(f.session.tiers()->fit.width(), 150u);
            EXPECT_EQ(f.session.tiers()->draft.width(), 75u);
        }
    };
    sweep([&] { return f.session.render_base(true, false); }, tiers_whole);
    EXPECT_NE(*f.session.histogram(), kept);

    const uint64_t rev = f.session.revision();
    sweep([&] { return f.session.render_region({20, 30, 150, 100}, 75, 50, true); },
          [&] { EXPECT_EQ(f.session.revision(), rev); });
}

TEST(FailureSweep, ExportChangesNothing) {
    Fixture f(120, 300);
    ASSERT_TRUE(f.session.set_chain({step("halo"), step("add", {{"v", 4}}), step("halo", {{"band", 16}})}).ok());
    const uint64_t rev = f.session.revision();
    formats::ExportOptions o;
    o.quality = 80;
    for (bool compare : {false, true}) {
        const int n = sweep([&] { return f.session.export_jpeg(o, compare, 0.5f); },
                            [&] {
                                EXPECT_EQ(f.session.revision(), rev);
                                EXPECT_EQ(f.session.chain().size(), 3u);
                            });
        EXPECT_GT(n, 3);  // intermediates, band buffer, row buffers, output
    }
}

}  // namespace
}  // namespace failure_sweep_test
}  // namespace karvelo::test
