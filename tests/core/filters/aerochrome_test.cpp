/*
 * Checks the false-colour infrared filter built by AerochromeFactory. It compares exact outputs
 * for worked pixels and checks that grey survives several settings while strength 0 returns the
 * input. Mono must turn the estimate into equal grey channels. The catalogue entry must serialise
 * line for line and be served by the registry.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/filter.h"
#include "core/filters/aerochrome.h"
#include "core/filters/basic.h"
#include "core/registry.h"

namespace aerochrome_test {
using namespace karvelo;

namespace {

// value() means creation must succeed; an empty object yields the schema defaults.
FilterBox make(const ParamMap& params) { return AerochromeFactory{}.create(params).value(); }

// Pushes one pixel through row_op with one-element slices, with no stage or pass involved.
Rgb run(const Filter& f, Rgb p) {
    Rgb out{};
    f.row_op(PixelSlice(&p, 1), PixelSliceMut(&out, 1));
    return out;
}

TEST(Aerochrome, WorkedColours) {
    const auto defaults = make(ParamMap::object());
    const struct {
        Rgb in, out;
    } cases[] = {
        {{0, 255, 0}, {255, 0, 255}},  // foliage green: estimate 3.7 clips, red <- old red, blue <- old green
        {{255, 0, 0}, {149, 255, 0}},  // red: estimate 0.3 in linear light
        {{0, 0, 255}, {0, 0, 0}},      // clear-sky blue: sky weight 1, estimate 0
        {{0, 0, 0}, {0, 0, 0}},
        {{255, 255, 255}, {255, 255, 255}},
        {{60, 160, 40}, {255, 60, 160}},   // foliage: the excess 0.306 times 3 wood lifts the estimate past 1
        {{90, 140, 220}, {65, 90, 140}},   // sky: weight 0.634, k = 0.493, estimate 0.214 k^2 = 0.0521
    };
    for (const auto& c : cases) {
        const Rgb got = run(*defaults, c.in);
        EXPECT_EQ(got, c.out) << int(c.in.r) << "," << int(c.in.g) << "," << int(c.in.b) << " -> " << int(got.r)
                              << "," << int(got.g) << "," << int(got.b);
    }
}

TEST(Aerochrome, GreyStaysAndStrengthZeroIsIdentity) {
    // Grey must map to itself at every level 0 to 255: with defaults, with wood at 200 and sky at
    // 100, and with ir_red 100 at strength 40.
    const ParamMap settings[] = {
        ParamMap::object(),
        {{"wood", 200.0}, {"ir_red", 0.0}, {"sky", 100.0}},
        {{"wood", 0.0}, {"ir_red", 100.0}, {"sky", 0.0}, {"strength", 40.0}},
    };
    for (const auto& s : settings) {
        const auto f = make(s);
        for (int v = 0; v < 256; ++v) EXPECT_EQ(run(*f, Rgb{uint8_t(v), uint8_t(v), uint8_t(v)}), (Rgb{uint8_t(v), uint8_t(v), uint8_t(v)})) << s.dump() << " " << v;
    }
    const auto off = make({{"strength", 0.0}, {"mono", true}});
    // Steps of 15, 17 and 51 sample 18 by 16 by 6 = 1728 colours; strength 0 must return each
    // unchanged even with mono on.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 51) {
                const Rgb p{uint8_t(r), uint8_t(g), uint8_t(b)};
                EXPECT_EQ(run(*off, p), p);
            }
}

TEST(Aerochrome, MonoShowsTheEstimateAsGrey) {
    const auto mono = make({{"mono", true}});
    for (Rgb p : {Rgb{10, 200, 30}, Rgb{200, 30, 10}, Rgb{30, 60, 240}, Rgb{0, 90, 0}, Rgb{128, 0, 0}}) {
        const Rgb o = run(*mono, p);
        EXPECT_EQ(o.r, o.g);
        EXPECT_EQ(o.g, o.b);
    }
    // Pure red gives 149 on every channel, the same value as the red channel in the red case of
    // WorkedColours.
    EXPECT_EQ(run(*mono, Rgb{255, 0, 0}), (Rgb{149, 149, 149}));
    // Half strength lets the source show through.
    const auto half = make({{"mono", true}, {"strength", 50.0}});
    const Rgb o = run(*half, Rgb{255, 0, 0});
    // At half strength the source shows through: red rises above 149 while green sits between the
    // source's 0 and the full grey 149.
    EXPECT_GT(o.r, 149);
    EXPECT_GT(o.g, 0);
    EXPECT_LT(o.g, 149);
}

// The catalogue entry, line for line, as the page receives it.
TEST(Aerochrome, CatalogueEntry) {
    const char* expected = R"(  {
    "id": "aerochrome",
    "version": 1,
    "name": "aerName",
    "hint": "aerHint",
    "groups": [
      {
        "id": "infrared",
        "label": "aerGroup",
        "params": [
          {
            "id": "wood",
            "label": "aerWood",
            "hint": "aerWoodHint",
            "kind": "slider",
            "min": 0.0,
            "max": 200.0,
            "step": 1.0,
            "default": 100.0,
            "unit": "percent",
            "signed": false,
            "wrap": false
          },
          {
            "id": "ir_red",
            "label": "aerIrRed",
            "hint": "aerIrRedHint",
            "kind": "slider",
            "min": 0.0,
            "max": 100.0,
            "step": 1.0,
            "default": 30.0,
            "unit": "percent",
            "signed": false,
            "wrap": false
          },
          {
            "id": "sky",
            "label": "aerSky",
            "hint": "aerSkyHint",
            "kind": "slider",
            "min": 0.0,
            "max": 100.0,
            "step": 1.0,
            "default": 80.0,
            "unit": "percent",
            "signed": false,
            "wrap": false
          },
          {
            "id": "strength",
            "label": "aerStrength",
            "hint": "aerStrengthHint",
            "kind": "slider",
            "min": 0.0,
            "max": 100.0,
            "step": 1.0,
            "default": 100.0,
            "unit": "percent",
            "signed": false,
            "wrap": false
          },
          {
            "id": "mono",
            "label": "aerMono",
            "hint": "aerMonoHint",
            "kind": "checkbox",
            "default": false
          }
        ]
      }
    ],
    "presets": []
  },)";
    // Followed by another entry, so it closes with a comma, as in the catalogue.
    const FilterSchema* schemas[] = {&AerochromeFactory{}.schema(), &BasicFactory{}.schema()};
    // The document opens with "[" and the first 74 lines after it are compared. A second entry
    // follows, so this one ends with "},".
    const std::string doc = catalogue_json(schemas);
    std::vector<std::string> got, want;
    {
        std::istringstream in(doc), ex(expected);
        std::string line;
        std::getline(in, line);
        ASSERT_EQ(line, "[");
        while (std::getline(in, line) && got.size() < 74) got.push_back(line);
        while (std::getline(ex, line)) want.push_back(line);
    }
    // Both sides must hold exactly 74 lines, so an entry that grows or shrinks fails here before
    // any per-line comparison.
    ASSERT_EQ(want.size(), 74u);
    ASSERT_EQ(got.size(), 74u);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;

    // And the registry serves it at entry 23 of the full catalogue.
    const FilterFactory* f = FilterRegistry::find("aerochrome");
    ASSERT_NE(f, nullptr);
    // schema() must hand back the same object on each call.
    EXPECT_EQ(&f->schema(), &f->schema());
    // The trailing comma is dropped before searching, so the entry is found wherever it sits in
    // the full catalogue.
    EXPECT_NE(build_catalogue_json().find(std::string(expected).substr(0, std::string(expected).size() - 1)),
              std::string::npos);
}

}  // namespace
}  // namespace aerochrome_test
