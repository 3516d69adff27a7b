/*
 * These tests check the schema-driven parameter readers against a small probe schema.
 * param_number, param_bool and param_select look up an id in a JSON parameter map, validate the
 * value against that parameter's kind, and fall back to the schema default otherwise. Further
 * tests cover the builder helpers and their derived label keys, preset value ordering and NaN
 * handling, default_params, and that every registered factory hands out one shared schema across
 * threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <variant>

#include "core/parallel.h"
#include "core/params.h"
#include "core/registry.h"

using nlohmann::json;

namespace params_test {
using namespace karvelo;

namespace {

// Built once as a function-local static, so the same object is returned on every call. It covers a
// hue, a signed percent slider, two wrapping sliders with different ranges, a checkbox, a select,
// and a repeated id.
const FilterSchema& reader_schema() {
    using namespace schema;
    static const FilterSchema s =
        filter("probe", 1, "prb")
            .add(group("a", "prbA",
                       {
                           hue("hue", "prbHue", 45, {{"prbRed", 0}}),
                           slider("amount", "prbAmount", -100, 100, 1, 12, SliderUnit::Percent, Signed),
                           slider("angle", "prbAngle", 0, 360, 1, 90, SliderUnit::Degrees, Wrap),
                           slider("half", "prbHalf", 0, 180, 1, 0, SliderUnit::Degrees, Wrap),
                       }))
            .add(group("b", "prbB",
                       {
                           checkbox("on", "prbOn", true),
                           select("mode", "prbMode", {{"soft", "prbSoft"}, {"hard", "prbHard"}}, "hard"),
                           // A second parameter with an id already used: the first one is read.
                           slider("amount", "prbAmount2", 0, 1, 0.1, 0.5),
                       }));
    return s;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ParamReaders, ResolveEveryValueAgainstTheSchema) {
    using Expect = std::variant<double, bool, std::string>;
    // The alternative held in expect chooses which reader is called: double uses param_number,
    // bool uses param_bool, string uses param_select.
    struct Case {
        const char* id;
        std::optional<json> value;  // absent: the key is missing
        Expect expect;
    };
    // Worked cases: -30 wraps to 330 and 725 to 5. -1e-20 gives 360.0, because adding 360 to it
    // rounds to 360 in double. The "half" slider wraps modulo 180, so 200 gives 20. A number asked
    // of a checkbox, a select or an unknown id gives 0. Strings, booleans, null, arrays and
    // non-finite numbers fall back to the default. Select matching is case-sensitive, and a select
    // read from a non-select id gives an empty string.
    const Case cases[] = {
        // hues wrap into [0, 360)
        {"hue", json(-30), 330.0},
        {"hue", json(725), 5.0},
        {"hue", json(360), 0.0},
        {"hue", json(-1e-20), 360.0},
        {"hue", json(kInf), 45.0},
        {"hue", json(kNaN), 45.0},
        {"hue", json("90"), 45.0},
        {"hue", std::nullopt, 45.0},
        // sliders clamp, wrapping sliders wrap
        {"amount", json(250), 100.0},
        {"amount", json(-7.5), -7.5},
        {"amount", json(int64_t{-1000}), -100.0},
        {"amount", json(uint64_t{1} << 63), 100.0},
        {"amount", json(5), 5.0},
        {"amount", json(uint64_t{5}), 5.0},
        {"amount", json("5"), 12.0},
        {"amount", json(true), 12.0},
        {"amount", json(nullptr), 12.0},
        {"amount", json::array({5}), 12.0},
        {"amount", json(-kInf), 12.0},
        {"amount", std::nullopt, 12.0},
        {"angle", json(370), 10.0},
        {"angle", json(-10), 350.0},
        {"angle", json(360), 0.0},
        {"angle", json(720.5), 0.5},
        {"half", json(200), 20.0},
        // numbers of other kinds and unknown ids
        {"on", json(3), 0.0},
        {"mode", json(3), 0.0},
        {"nope", json(3), 0.0},
        // booleans
        {"on", json(false), false},
        {"on", json(1), true},
        {"on", json("false"), true},
        {"on", std::nullopt, true},
        {"amount", json(true), false},
        {"nope", json(true), false},
        // selects
        {"mode", json("soft"), std::string("soft")},
        {"mode", json("Soft"), std::string("hard")},
        {"mode", json("none"), std::string("hard")},
        {"mode", json(1), std::string("hard")},
        {"mode", std::nullopt, std::string("hard")},
        {"amount", json("soft"), std::string("")},
        {"nope", json("soft"), std::string("")},
    };
    const FilterSchema& s = reader_schema();
    for (const auto& c : cases) {
        json params = json::object();
        // An unrelated key sits beside the tested one, so a reader must look up by id rather than
        // take whichever member is present.
        params["unrelated"] = 7;
        // When value is nullopt the key is left out of the map.
        if (c.value) params[c.id] = *c.value;
        const std::string what = std::string(c.id) + " = " + (c.value ? c.value->dump() : "(absent)");
        if (const double* d = std::get_if<double>(&c.expect)) {
            EXPECT_EQ(param_number(s, params, c.id), *d) << what;
        } else if (const bool* b = std::get_if<bool>(&c.expect)) {
            EXPECT_EQ(param_bool(s, params, c.id), *b) << what;
        } else {
            EXPECT_EQ(param_select(s, params, c.id), std::get<std::string>(c.expect)) << what;
        }
    }
}

// A map that is not a JSON object (null, an array, a number) must yield each default.
TEST(ParamReaders, NonObjectMapsGiveDefaults) {
    const FilterSchema& s = reader_schema();
    for (const json& params : {json(nullptr), json::array({1, 2}), json(5)}) {
        EXPECT_EQ(param_number(s, params, "amount"), 12.0);
        EXPECT_EQ(param_bool(s, params, "on"), true);
        EXPECT_EQ(param_select(s, params, "mode"), "hard");
    }
}

TEST(ParamReaders, SelectResultOutlivesTheMap) {
    const FilterSchema& s = reader_schema();
    std::string_view v;
    {
        json params = {{"mode", "soft"}};
        v = param_select(s, params, "mode");
    }
    EXPECT_EQ(v, "soft");
    EXPECT_EQ(v.data(), s.find("mode")->select()->options[0].id.data());
}

TEST(ParamSchemaBuilders, SpellOutKeysAndFlags) {
    // The names derive from the key prefix "prb" passed to filter(): the name key is "prbName" and
    // the hint key is "prbHint".
    const FilterSchema& s = reader_schema();
    EXPECT_EQ(s.name, "prbName");
    EXPECT_EQ(s.hint, "prbHint");
    // With two parameters named "amount", find returns the first one, whose label is "prbAmount".
    const ParamSchema* amount = s.find("amount");
    ASSERT_NE(amount, nullptr);
    EXPECT_EQ(amount->label, "prbAmount");  // the first of the two
    // Signed maps to signed = true and wrap = false; Wrap maps to the reverse.
    EXPECT_EQ(*amount->slider(), (SliderKind{-100, 100, 1, 12, SliderUnit::Percent, true, false}));
    EXPECT_EQ(*s.find("angle")->slider(), (SliderKind{0, 360, 1, 90, SliderUnit::Degrees, false, true}));
    // with_hint derives the hint key by appending "Hint" to the label key; shown_if stores the
    // controlling id and the value it must equal.
    const ParamSchema p = schema::slider("x", "prbX", 0, 1, 0.1, 0).with_hint().shown_if("mode", "soft");
    EXPECT_EQ(p.hint, std::optional<std::string>("prbXHint"));
    EXPECT_EQ(p.visible_if, (std::optional<VisibleIf>(VisibleIf{"mode", "soft"})));
}

TEST(PresetHelpers, SortByIdAndKeepTheLastValue) {
    // preset sorts its values by id, and for a repeated id the later value wins (amount 20, not
    // 10).
    const Preset p = schema::preset("p", "prbP", {{"wr", 21}, {"wg", 72}, {"amount", 10.0}, {"wb", 7}, {"amount", 20.0}});
    const std::vector<std::pair<std::string, json>> want = {
        {"amount", json(20.0)}, {"wb", json(7)}, {"wg", json(72)}, {"wr", json(21)}};
    EXPECT_EQ(p.values, want);
    // Integer inputs stay JSON integers; they are not turned into floats.
    EXPECT_TRUE(p.values[1].second.is_number_integer());

    // preset_numbers_to_json writes finite doubles as JSON floats and turns NaN and infinities
    // into null.
    const auto nums = preset_numbers_to_json({{"a", 1.0}, {"b", kNaN}, {"c", -kInf}});
    ASSERT_EQ(nums.size(), 3u);
    EXPECT_TRUE(nums[0].second.is_number_float());
    EXPECT_TRUE(nums[1].second.is_null());
    EXPECT_TRUE(nums[2].second.is_null());
}

// Each id appears once. For the duplicated "amount" the first parameter's default of 12 is kept,
// and the slider's 0.5 is dropped.
TEST(DefaultParams, SpellOutEveryDefaultOnce) {
    const json d = default_params(reader_schema());
    const json want = {{"hue", 45.0}, {"amount", 12.0}, {"angle", 90.0}, {"half", 0.0}, {"on", true}, {"mode", "hard"}};
    EXPECT_EQ(d, want);
}

TEST(Schemas, AreBuiltOnceAndShared) {
    for (const FilterFactory* f : FilterRegistry::all()) {
        // Asks for each factory's schema from 64 parallel tasks; every call must return the same
        // address, so the schema is built only once.
        const auto addrs = par::map(64, [f](std::size_t) { return &f->schema(); });
        EXPECT_EQ(std::set<const FilterSchema*>(addrs.begin(), addrs.end()).size(), 1u) << f->id();
    }
}

}  // namespace
}  // namespace params_test
