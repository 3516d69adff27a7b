/*
 * Checks how Session::set_chain and Session::open rebuild, analyse, keep or drop chain entries,
 * and how each outcome moves the revision counter. Every test builds a Fixture and reads the
 * shared probe, which counts filter creations and records each analysis (tag, size, byte sum).
 * probe.reset() before a phase makes the counts cover only that phase. Whether an entry was kept
 * or rebuilt is judged by comparing filter pointers taken before and after a call.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace karvelo::test {
namespace chain_test {
namespace {

// Pointer identity of the filter at position i; an equal pointer after set_chain means the entry
// was kept rather than created anew.
const Filter* filter_at(const Session& s, std::size_t i) { return s.chain()[i].filter.get(); }

// Snapshot of every filter pointer in chain order, so a whole chain can be compared with == to
// tell whether any entry changed.
std::vector<const Filter*> filters(const Session& s) {
    std::vector<const Filter*> out;
    for (const ChainEntry& e : s.chain()) out.push_back(e.filter.get());
    return out;
}

// A different v makes otherwise equal parameters differ, which forces that step to be rebuilt.
json analysed(const char* tag, int v = 0) { return json{{"tag", tag}, {"analyze", true}, {"v", v}}; }

// An identical step list returns the unchanged revision and neither creates nor analyses anything.
TEST(SetChain, SameChainTwiceBuildsNothing) {
    Fixture f(64, 48);
    std::vector<ChainStep> steps = {step("add", analysed("a", 5)), step("halo")};
    const uint64_t rev = f.session.set_chain(steps).value();
    EXPECT_EQ(probe.creates, 2);
    probe.reset();
    EXPECT_EQ(f.session.set_chain(steps).value(), rev);
    EXPECT_EQ(probe.creates, 0);
    EXPECT_TRUE(probe.analyses.empty());
}

TEST(SetChain, ChangedMiddleStepRebuildsFromThereOn) {
    Fixture f(3000, 1500);  // proxy 2048 x 1024
    ASSERT_TRUE(f.session.set_chain({step("add", analysed("a", 10)), step("add", analysed("b", 20)),
                                     step("add", analysed("c", 30))})
                    .ok());
    // First entry on the full-size photo, later ones on the proxy.
    ASSERT_EQ(probe.analyses.size(), 3u);
    EXPECT_EQ(probe.analyses[0].tag, "a");
    EXPECT_EQ(probe.analyses[0].width, 3000u);
    EXPECT_EQ(probe.analyses[1].width, 2048u);
    EXPECT_EQ(probe.analyses[1].height, 1024u);
    const auto before = filters(f.session);
    const uint64_t rev = f.session.revision();
    probe.reset();

    // Only the middle step differs (tag b2, v -40).
    ASSERT_TRUE(f.session.set_chain({step("add", analysed("a", 10)), step("add", analysed("b2", -40)),
                                     step("add", analysed("c", 30))})
                    .ok());
    // The whole replacement counts as one revision step, however many entries it touches.
    EXPECT_EQ(f.session.revision(), rev + 1);
    EXPECT_EQ(probe.creates, 1);  // only b2
    EXPECT_EQ(filter_at(f.session, 0), before[0]);
    EXPECT_NE(filter_at(f.session, 1), before[1]);
    // Entry c keeps its filter because its own step is unchanged, but its input now comes through
    // b2, so its analysis runs again.
    EXPECT_EQ(filter_at(f.session, 2), before[2]);  // kept, but analysed again
    ASSERT_EQ(probe.analyses.size(), 2u);
    EXPECT_EQ(probe.analyses[0].tag, "b2");
    EXPECT_EQ(probe.analyses[1].tag, "c");

    // c saw the proxy after a and b2 were applied to it; b2 after a only.
    const RgbImage& proxy = *f.session.analysis_proxy();
    const RenderView v = whole(proxy);
    RgbImage after_a = apply_filter(*filter_at(f.session, 0), proxy, v).value();
    RgbImage after_b = apply_filter(*filter_at(f.session, 1), after_a, v).value();
    // analyses[0] is b2, which saw the proxy after a only; analyses[1] is c, which saw it after a
    // and b2, so their byte sums must match these recomputed images.
    EXPECT_EQ(probe.analyses[0].sum, byte_sum(after_a));
    EXPECT_EQ(probe.analyses[1].sum, byte_sum(after_b));
    EXPECT_EQ(probe.analyses[1].width, 2048u);
}

TEST(SetChain, ReuseIsByPositionAndKindStrictParams) {
    Fixture f(32, 32);
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 1}}), step("halo")}).ok());
    const auto before = filters(f.session);
    probe.reset();
    // [a, b] then [b]: position 0 changes, so b is made anew.
    ASSERT_TRUE(f.session.set_chain({step("halo")}).ok());
    EXPECT_EQ(probe.creates, 1);
    // halo was at position 1 before; now at position 0, it does not count as the same entry and is
    // created again.
    EXPECT_NE(filter_at(f.session, 0), before[1]);

    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 1}})}).ok());
    const Filter* int_one = filter_at(f.session, 0);
    probe.reset();
    const uint64_t rev = f.session.revision();
    // 1.0 is not 1: rebuilt although nlohmann's == says equal.
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 1.0}})}).ok());
    EXPECT_EQ(probe.creates, 1);
    EXPECT_NE(filter_at(f.session, 0), int_one);
    EXPECT_EQ(f.session.revision(), rev + 1);
    // The rebuilt entry stores the float parameter as given rather than the earlier integer.
    EXPECT_TRUE(f.session.chain()[0].params["v"].is_number_float());
}

TEST(SetChain, RefusedChainsKeepTheOldOne) {
    Fixture f(32, 32);
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 3}}), step("halo")}).ok());
    const auto before = filters(f.session);
    const uint64_t rev = f.session.revision();

    struct Case {
        std::vector<ChainStep> steps;
        const char* message;
    };
    std::vector<Case> cases;
    // Nine steps exceed the eight-filter limit named in the message.
    cases.push_back({std::vector<ChainStep>(9, step("add")), "a chain holds at most 8 filters, got 9"});
    cases.push_back({{step("add"), step("nope")}, "unknown filter: nope"});
    cases.push_back({{step("halo"), step("add", {{"fail_create", true}})}, "parameter fail_create: creation failed"});
    // Non-const loop so each case's steps can be moved into set_chain.
    for (Case& c : cases) {
        probe.reset();
        auto r = f.session.set_chain(std::move(c.steps));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
        // Each refusal leaves the same filter objects, the same revision and no analysis run.
        EXPECT_EQ(filters(f.session), before);
        EXPECT_EQ(f.session.revision(), rev);
        EXPECT_TRUE(probe.analyses.empty());
    }
    // Besides the message, an over-long chain reports its own error kind.
    EXPECT_EQ(f.session.set_chain(std::vector<ChainStep>(9, step("add"))).error().kind(),
              EngineError::Kind::ChainTooLong);
    // The old chain still renders.
    EXPECT_TRUE(f.session.render_base(true, true).ok());
}

// Here construction succeeds and analysis fails, so unlike a refusal the chain is cleared and the
// revision advances by one.
TEST(SetChain, FailedAnalysisEmptiesTheChain) {
    Fixture f(32, 32);
    ASSERT_TRUE(f.session.set_chain({step("halo")}).ok());
    const uint64_t rev = f.session.revision();
    auto r = f.session.set_chain({step("halo"), step("add", {{"analyze", true}, {"fail_analyze", true}})});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "parameter fail_analyze: analysis failed");
    EXPECT_TRUE(f.session.chain().empty());
    EXPECT_EQ(f.session.revision(), rev + 1);
}

TEST(SetChain, EmptyListsAndChainsWithoutPhoto) {
    Fixture f;  // no photo
    const uint64_t rev0 = f.session.revision();
    // An empty list on an empty chain changes nothing, so the revision is returned unchanged.
    EXPECT_EQ(f.session.set_chain({}).value(), rev0);  // empty on empty: nothing
    ASSERT_TRUE(f.session.set_chain({step("add", analysed("a")), step("add", analysed("b"))}).ok());
    // Without a photo, entries are built but their analysis waits until open.
    EXPECT_TRUE(probe.analyses.empty());  // waits for a photo
    EXPECT_EQ(f.session.revision(), rev0 + 1);

    // Opening analyses the kept chain for the new photo.
    ASSERT_TRUE(f.session.open(jpeg_of(pattern(40, 30)), "p.jpg").ok());
    ASSERT_EQ(probe.analyses.size(), 2u);
    EXPECT_EQ(probe.analyses[0].width, 40u);
    EXPECT_EQ(probe.analyses[1].width, 40u);  // small photo: proxy of the same size
    EXPECT_EQ(f.session.chain().size(), 2u);

    const uint64_t rev1 = f.session.revision();
    EXPECT_EQ(f.session.set_chain({}).value(), rev1 + 1);  // clears
    EXPECT_TRUE(f.session.chain().empty());
}

// A file that is not a JPEG fails before anything is replaced: the previous photo, its name, the
// revision and rendering all stay.
TEST(Open, FailedDecodeKeepsTheOpenPhoto) {
    Fixture f(20, 10);
    const uint64_t rev = f.session.revision();
    const std::string text = "just some text, not a photo";
    auto r = f.session.open(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "notes.txt");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Format);
    EXPECT_EQ(r.error().message(), "not a JPEG file: unknown format");
    ASSERT_TRUE(f.session.has_image());
    EXPECT_EQ(f.session.info()->name, "photo.jpg");
    EXPECT_EQ(f.session.revision(), rev);
    EXPECT_TRUE(f.session.render_base(false, true).ok());
}

// Here decoding succeeds but the kept chain fails its analysis on the new photo.
TEST(Open, InfoAndAnalysisFailureKeepsPhotoEmptiesChain) {
    Fixture f;
    const std::vector<ChainStep> steps = {step("add", analysed("a")),
                                          step("add", {{"analyze", true}, {"fail_analyze", true}})};
    ASSERT_TRUE(f.session.set_chain(steps).ok());
    const std::vector<uint8_t> bytes = jpeg_of(pattern(30, 20));
    const uint64_t rev = f.session.revision();
    probe.reset();
    auto r = f.session.open(bytes, "x.jpg");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "parameter fail_analyze: analysis failed");
    ASSERT_TRUE(f.session.has_image());
    EXPECT_EQ(f.session.info()->name, "x.jpg");
    EXPECT_EQ(f.session.info()->width, 30u);
    EXPECT_EQ(f.session.revision(), rev + 1);  // only the close
    // No entry is left holding an analysis of the photo before: the same steps are built and analysed again.
    EXPECT_TRUE(f.session.chain().empty());
    // Two analyses ran on open: a, then the failing step.
    EXPECT_EQ(probe.analyses.size(), 2u);
    EXPECT_FALSE(f.session.set_chain(steps).ok());
    // Both steps were analysed again from scratch and the second failed again, so two more records
    // appear.
    EXPECT_EQ(probe.analyses.size(), 4u);

    // With the chain cleared, the same bytes now open without error.
    ASSERT_TRUE(f.session.set_chain({}).ok());
    auto ok = f.session.open(bytes, "x.jpg");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->name, "x.jpg");
    EXPECT_EQ(ok->width, 30u);
    EXPECT_EQ(ok->height, 20u);
    EXPECT_EQ(ok->bytes, bytes.size());
    // A plain jpeg_of file carries no EXIF, so the orientation reads as 1.
    EXPECT_FALSE(ok->has_exif);
    EXPECT_EQ(ok->orientation, 1);

    // Closing keeps the chain, the histogram and the edge.
    ASSERT_TRUE(f.session.set_chain({step("halo")}).ok());
    ASSERT_TRUE(f.session.render_base(true, true).ok());
    f.session.close();
    EXPECT_FALSE(f.session.has_image());
    EXPECT_EQ(f.session.chain().size(), 1u);
    EXPECT_TRUE(f.session.histogram().has_value());
    // Close drops the render tiers but keeps the histogram; rendering then reports that no image
    // is open.
    EXPECT_FALSE(f.session.tiers().has_value());
    EXPECT_EQ(f.session.render_base(true, true).error().message(), "no image is open");
}

// throw_create makes the factory throw during creation; set_chain reports it as an out-of-memory
// error and keeps the old filters and revision.
TEST(SetChain, AllocationFailureInsideAFactoryKeepsTheOldChain) {
    Fixture f(16, 16);
    ASSERT_TRUE(f.session.set_chain({step("halo")}).ok());
    const auto before = filters(f.session);
    const uint64_t rev = f.session.revision();
    auto r = f.session.set_chain({step("add"), step("add", {{"throw_create", true}})});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "out of memory allocating 0 bytes");
    EXPECT_EQ(filters(f.session), before);
    EXPECT_EQ(f.session.revision(), rev);
}

}  // namespace
}  // namespace chain_test
}  // namespace karvelo::test
