/*
 * Tests the cross_process filter, which is built by name with a process choice, a strength and a
 * contrast. Pixel results are checked against worked values, with the S-curve grouping pinned down
 * by codes where rounding exposes it. The filter's 768-entry curve table is checked directly: it
 * must be the identity at strength zero, and an unknown process name must give the same table as
 * the default. The last test fixes the catalogue schema.
 */
#include <gtest/gtest.h>

#include "core/filters/cross_process.h"
#include "tone_test_support.h"

namespace cross_process_test {
using namespace karvelo;
using namespace karvelo::tone_test;

namespace {

// Only the process is set, so strength and contrast take their schema defaults of 70 and 50; near
// with an allowance of 0 makes each channel an exact match.
TEST(CrossProcess, WorkedValues) {
    const struct {
        const char* process;
        Rgb in, out;
    } cases[] = {
        {"slide_c41", {0, 0, 0}, {0, 0, 21}},
        {"slide_c41", {128, 128, 128}, {128, 139, 123}},
        {"slide_c41", {255, 255, 255}, {255, 255, 223}},
        {"negative_e6", {0, 0, 0}, {0, 0, 11}},
        {"negative_e6", {255, 255, 255}, {237, 255, 255}},
    };
    for (const auto& c : cases) {
        const auto f = make("cross_process", {{"process", c.process}});
        EXPECT_TRUE(near(run(*f, c.in), c.out, 0)) << c.process << " " << str(c.in);
    }
}

// Entries where the S-curve term must be (3 - 2u) times u squared, in that
// order: the other grouping, ((3 - 2u) u) u, lands one code off here.
TEST(CrossProcess, SCurveTermOrder) {
    const struct {
        const char* process;
        double strength, contrast;
        uint8_t code;
        int channel;
        uint8_t out;
    } cases[] = {
        {"slide_c41", 47, 56, 58, 0, 53},     {"slide_c41", 53, 75, 180, 1, 192},  {"slide_c41", 68, 92, 95, 1, 100},
        {"slide_c41", 94, 84, 58, 0, 44},     {"slide_c41", 98, 77, 242, 1, 249},  {"negative_e6", 62, 83, 195, 1, 202},
        {"negative_e6", 89, 39, 15, 2, 29},   {"negative_e6", 94, 50, 163, 2, 182},
    };
    // A grey input puts the same code on all three channels, so one run checks the single channel
    // named by the case.
    for (const auto& c : cases) {
        const auto f = make("cross_process", {{"process", c.process}, {"strength", c.strength}, {"contrast", c.contrast}});
        const Rgb p = run(*f, Rgb{c.code, c.code, c.code});
        // Channel 0 reads red, 1 green and 2 blue.
        const uint8_t got = c.channel == 0 ? p.r : c.channel == 1 ? p.g : p.b;
        EXPECT_EQ(int(got), int(c.out)) << c.process << " " << c.strength << " " << c.contrast << " code " << int(c.code);
    }
}

TEST(CrossProcess, StrengthZeroIsIdentityForAnyProcessAndContrast) {
    for (const char* process : {"slide_c41", "negative_e6"})
        for (double contrast : {0.0, 50.0, 100.0}) {
            const auto f = make("cross_process", {{"process", process}, {"strength", 0}, {"contrast", contrast}});
            // The table holds three 256-entry channel curves back to back, so i % 256 is what
            // every entry of the identity must hold.
            const auto& t = static_cast<const CrossProcessFilter&>(*f).curves();
            for (int i = 0; i < 768; ++i) ASSERT_EQ(t[i], i % 256) << process << " " << contrast << " " << i;
        }
}

TEST(CrossProcess, ContrastZeroKeepsOnlyTheFixedTerms) {
    // Without the S-curve the slide branch is x, x + 0.06 M, 0.7 x + 0.12 at
    // full strength; the negative branch 0.9 x, x, 0.94 x + 0.06 + 0.05 M.
    const struct {
        const char* process;
        Rgb in, out;
    } cases[] = {
        {"slide_c41", {0, 0, 0}, {0, 0, 31}},
        {"slide_c41", {128, 128, 128}, {128, 143, 120}},
        {"slide_c41", {255, 255, 255}, {255, 255, 209}},
        {"negative_e6", {0, 0, 0}, {0, 0, 15}},
        {"negative_e6", {128, 128, 128}, {115, 128, 148}},
        {"negative_e6", {255, 255, 255}, {230, 255, 255}},
    };
    // Negative red at mid grey: 0.9 * 128 = 115.2, which lands on 115; negative blue at black is
    // 0.06 * 255 = 15.3, which lands on 15.
    for (const auto& c : cases) {
        const auto f = make("cross_process", {{"process", c.process}, {"strength", 100}, {"contrast", 0}});
        EXPECT_TRUE(near(run(*f, c.in), c.out, 0)) << c.process << " " << str(c.in);
    }
}

// The odd name differs from negative_e6 only in letter case, so the match is case-sensitive and
// the default process's curves are used.
TEST(CrossProcess, UnknownProcessFallsBackToTheDefault) {
    const auto def = make("cross_process");
    const auto odd = make("cross_process", {{"process", "Negative_E6"}});
    EXPECT_EQ(static_cast<const CrossProcessFilter&>(*def).curves(),
              static_cast<const CrossProcessFilter&>(*odd).curves());
}

// Each line lists a control's key, its label and hint keys, its widget type, its range and step,
// its default and its unit.
TEST(CrossProcess, CatalogueEntry) {
    expect_schema("cross_process",
                  {
                      "filter cross_process v1 xprName xprHint",
                      "group process xprGroup",
                      "process xprProcess xprProcessHint select slide_c41 [slide_c41:xprSlideC41 "
                      "negative_e6:xprNegativeE6 ]",
                      "strength xprStrength xprStrengthHint slider 0 100 1 70 percent",
                      "contrast xprContrast xprContrastHint slider 0 100 1 50 percent",
                  });
}

}  // namespace
}  // namespace cross_process_test
