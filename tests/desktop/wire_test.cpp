/*
 * Checks the command wire format. parse_message splits a JSON message into a command name and its
 * arguments and records repeated object keys by their path below the arguments. ArgReader then
 * reads typed arguments, and its errors name the command and the argument. The readers cover
 * unsigned widths, floats, strings, booleans, absolute paths, string variants, filter steps and
 * rectangles, and Reply renders results as compact JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop/wire.h"

namespace karvelo::desktop {
namespace wire_test {
namespace {

// A failed parse is recorded as a test failure, and an empty WireArgs is returned so the case
// still runs and fails its own reader checks.
WireArgs args_of(const std::string& text) {
    auto a = parse_args(text);
    EXPECT_TRUE(a.ok()) << text;
    return a.ok() ? a.value() : WireArgs{};
}

// Unsigned readers accept an integer, or a float with no fractional part, inside the width's
// range. Negatives, fractions, strings, booleans, null and absent keys fail. So 7.0 reads as 7,
// while 256 overflows u8 and 1e300 overflows u64.
TEST(WireReaders, UnsignedRangesAndForms) {
    struct Case {
        const char* json;
        int bits;
        bool ok;
        uint64_t want;
    };
    const Case cases[] = {
        {R"({"v": 0})", 8, true, 0},
        {R"({"v": 255})", 8, true, 255},
        {R"({"v": 256})", 8, false, 0},
        {R"({"v": -1})", 8, false, 0},
        {R"({"v": 1.5})", 8, false, 0},
        {R"({"v": 7.0})", 8, true, 7},
        {R"({"v": "7"})", 8, false, 0},
        {R"({"v": null})", 8, false, 0},
        {R"({})", 8, false, 0},
        {R"({"v": 4294967295})", 32, true, 4294967295u},
        {R"({"v": 4294967296})", 32, false, 0},
        {R"({"v": 18446744073709551615})", 64, true, 18446744073709551615ull},
        {R"({"v": 1e300})", 64, false, 0},
        {R"({"v": true})", 32, false, 0},
    };
    for (const Case& c : cases) {
        WireArgs a = args_of(c.json);
        ArgReader r("cmd", a);
        bool ok = false;
        uint64_t got = 0;
        // One case table serves three widths: bits picks the reader, and the value is widened to
        // uint64_t for the comparison.
        if (c.bits == 8) {
            auto v = r.u8("v");
            ok = v.ok();
            if (ok) got = v.value();
        } else if (c.bits == 32) {
            auto v = r.u32("v");
            ok = v.ok();
            if (ok) got = v.value();
        } else {
            auto v = r.u64("v");
            ok = v.ok();
            if (ok) got = v.value();
        }
        EXPECT_EQ(ok, c.ok) << c.json << " as u" << c.bits;
        if (ok && c.ok) {
            EXPECT_EQ(got, c.want) << c.json;
        }
    }
}

// A wrong type and a missing key both fail with text naming the argument, and the wrong-type error
// also names the command.
TEST(WireReaders, ErrorsNameTheCommandAndArgument) {
    WireArgs a = args_of(R"({"edge": "big"})");
    ArgReader r("set_preview_size", a);
    auto v = r.u32("edge");
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().find("set_preview_size"), std::string::npos);
    EXPECT_NE(v.error().find("edge"), std::string::npos);
    auto missing = r.string("path");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("path"), std::string::npos);
}

// f32 accepts an integer as well as a float. An explicit null fails string but counts as absent
// for optional_string, which still rejects a number. boolean rejects 1.
TEST(WireReaders, FloatStringBoolAndOptional) {
    WireArgs a = args_of(R"({"at": 2, "f": 0.25, "s": "x", "n": null, "b": false, "bad": 1})");
    ArgReader r("c", a);
    EXPECT_EQ(r.f32("at").value(), 2.0f);
    EXPECT_EQ(r.f32("f").value(), 0.25f);
    EXPECT_FALSE(r.f32("s").ok());
    EXPECT_EQ(r.string("s").value(), "x");
    EXPECT_FALSE(r.string("n").ok());
    EXPECT_FALSE(r.optional_string("n").value().has_value());
    EXPECT_FALSE(r.optional_string("absent").value().has_value());
    EXPECT_FALSE(r.optional_string("bad").ok());
    EXPECT_FALSE(r.boolean("b").value());
    EXPECT_FALSE(r.boolean("bad").ok());
}

// absolute_path wants a non-empty string starting with "/". A drive letter or "~" counts as
// relative, and an embedded NUL is refused. Each failure reads "invalid argument `<name>` of
// command `<cmd>`: " followed by the detail.
TEST(WireReaders, AbsolutePaths) {
    struct Case {
        std::string json;
        const char* error;  // the reader's detail, or null when the path is taken
    };
    const Case cases[] = {
        {R"({"path": "/home/u/a.jpg"})", nullptr},
        {R"({"path": "/"})", nullptr},
        {R"({"path": ""})", "expected an absolute path, got an empty one"},
        {R"({"path": "a.jpg"})", "expected an absolute path, got a relative one"},
        {R"({"path": "./a.jpg"})", "expected an absolute path, got a relative one"},
        {R"({"path": "~/a.jpg"})", "expected an absolute path, got a relative one"},
        {R"({"path": "C:\\a.jpg"})", "expected an absolute path, got a relative one"},
        {R"({"path": "/home/a\u0000.jpg"})", "the path contains a NUL byte"},
        {R"({"path": 5})", "expected a string, got an integer"},
    };
    for (const Case& c : cases) {
        WireArgs a = args_of(c.json);
        auto p = ArgReader("export_jpeg", a).absolute_path("path");
        if (c.error == nullptr) {
            EXPECT_TRUE(p.ok()) << c.json;
        } else {
            ASSERT_FALSE(p.ok()) << c.json;
            EXPECT_EQ(p.error(), std::string("invalid argument `path` of command `export_jpeg`: ") + c.error);
        }
    }
}

// variant returns the index of the exact match in the given list, so "fit" gives 1. A change of
// case, an empty string or a non-string fails.
TEST(WireReaders, VariantsAreCaseSensitive) {
    struct Case {
        const char* json;
        bool ok;
        std::size_t index;
    };
    const Case cases[] = {
        {R"({"tier": "draft"})", true, 0}, {R"({"tier": "fit"})", true, 1}, {R"({"tier": "Fit"})", false, 0},
        {R"({"tier": ""})", false, 0},     {R"({"tier": 1})", false, 0},
    };
    for (const Case& c : cases) {
        WireArgs a = args_of(c.json);
        auto v = ArgReader("render_base", a).variant("tier", {"draft", "fit"});
        EXPECT_EQ(v.ok(), c.ok) << c.json;
        if (v.ok()) {
            EXPECT_EQ(v.value(), c.index);
        }
    }
}

// A step is either an object with a string filter and an object params, where extra keys are
// ignored, or a two-element array of a name and its params. These all fail: a null or missing
// params, a missing or non-string filter, a repeated filter or params key, an array of another
// length, a bare string, and steps that are not an array.
TEST(WireReaders, Steps) {
    struct Case {
        const char* json;
        bool ok;
    };
    const Case cases[] = {
        {R"({"steps": []})", true},
        {R"({"steps": [{"filter": "vignette", "params": {"amount": 1}}]})", true},
        {R"({"steps": [{"filter": "vignette", "params": {}, "extra": 3}]})", true},
        {R"({"steps": [["vignette", {"amount": 1}]]})", true},
        {R"({"steps": [{"filter": "vignette", "params": null}]})", false},
        {R"({"steps": [{"filter": "vignette"}]})", false},
        {R"({"steps": [{"params": {}}]})", false},
        {R"({"steps": [{"filter": 3, "params": {}}]})", false},
        {R"({"steps": [{"filter": "a", "params": {}, "filter": "b"}]})", false},
        {R"({"steps": [{"filter": "a", "params": {}}, {"filter": "b", "params": {}, "params": {}}]})", false},
        {R"({"steps": [["vignette"]]})", false},
        {R"({"steps": [["vignette", {}, 1]]})", false},
        {R"({"steps": ["vignette"]})", false},
        {R"({"steps": {}})", false},
    };
    for (const Case& c : cases) {
        WireArgs a = args_of(c.json);
        EXPECT_EQ(ArgReader("render_base", a).steps("steps").ok(), c.ok) << c.json;
    }
    // A repeated key inside the parameters is not a repeated step key.
    WireArgs a = args_of(R"({"steps": [{"filter": "a", "params": {"x": 1, "x": 2}}, ["b", {"y": 0.5}]]})");
    auto steps = ArgReader("render_base", a).steps("steps");
    ASSERT_TRUE(steps.ok());
    ASSERT_EQ(steps.value().size(), 2u);
    EXPECT_EQ(steps.value()[0].filter, "a");
    EXPECT_EQ(steps.value()[1].filter, "b");
    // Parameters pass through as JSON, so 0.5 keeps its float type.
    EXPECT_TRUE(steps.value()[1].params["y"].is_number_float());
}

// A rect is either an object with x, y, w and h in any order, with extra keys ignored, or a
// four-element array. Each value must fit u32, so -1 and 2^32 fail, and a repeated coordinate key
// fails too.
TEST(WireReaders, Rect) {
    struct Case {
        const char* json;
        bool ok;
        Rect want;
    };
    const Case cases[] = {
        {R"({"rect": {"x": 1, "y": 2, "w": 3, "h": 4}})", true, {1, 2, 3, 4}},
        {R"({"rect": {"h": 4, "w": 3, "y": 2, "x": 1, "z": 9}})", true, {1, 2, 3, 4}},
        {R"({"rect": [1, 2, 3, 4]})", true, {1, 2, 3, 4}},
        {R"({"rect": [1, 2, 3]})", false, {}},
        {R"({"rect": {"x": 1, "y": 2, "w": 3}})", false, {}},
        {R"({"rect": {"x": -1, "y": 2, "w": 3, "h": 4}})", false, {}},
        {R"({"rect": {"x": 1, "y": 2, "w": 3, "h": 4294967296}})", false, {}},
        {R"({"rect": {"x": 1, "x": 1, "y": 2, "w": 3, "h": 4}})", false, {}},
        {R"({"rect": null})", false, {}},
    };
    for (const Case& c : cases) {
        WireArgs a = args_of(c.json);
        auto r = ArgReader("render_region", a).rect("rect");
        EXPECT_EQ(r.ok(), c.ok) << c.json;
        if (r.ok() && c.ok) {
            EXPECT_EQ(r.value(), c.want) << c.json;
        }
    }
}

TEST(WireMessages, ParseAndReplyForms) {
    // The repeated filter key is recorded under the path steps, "0", with the array index given as
    // a string. parse_message still succeeds, and only the step reader refuses the message later.
    auto m = parse_message(R"({"cmd": "render_base", "args": {"steps": [{"filter": "a", "params": {}, "filter": "b"}]}})");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().cmd, "render_base");
    EXPECT_TRUE(m.value().args.repeated.contains({"steps", "0"}, "filter"));
    EXPECT_FALSE(m.value().args.repeated.contains({"steps", "0"}, "params"));

    // Repeated keys are told apart by where they are: each step, each object.
    auto many = parse_message(R"({"cmd": "c", "args": {"steps": [{"filter": "a", "params": {}}, )"
                              R"({"filter": "a", "params": {"filter": 1, "filter": 2}}, )"
                              R"({"params": {}, "params": {}, "filter": "b"}], "rect": {"x": 1, "x": 2}}})");
    ASSERT_TRUE(many.ok());
    const RepeatedKeys& r = many.value().args.repeated;
    // A key counts as repeated only within one object: in step 1, filter appears once in the step
    // itself but twice in its params.
    EXPECT_FALSE(r.contains({"steps", "0"}, "filter"));
    EXPECT_FALSE(r.contains({"steps", "1"}, "filter"));
    EXPECT_TRUE(r.contains({"steps", "1", "params"}, "filter"));
    EXPECT_TRUE(r.contains({"steps", "2"}, "params"));
    EXPECT_TRUE(r.contains({"rect"}, "x"));
    EXPECT_FALSE(r.contains({}, "steps"));
    EXPECT_FALSE(r.contains({"args"}, "rect"));  // relative to the arguments

    // args may be left out, but when present it must be an object, and cmd must be a string.
    EXPECT_TRUE(parse_message(R"({"cmd": "engine_version"})").ok());
    EXPECT_FALSE(parse_message(R"({"cmd": 3})").ok());
    EXPECT_FALSE(parse_message(R"({"cmd": "x", "args": []})").ok());
    EXPECT_FALSE(parse_message("not json").ok());

    // Integers stay integers, floats keep a fractional part, non-finite is null.
    OrderedJson v = OrderedJson::object();
    v["u"] = uint64_t{18446744073709551615ull};
    v["f"] = 1.0;
    v["nan"] = std::nan("");
    // Output has no spaces and keeps keys in insertion order; the uint64_t maximum is written
    // exactly, 1.0 keeps its ".0", and NaN becomes null.
    EXPECT_EQ(Reply::success(v).to_text(), R"({"ok":{"u":18446744073709551615,"f":1.0,"nan":null}})");
    // A failure puts the message under err in place of ok.
    EXPECT_EQ(Reply::failure("no image is open").to_text(), R"({"err":"no image is open"})");
    EXPECT_EQ(Reply::success(nullptr).to_text(), R"({"ok":null})");
}

}  // namespace
}  // namespace wire_test
}  // namespace karvelo::desktop
