/*
 * Checks the orton filter against its catalogue entry, its precomputed exposure curve, the factor
 * and margin it reports at several render scales, exact results on flat frames, and worker-count
 * independence and memory failure in prepare. The curve and factor tests read the filter's members
 * directly through make_ort. The flat-frame test works because a blur leaves a uniform image
 * unchanged, so each output pixel depends only on the curve and the blend.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/filters/orton.h"
#include "light_test_support.h"
#include "tone_test_support.h"

namespace orton_test {
using namespace karvelo;
using namespace karvelo::tone_test;
using namespace karvelo::light_test;

namespace {

// Builds through the factory but keeps the concrete OrtonFilter type, so the tests can read
// exposure_curve, factor and margin.
auto make_ort(const ParamMap& p) { return build<OrtonFilter, OrtonFactory>(p); }

TEST(Orton, Catalogue) {
    const std::vector<std::string> want = {
        "filter orton v1 ortName ortHint",
        "group sandwich ortGroup",
        "exposure ortExposure ortExposureHint slider 0 3 0.1 1 stops",
        "radius ortRadius ortRadiusHint slider 0.1 5 0.1 1 percent",
        "strength ortStrength ortStrengthHint slider 0 100 1 60 percent",
    };
    EXPECT_EQ(schema_lines(OrtonFactory{}.schema()), want);
    ASSERT_NE(FilterRegistry::find("orton"), nullptr);
}

TEST(Orton, CurveScaleAndHalo) {
    // The expected curves are all 1 - (1 - x)^n with n = 2^exposure: exposure 0 gives n = 1, the
    // identity, and 3 gives n = 8.
    const auto one = make_ort({});  // n = 2: 2x - x^2
    const auto zero = make_ort({{"exposure", 0.0}});
    const auto three = make_ort({{"exposure", 3.0}});
    for (int i : {0, 1, 64, 128, 200, 255}) {
        const double x = i / 255.0;
        EXPECT_NEAR(one->exposure_curve[i], 2 * x - x * x, 1e-6) << i;
        EXPECT_NEAR(zero->exposure_curve[i], x, 1e-6) << i;
        EXPECT_NEAR(three->exposure_curve[i], 1 - std::pow(1 - x, 8), 1e-6) << i;
    }
    // The ends must be exact, not just near, so black and white stay fixed.
    EXPECT_EQ(one->exposure_curve[0], 0.0f);
    EXPECT_EQ(one->exposure_curve[255], 1.0f);

    // The factor grows with the long edge (100 gives 1, 1600 gives 4, 30000 gives 32). For
    // example, radius 1 at 1600 is 12 cells, so the margin is (12 + 2) x 4 = 56.
    const struct {
        double radius, strength;
        float L;
        uint32_t factor, margin;
    } cases[] = {
        // (blur radius in cells + 2) x factor
        {1, 60, 1600, 4, (12 + 2) * 4}, {0.1, 60, 100, 1, (1 + 2) * 1}, {5, 60, 30000, 32, (141 + 2) * 32},
        {1, 0, 1600, 4, 0},
    };
    for (const auto& c : cases) {
        const auto f = make_ort({{"radius", c.radius}, {"strength", c.strength}});
        EXPECT_EQ(f->factor(c.L), c.factor) << c.radius << " " << c.L;
        EXPECT_EQ(f->margin(c.L), c.margin) << c.radius << " " << c.L;
    }
    expect_identity<OrtonFilter>(*make_ort({{"strength", 0.0}}), busy_image(40, 25));
}

TEST(Orton, UniformFramesWorkedValues) {
    for (int c : {0, 1, 50, 128, 200, 255}) {
        const RgbImage flat = solid(30, 20, Rgb{uint8_t(c), uint8_t(c), uint8_t(c)});
        const double x = c / 255.0;
        const struct {
            double exposure;
            double want;
        } cases[] = {
            {0, 255 * x * x},                               // the blurred copy times itself darkens
            {1, 255 * (2 * x - x * x) * (2 * x - x * x)},  // screened copies multiplied
        };
        for (const auto& k : cases) {
            const auto f = make_ort({{"exposure", k.exposure}, {"strength", 100.0}});
            const RgbImage out = apply_filter(*f, flat, RenderView::whole(flat)).value();
            // The half-step tolerance allows for rounding to 8 bits.
            EXPECT_NEAR(out.at(7, 9).g, k.want, 0.5 + 1e-3) << c << " exposure " << k.exposure;
        }
    }
}

TEST(Orton, WorkersAndMemory) {
    const RgbImage img = busy_image(200, 120);
    const RenderView view{3200, 0, 0, 3200, 1920};  // sigma 32: cells of 8 px
    const auto f = make_ort({});
    const RgbImage out = render_any_workers(*f, img, view);
    EXPECT_NE(out, img);
    // With 8 px cells, the 200 x 120 image gives a 25 x 15 grid, which supplies the first two
    // factors of the allocation size handed to expect_prepare_oom.
    expect_prepare_oom(*f, img, view, uint64_t(25) * 15 * 12);
}

}  // namespace
}  // namespace orton_test
