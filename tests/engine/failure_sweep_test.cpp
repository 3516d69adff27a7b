// Every fallible allocation of an operation is made to fail in turn: the
// operation must report OutOfMemory and leave the session as it was (or as
// the operation documents), and succeed once nothing fails.
#include <gtest/gtest.h>

#include "core/alloc.h"
#include "fixture.h"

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
