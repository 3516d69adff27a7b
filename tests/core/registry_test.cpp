/*
 * These tests check that the filter registry lists its 43 filters in catalogue order and finds
 * them by exact id. They also check the catalogue JSON writer against exact expected text, then
 * read that JSON back into schemas to confirm it round-trips. Finally, every filter must render
 * identically from an empty parameter map and from its defaults written out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/filter.h"
#include "core/params.h"
#include "core/registry.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace registry_test {
using namespace karvelo;

namespace {

// The catalogue order of all filters of the application.
const std::vector<std::string> kCatalogueOrder = {
    "basic", "auto_levels", "local_contrast", "bw_mixer", "color_splash", "split_tone", "duotone",
    "halation_film", "jpeg_dehancer", "orton", "sky_gradient", "star_reduction", "chroma_denoise", "anamorphic",
    "film", "light_leak", "film_burn", "film_frame", "pro_mist", "dust", "bleach_bypass", "cross_process",
    "sabattier", "aerochrome", "alt_print", "diffraction", "lens_flare", "vignette", "tilt_shift", "chromatic",
    "distortion", "motion_blur", "little_planet", "kaleidoscope", "risograph", "halftone", "engraving", "oil_paint",
    "pixel_sort", "vhs", "mosaic", "color_reduction", "anaglyph"};

// Each entry's factory id, its schema id and its catalogue position must all agree. find and
// lookup must return that same factory pointer.
TEST(FilterRegistry, KeepsCatalogueOrderAndFindsById) {
    auto all = FilterRegistry::all();
    // Guards the expected list itself, so a miscounted list cannot hide a registry change.
    ASSERT_EQ(kCatalogueOrder.size(), 43u);
    ASSERT_EQ(all.size(), 43u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const FilterFactory* f = all[i];
        const std::string id(f->id());
        EXPECT_EQ(id, kCatalogueOrder[i]) << "entry " << i;
        EXPECT_EQ(f->schema().id, id);
        EXPECT_EQ(FilterRegistry::find(id), f);
        auto looked = FilterRegistry::lookup(id);
        ASSERT_TRUE(looked.ok());
        EXPECT_EQ(looked.value(), f);
    }
    EXPECT_EQ(all.front()->id(), "basic");
    EXPECT_EQ(all.back()->id(), "anaglyph");
    // Matching is exact: the empty string, a different case and a trailing space all miss. For ""
    // the expected error message ends right after "unknown filter: ".
    for (const char* missing : {"", "Basic", "basic ", "nope"}) {
        EXPECT_EQ(FilterRegistry::find(missing), nullptr);
        auto r = FilterRegistry::lookup(missing);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), CoreError::Kind::UnknownFilter);
        EXPECT_EQ(r.error().message(), std::string("unknown filter: ") + missing);
    }
}

// The expected text shows the writer's layout. It uses two-space indent and a fixed member order,
// always writes a float with a decimal point, prints an empty preset list as [], and ends with a
// newline after the array. This entry has no "dice" member.
const char* const kBasicEntry = R"([
  {
    "id": "basic",
    "version": 1,
    "name": "basName",
    "hint": "basHint",
    "groups": [
      {
        "id": "light",
        "label": "basGroupLight",
        "params": [
          {
            "id": "exposure",
            "label": "basExposure",
            "hint": "basExposureHint",
            "kind": "slider",
            "min": -3.0,
            "max": 3.0,
            "step": 0.05,
            "default": 0.0,
            "unit": "stops",
            "signed": true,
            "wrap": false
          },
          {
            "id": "contrast",
            "label": "basContrast",
            "hint": "basContrastHint",
            "kind": "slider",
            "min": -100.0,
            "max": 100.0,
            "step": 1.0,
            "default": 0.0,
            "unit": "percent",
            "signed": true,
            "wrap": false
          }
        ]
      },
      {
        "id": "color",
        "label": "basGroupColor",
        "params": [
          {
            "id": "hue",
            "label": "basHue",
            "hint": "basHueHint",
            "kind": "slider",
            "min": -180.0,
            "max": 180.0,
            "step": 1.0,
            "default": 0.0,
            "unit": "degrees",
            "signed": true,
            "wrap": false
          },
          {
            "id": "saturation",
            "label": "basSaturation",
            "hint": "basSaturationHint",
            "kind": "slider",
            "min": -100.0,
            "max": 100.0,
            "step": 1.0,
            "default": 0.0,
            "unit": "percent",
            "signed": true,
            "wrap": false
          }
        ]
      }
    ],
    "presets": []
  }
]
)";

TEST(Catalogue, WritesTheBasicEntryExactly) {
    const FilterSchema* basic = &FilterRegistry::find("basic")->schema();
    // The writer takes a span of schema pointers; here the span is one pointer long.
    EXPECT_EQ(catalogue_json({&basic, 1}), kBasicEntry);
}

// Every kind and optional member once.
FilterSchema everything_schema() {
    using namespace schema;
    // Each optional member and edge value appears once. It includes an option id containing a
    // quote, a hue default of -0.0, a fractional chip hue, and a visible_if on a boolean. It also
    // has a slider with max 1e21 and step 0.1 + 0.2, an empty group, presets of mixed value types,
    // a NaN preset number, an empty preset, and dice rules using at_most, range and only.
    return filter("every", 3, "evr")
        .add(group("g", "evrGroup",
                   {
                       select("mode", "evrMode", {{"a", "evrModeA"}, {"b\"q", "evrModeB"}}, "a").with_hint(),
                       hue("tint", "evrTint", 30, {{"evrRed", 0}, {"evrTeal", 187.5}}).shown_if("mode", "a"),
                       hue("bare", "evrBare", -0.0),
                       checkbox("on", "evrOn", true).shown_if("mode", true),
                       slider("fine", "evrFine", 0.1, 1e21, 0.30000000000000004, 2.5e-7, SliderUnit::None, Wrap),
                   }))
        .add(group("empty", "evrEmpty", {}))
        .add(preset("p1", "evrP1", {{"wr", 21}, {"on", false}, {"mode", "b\"q"}, {"fine", 0.5}, {"neg", -3}}))
        .add(preset_numbers("p2", "evrP2", {{"x", std::nan("")}, {"a", 100.0}}))
        .add(preset("p3", "evrP3", {}))
        .add(dice("fine").at_most(0.75))
        .add(dice("tint").range(300, 60))
        .add(dice("mode").only({"a", "b\"q"}));
}

const char* const kEverythingEntry = R"([
  {
    "id": "every",
    "version": 3,
    "name": "evrName",
    "hint": "evrHint",
    "groups": [
      {
        "id": "g",
        "label": "evrGroup",
        "params": [
          {
            "id": "mode",
            "label": "evrMode",
            "hint": "evrModeHint",
            "kind": "select",
            "options": [
              {
                "id": "a",
                "label": "evrModeA"
              },
              {
                "id": "b\"q",
                "label": "evrModeB"
              }
            ],
            "default": "a"
          },
          {
            "id": "tint",
            "label": "evrTint",
            "kind": "hue",
            "default": 30.0,
            "chips": [
              {
                "label": "evrRed",
                "hue": 0.0
              },
              {
                "label": "evrTeal",
                "hue": 187.5
              }
            ],
            "visible_if": {
              "param": "mode",
              "equals": "a"
            }
          },
          {
            "id": "bare",
            "label": "evrBare",
            "kind": "hue",
            "default": -0.0,
            "chips": []
          },
          {
            "id": "on",
            "label": "evrOn",
            "kind": "checkbox",
            "default": true,
            "visible_if": {
              "param": "mode",
              "equals": true
            }
          },
          {
            "id": "fine",
            "label": "evrFine",
            "kind": "slider",
            "min": 0.1,
            "max": 1000000000000000000000.0,
            "step": 0.30000000000000004,
            "default": 0.00000025,
            "unit": "none",
            "signed": false,
            "wrap": true
          }
        ]
      },
      {
        "id": "empty",
        "label": "evrEmpty",
        "params": []
      }
    ],
    "presets": [
      {
        "id": "p1",
        "label": "evrP1",
        "values": {
          "fine": 0.5,
          "mode": "b\"q",
          "neg": -3,
          "on": false,
          "wr": 21
        }
      },
      {
        "id": "p2",
        "label": "evrP2",
        "values": {
          "a": 100.0,
          "x": null
        }
      },
      {
        "id": "p3",
        "label": "evrP3",
        "values": {}
      }
    ],
    "dice": [
      {
        "param": "fine",
        "max": 0.75
      },
      {
        "param": "tint",
        "min": 300.0,
        "max": 60.0
      },
      {
        "param": "mode",
        "options": [
          "a",
          "b\"q"
        ]
      }
    ]
  }
]
)";

TEST(Catalogue, WritesEveryMemberInItsPlace) {
    // The schema is a local copy, so the span points to a pointer to this object.
    const FilterSchema s = everything_schema();
    const FilterSchema* p = &s;
    EXPECT_EQ(catalogue_json({&p, 1}), kEverythingEntry);
}

TEST(Catalogue, WriterHandlesNumbersAndEscapes) {
    struct Case {
        ordered_json value;
        const char* text;
    };
    const Case cases[] = {
        {ordered_json(1.0), "1.0"},
        {ordered_json(-180.0), "-180.0"},
        {ordered_json(0.05), "0.05"},
        {ordered_json(200.0), "200.0"},
        {ordered_json(-98.382123), "-98.382123"},  // a value whose dump is not the shortest
        {ordered_json(0.1 + 0.2), "0.30000000000000004"},
        {ordered_json(1.0 / 3.0), "0.3333333333333333"},
        {ordered_json(-0.0), "-0.0"},
        {ordered_json(1000000000000000.5), "1000000000000000.5"},
        {ordered_json(100000.0), "100000.0"},  // never in exponent form
        {ordered_json(0.0001), "0.0001"},
        {ordered_json(std::numeric_limits<double>::infinity()), "null"},
        {ordered_json(std::nan("")), "null"},
        {ordered_json(3), "3"},
        {ordered_json(-3), "-3"},
        {ordered_json(uint64_t{18446744073709551615u}), "18446744073709551615"},
        {ordered_json("a\\b\n\x01"), "\"a\\\\b\\n\\u0001\""},
        {ordered_json::array(), "[]"},
        {ordered_json::object(), "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_catalogue_style(c.value), c.text);
}

// Reads a catalogue entry back into a schema.
FilterSchema schema_from_json(const ordered_json& j) {
    FilterSchema s;
    s.id = j.at("id").get<std::string>();
    // The version must be stored as an unsigned JSON integer, not a float.
    s.version = j.at("version").get<uint32_t>();
    EXPECT_TRUE(j.at("version").is_number_unsigned());
    s.name = j.at("name").get<std::string>();
    s.hint = j.at("hint").get<std::string>();
    // Every real-valued member must be a JSON float, or null for a value written from NaN; null
    // reads back as NaN.
    const auto num = [](const ordered_json& v) {
        EXPECT_TRUE(v.is_number_float() || v.is_null()) << v.dump();
        return v.is_null() ? std::nan("") : v.get<double>();
    };
    for (const auto& gj : j.at("groups")) {
        ParamGroup g{gj.at("id").get<std::string>(), gj.at("label").get<std::string>(), {}};
        for (const auto& pj : gj.at("params")) {
            // The kind starts as a placeholder checkbox and is replaced by the branch below that
            // matches "kind".
            ParamSchema p{pj.at("id").get<std::string>(), pj.at("label").get<std::string>(), std::nullopt,
                          CheckboxKind{}, std::nullopt};
            if (pj.contains("hint")) p.hint = pj.at("hint").get<std::string>();
            const std::string kind = pj.at("kind").get<std::string>();
            if (kind == "slider") {
                const std::string unit = pj.at("unit").get<std::string>();
                SliderUnit u = unit == "percent" ? SliderUnit::Percent
                               : unit == "degrees" ? SliderUnit::Degrees
                               : unit == "stops"   ? SliderUnit::Stops
                                                   : SliderUnit::None;
                EXPECT_EQ(slider_unit_name(u), unit);
                p.kind = SliderKind{num(pj.at("min")), num(pj.at("max")), num(pj.at("step")), num(pj.at("default")),
                                    u, pj.at("signed").get<bool>(), pj.at("wrap").get<bool>()};
            } else if (kind == "checkbox") {
                p.kind = CheckboxKind{pj.at("default").get<bool>()};
            } else if (kind == "select") {
                SelectKind k;
                for (const auto& o : pj.at("options"))
                    k.options.push_back({o.at("id").get<std::string>(), o.at("label").get<std::string>()});
                k.def = pj.at("default").get<std::string>();
                p.kind = k;
            } else {
                // Any kind other than slider, checkbox or select must be "hue".
                EXPECT_EQ(kind, "hue");
                HueKind k;
                k.def = num(pj.at("default"));
                for (const auto& c : pj.at("chips")) k.chips.push_back({c.at("label").get<std::string>(), num(c.at("hue"))});
                p.kind = k;
            }
            if (pj.contains("visible_if"))
                p.visible_if = VisibleIf{pj.at("visible_if").at("param").get<std::string>(),
                                         json::parse(pj.at("visible_if").at("equals").dump())};
            g.params.push_back(std::move(p));
        }
        s.groups.push_back(std::move(g));
    }
    for (const auto& pj : j.at("presets")) {
        Preset p{pj.at("id").get<std::string>(), pj.at("label").get<std::string>(), {}};
        // Values are taken in document order. The writer emits them sorted, and preset keeps them
        // sorted, so the two sides line up.
        for (auto it = pj.at("values").begin(); it != pj.at("values").end(); ++it)
            p.values.emplace_back(it.key(), json::parse(it.value().dump()));
        s.presets.push_back(std::move(p));
    }
    // "dice" may be absent, as it is for basic. When present it must not be empty, which means the
    // writer drops an empty rule list.
    if (j.contains("dice")) {
        EXPECT_FALSE(j.at("dice").empty());
        for (const auto& dj : j.at("dice")) {
            DiceRule d{dj.at("param").get<std::string>(), std::nullopt, std::nullopt, {}};
            if (dj.contains("min")) d.min = num(dj.at("min"));
            if (dj.contains("max")) d.max = num(dj.at("max"));
            if (dj.contains("options")) d.options = dj.at("options").get<std::vector<std::string>>();
            s.dice.push_back(std::move(d));
        }
    }
    return s;
}

// The full catalogue text must end in exactly one newline. Each parsed entry must equal the
// registry schema at the same position. Re-writing the parsed document must reproduce the text.
TEST(Catalogue, EntriesReadBackAsTheSameSchema) {
    const std::string text = build_catalogue_json();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.substr(text.size() - 2, 1), "\n");
    const ordered_json doc = ordered_json::parse(text);
    ASSERT_TRUE(doc.is_array());
    auto all = FilterRegistry::all();
    ASSERT_EQ(doc.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const FilterSchema& s = all[i]->schema();
        EXPECT_EQ(schema_from_json(doc[i]), s) << s.id;
    }
    // Writing the parsed document again gives the same text: no number
    // changed its form or value on the way.
    EXPECT_EQ(write_catalogue_style(doc) + "\n", text);

    const FilterSchema every = everything_schema();
    // The hand-written expected entry must also read back as the schema that produced it, NaN
    // preset included.
    const FilterSchema back = schema_from_json(ordered_json::parse(kEverythingEntry)[0]);
    EXPECT_EQ(back, every);
}

// A linear congruential sequence fills each pixel from the high bytes of the state, so the content
// is the same on every run. Rows 0 and 1 are then set to pure white and pure black, which requires
// h of at least 2.
RgbImage busy(uint32_t w, uint32_t h) {
    auto img = RgbImage::create(w, h).value();
    uint32_t s = 12345;
    for (auto& p : img.pixels_mut()) {
        s = s * 1664525u + 1013904223u;
        p = Rgb{uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8)};
    }
    // A few flat and extreme areas as well.
    for (uint32_t x = 0; x < w; ++x) img.row_mut(0)[x] = Rgb{255, 255, 255};
    for (uint32_t x = 0; x < w; ++x) img.row_mut(1)[x] = Rgb{0, 0, 0};
    return img;
}

// Builds the filter from params, runs analyze on the source first when the filter asks for it,
// then applies it for the given view. KARVELO_TRY returns the first error to the caller.
Result<RgbImage, CoreError> render(const FilterFactory& f, const json& params, const RgbImage& src,
                                   const RenderView& view) {
    FilterBox filter = KARVELO_TRY(f.create(params));
    if (filter->needs_analysis()) KARVELO_TRY(filter->analyze(src));
    return apply_filter(*filter, src, view);
}

TEST(Factories, EmptyMapEqualsEveryDefaultSpelledOut) {
    const RgbImage src = busy(61, 43);
    // Each filter is rendered twice: once for the whole image and once for a fixed view given by
    // explicit values.
    const RenderView views[] = {RenderView::whole(src), RenderView{400.0f, 120.0f, 77.0f, 400.0f, 300.0f}};
    for (const FilterFactory* f : FilterRegistry::all()) {
        const json defaults = default_params(f->schema());
        json noisy = defaults;
        // An unknown key must be ignored and must not change the result.
        noisy["no_such_parameter"] = 42;
        for (const RenderView& view : views) {
            auto empty = render(*f, json::object(), src, view);
            ASSERT_TRUE(empty.ok()) << f->id() << ": " << empty.error().message();
            for (const json& other : {defaults, noisy}) {
                auto spelled = render(*f, other, src, view);
                ASSERT_TRUE(spelled.ok()) << f->id() << ": " << spelled.error().message();
                // Pixel-for-pixel equality: an empty map must behave exactly like every default
                // written out.
                EXPECT_TRUE(empty.value() == spelled.value()) << f->id() << " with " << other.dump();
            }
        }
        // The choice to run analysis must also be the same for the empty map as for the defaults.
        EXPECT_EQ(f->create(json::object()).value()->needs_analysis(), f->create(defaults).value()->needs_analysis())
            << f->id();
    }
}

}  // namespace
}  // namespace registry_test
