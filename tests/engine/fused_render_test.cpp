// Runs of point filters are rendered as one fused pass, in base, region and
// export renders, and give exactly the bytes of one pass per filter.
#include <gtest/gtest.h>

#include "engine/chain_plan.h"
#include "fixture.h"
#include "reference.h"

namespace karvelo::test {
namespace fused_render_test {
namespace {

// A filter id with its parameters, turned into a ChainStep by steps.
struct Setting {
    const char* id;
    json params;
};

// The eight point filters, each away from its defaults.
const std::vector<Setting>& point_settings() {
    // Built once on the first call and shared by both tests; the indexes p[0] to p[7] in the mixed
    // chains follow this order.
    static const std::vector<Setting> all = {
        {"basic", {{"exposure", 0.45}, {"contrast", 30}, {"hue", -25}, {"saturation", 40}}},
        {"aerochrome", {{"wood", 140}, {"ir_red", 55}, {"sky", 40}, {"strength", 80}}},
        {"split_tone", {{"shadow_hue", 180}, {"shadow_sat", 60}, {"light_hue", 30}, {"light_sat", 45}, {"balance", 25}}},
        {"color_splash", {{"hue", 120}, {"tolerance", 40}, {"feather", 30}, {"min_chroma", 5}, {"amount", 80}}},
        {"bleach_bypass", {{"silver", 40}, {"color", 70}, {"exposure", 0.5}}},
        {"cross_process", {{"process", "negative_e6"}, {"strength", 90}, {"contrast", 30}}},
        {"duotone",
         {{"ink_hue", 20}, {"ink_sat", 80}, {"ink_depth", 40}, {"paper_hue", 200}, {"paper_sat", 20},
          {"paper_light", 80}, {"mix", 70}}},
        {"bw_mixer",
         {{"wr", 60}, {"wg", 30}, {"wb", 10}, {"normalize", false}, {"k", 10}, {"tint_on", true}, {"tint_hue", 200},
          {"tint_sat", 40}}},
    };
    return all;
}

// Keeps the order of the list, which becomes the chain order.
std::vector<ChainStep> steps(std::initializer_list<Setting> list) {
    std::vector<ChainStep> out;
    for (const Setting& s : list) out.push_back(step(s.id, s.params));
    return out;
}

formats::ExportOptions options() {
    formats::ExportOptions o;
    o.software = "Karvelo test";
    o.quality = 93;
    return o;
}

// Base (both tiers), region (scaled and 1:1, inside and at the corner) and
// export (plain and compare) renders of the session's chain against the
// reference renders. The first base render learns which filters are point
// filters; every later one fuses their runs.
void expect_same_as_one_pass_per_filter(Session& s, const std::string& what) {
    // Round one covers the renders that learn the kinds and round two the fused ones; each
    // compares against each_filter run over the same tier as a whole view.
    for (int round = 0; round < 2; ++round) {
        for (bool fit : {true, false}) {
            auto base = s.render_base(true, fit);
            ASSERT_TRUE(base.ok()) << what << ": " << base.error().message();
            const RgbImage& tier = fit ? s.tiers()->fit : s.tiers()->draft;
            EXPECT_TRUE(*base == each_filter(s, tier, RenderView::whole(tier))) << what << " base " << fit;
        }
    }
    const uint32_t W = s.source()->width(), H = s.source()->height();
    struct Region {
        Rect rect;
        uint32_t w, h;
    };
    // A scaled middle, a 40 x 30 crop at 1:1, a corner at the origin scaled down, and the whole
    // photo at half size.
    const Region regions[] = {
        {{W / 5, H / 4, W / 2, H / 2}, W / 4, H / 4},
        {{W / 3, H / 5, 40, 30}, 40, 30},
        {{0, 0, W / 3, H / 3}, W / 5, H / 5},
        {{0, 0, W, H}, W / 2, H / 2},
    };
    for (const Region& r : regions) {
        auto out = s.render_region(r.rect, r.w, r.h, true);
        ASSERT_TRUE(out.ok()) << what;
        EXPECT_TRUE(*out == region_reference(s, r.rect, r.w, r.h))
            << what << " region " << r.rect.x << "," << r.rect.y << " " << r.rect.w << "x" << r.rect.h;
    }
    // 0.4 puts the compare split 40% of the way across; both the plain and the compare file must
    // match the reference bytes exactly.
    for (bool compare : {false, true})
        EXPECT_EQ(export_bytes(s, options(), compare, 0.4f), export_reference(s, options(), compare, 0.4f))
            << what << " export " << compare;
}

// 8 x 8 = 64 chains, each filter paired with itself included; one session is reused, and each
// set_chain replaces its chain.
TEST(FusedRenders, EveryPairOfPointFilters) {
    Session s;
    ASSERT_TRUE(s.open(jpeg_of(pattern(220, 140)), "p.jpg").ok());
    s.set_preview_edge(150);
    for (const Setting& a : point_settings()) {
        for (const Setting& b : point_settings()) {
            ASSERT_TRUE(s.set_chain(steps({a, b})).ok());
            expect_same_as_one_pass_per_filter(s, std::string(a.id) + "+" + b.id);
        }
    }
}

TEST(FusedRenders, ChainsMixingPointAndNeighbourhoodFilters) {
    const auto& p = point_settings();
    // Vignette and local_contrast are not among the eight point filters, so they break the runs a
    // chain would fuse.
    const Setting vignette{"vignette", {{"amount", 1.5}, {"shape", 40}}};
    const Setting local{"local_contrast", {{"amount", 60}, {"radius", 2}, {"edges", 30}}};
    const Setting levels{"auto_levels", json::object()};  // needs analysis
    Session s;
    ASSERT_TRUE(s.open(jpeg_of(pattern(240, 160)), "p.jpg").ok());
    s.set_preview_edge(170);
    // Runs of one to seven point filters sit before, between and after the other filters; chain 3
    // puts auto_levels, which needs analysis, between point filters.
    const std::vector<std::vector<ChainStep>> chains = {
        steps({p[0], vignette, p[2], p[5], local, p[7], p[6]}),
        steps({vignette, p[0], p[2], p[5]}),
        steps({p[0], p[2], p[5], local}),
        steps({p[1], levels, p[3], p[4], vignette}),
        steps({local, p[4], p[0], p[2], p[5], p[6], p[7], p[3]}),
    };
    for (std::size_t i = 0; i < chains.size(); ++i) {
        ASSERT_TRUE(s.set_chain(chains[i]).ok());
        expect_same_as_one_pass_per_filter(s, "chain " + std::to_string(i));
    }

    // The test filters: margins in every region, and a point filter that
    // asks for analysis (never fused).
    Fixture f(230, 150);
    f.session.set_preview_edge(160);
    // The first chain has runs of two, three and one add around its two halos; the third puts an
    // analyzing add between two plain ones.
    const std::vector<std::vector<ChainStep>> test_chains = {
        {step("add", {{"v", 9}}), step("add", {{"v", -30}}), step("halo", {{"k", 0.02}}), step("add", {{"v", 40}}),
         step("add", {{"v", -7}}), step("add", {{"v", 3}}), step("halo", {{"band", 16}}), step("add", {{"v", 5}})},
        {step("halo"), step("add", {{"v", 60}}), step("add", {{"v", -90}})},
        {step("add", {{"v", 20}}), step("add", {{"v", 20}, {"analyze", true}}), step("add", {{"v", -50}})},
    };
    for (std::size_t i = 0; i < test_chains.size(); ++i) {
        ASSERT_TRUE(f.session.set_chain(test_chains[i]).ok());
        expect_same_as_one_pass_per_filter(f.session, "test chain " + std::to_string(i));
    }
}

// Null when the stage is not a fused run.
const FusedPointStage* fused(const Stage* s) { return dynamic_cast<const FusedPointStage*>(s); }

TEST(ChainPlan, FusesEachRunAndPreparesEveryOtherFilterOnce) {
    Fixture f(50, 40);
    const RgbImage& src = f.source();
    PointKinds kinds;
    BufferPool pool;

    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 1}}), step("add", {{"v", 2}}), step("halo"),
                                     step("add", {{"v", 3}}), step("add", {{"v", 4}}), step("add", {{"v", 5}})})
                    .ok());
    // Round one learns the kinds and round two builds with them known; both must give the same
    // plan.
    for (int round = 0; round < 2; ++round) {
        // Cleared each round so that probe.views counts only the prepares of this build.
        probe.reset();
        auto plan = ChainPlan::build(f.session.chain(), src, whole(src), kinds, &pool);
        ASSERT_TRUE(plan.ok());
        // The last stage is the fused run of the three trailing adds; the first two adds and halo
        // are rendered into an intermediate, so image() is not the source.
        ASSERT_NE(fused(plan->stage()), nullptr);
        EXPECT_EQ(fused(plan->stage())->filters().size(), 3u);
        EXPECT_NE(&plan->image(), &src);
        EXPECT_EQ(probe.views.size(), 1u) << "halo prepared once";
        // render() must give what one pass per filter gives over the whole source.
        EXPECT_TRUE(plan->render().value() == apply_all(f.session, src));
    }

    // Point filters only: no intermediate at all.
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 1}}), step("add", {{"v", 2}}), step("add", {{"v", 3}})}).ok());
    auto plan = ChainPlan::build(f.session.chain(), src, whole(src), kinds, &pool);
    ASSERT_TRUE(plan.ok());
    ASSERT_NE(fused(plan->stage()), nullptr);
    // With nothing before the run, the fused stage reads the source directly.
    EXPECT_EQ(&plan->image(), &src);

    // A filter that needs analysis runs on its own.
    ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 1}}), step("add", {{"v", 2}, {"analyze", true}})}).ok());
    auto alone = ChainPlan::build(f.session.chain(), src, whole(src), kinds, &pool);
    ASSERT_TRUE(alone.ok());
    // The analyzing add is left as a single point stage, and add 1 before it has already been
    // rendered into an intermediate.
    EXPECT_EQ(point_stage_filter(*alone->stage()), f.session.chain()[1].filter.get());
    EXPECT_NE(&alone->image(), &src);
}

}  // namespace
}  // namespace fused_render_test
}  // namespace karvelo::test
