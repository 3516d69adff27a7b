// Locks the bytes every filter produces: a fixed set of settings per filter
// (defaults, every parameter moved off its default, each option of each
// select, each preset, the costliest settings, and a zoomed region) is
// rendered from a fixed photo-like image, at one worker and at all of them,
// and the FNV-1a hash of each output is compared with the recorded one.
//
// Speed work on a filter must leave every hash as it is. A deliberate change
// of a filter's output re-records that filter's hashes:
//
//   KARVELO_RECORD_OUTPUT_LOCK=/tmp/lock.inc build/.../core_tests --gtest_filter='OutputLock*'
//
// writes the whole table (every filter, in registry order) to that file; copy
// the changed lines into output_lock_hashes.inc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/filter.h"
#include "core/image.h"
#include "core/parallel.h"
#include "core/params.h"
#include "core/registry.h"
#include "image_hash.h"

namespace karvelo {
namespace output_lock_test {
namespace {

struct LockEntry {
    const char* name;
    uint64_t hash;
};

const LockEntry kRecorded[] = {
#include "output_lock_hashes.inc"
};


uint32_t mix32(uint32_t n) {
    n ^= n >> 16;
    n *= 0x7feb352du;
    n ^= n >> 15;
    n *= 0x846ca68bu;
    n ^= n >> 16;
    return n;
}

uint8_t clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// A photo-like frame in integer arithmetic: a sky gradient over textured
// ground, saturated patches (red, green, blue, skin), a dark corner, grain,
// and lights of several sizes (clipped white discs, a warm highlight and
// single bright points) for the highlight-driven filters.
RgbImage lock_image(uint32_t w, uint32_t h) {
    RgbImage img = RgbImage::create(w, h).value();
    const uint32_t horizon = h * 2 / 5;
    struct Disc {
        uint32_t cx, cy, r;
        Rgb c;
    };
    const Disc discs[] = {
        {w / 5, h / 6, std::max(2u, w / 40), {255, 255, 255}},
        {w * 3 / 4, h / 4, std::max(3u, w / 24), {255, 255, 255}},
        {w / 2, h * 3 / 5, std::max(2u, w / 60), {255, 240, 200}},
        {w * 9 / 10, h * 4 / 5, std::max(1u, w / 90), {255, 255, 250}},
    };
    for (uint32_t y = 0; y < h; ++y) {
        auto row = img.row_mut(y);
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t n = mix32(x * 0x9e3779b1u ^ (y * 0x85ebca77u));
            const int grain = int(n & 15u) - 8;
            int r, g, b;
            if (y < horizon) {
                const int t = int(y * 255 / std::max(1u, horizon));
                r = 70 + t / 2 + grain / 2;
                g = 120 + t / 3 + grain / 2;
                b = 220 - t / 6 + grain / 2;
            } else {
                const int t = int((y - horizon) * 255 / std::max(1u, h - horizon));
                const int tex = int((x / 3 + y / 2) % 23) * 3;
                r = 90 + tex - t / 3 + grain;
                g = 110 + tex / 2 - t / 4 + grain;
                b = 60 + tex / 3 - t / 5 + grain;
                const uint32_t px = x * 8 / w, py = (y - horizon) * 4 / std::max(1u, h - horizon);
                switch ((px + py * 3) % 7) {
                    case 1: r = 210 + grain, g = 30 + grain, b = 40 + grain; break;
                    case 3: r = 40 + grain, g = 180 + grain, b = 60 + grain; break;
                    case 5: r = 30 + grain, g = 60 + grain, b = 200 + grain; break;
                    case 6: r = 225 + grain, g = 180 + grain, b = 150 + grain; break;
                    default: break;
                }
            }
            if (x < w / 6 && y > h * 5 / 6) r = g = b = int(n & 3u);
            if ((n >> 20) == 0) r = g = b = 255;
            for (const Disc& d : discs) {
                const int64_t dx = int64_t(x) - d.cx, dy = int64_t(y) - d.cy;
                if (dx * dx + dy * dy <= int64_t(d.r) * d.r) r = d.c.r, g = d.c.g, b = d.c.b;
            }
            row[x] = Rgb{clamp8(r), clamp8(g), clamp8(b)};
        }
    }
    return img;
}

// A value `frac` of the way through the slider's range, on its step grid.
double slider_at(const SliderKind& s, double frac) {
    const double steps = std::floor((s.max - s.min) * frac / s.step + 0.5);
    return std::clamp(s.min + steps * s.step, s.min, s.max);
}

// Every parameter away from its default. The first set: sliders at 70 % of
// their range (30 % when that is the default), hues at 200 degrees,
// checkboxes flipped, selects at their last option. The second: sliders at
// 35 % (65 %), hues at 100 degrees, checkboxes flipped, selects at their
// first option other than the default.
ParamMap varied_params(const FilterSchema& schema, bool second = false) {
    const double at = second ? 0.35 : 0.7, alt = second ? 0.65 : 0.3, hue = second ? 100.0 : 200.0;
    ParamMap m = ParamMap::object();
    for (const ParamGroup& g : schema.groups)
        for (const ParamSchema& p : g.params) {
            if (const SliderKind* s = p.slider()) {
                double v = slider_at(*s, at);
                if (v == s->def) v = slider_at(*s, alt);
                m[p.id] = v;
            } else if (const CheckboxKind* c = p.checkbox()) {
                m[p.id] = !c->def;
            } else if (const SelectKind* k = p.select()) {
                const auto other = std::find_if(k->options.begin(), k->options.end(),
                                                [&](const SelectOption& o) { return o.id != k->def; });
                m[p.id] = second && other != k->options.end() ? other->id : k->options.back().id;
            } else if (const HueKind* hk = p.hue()) {
                m[p.id] = hk->def == hue ? 40.0 : hue;
            }
        }
    return m;
}

// The costliest settings of the filters whose cost grows with a parameter; a
// name ending in "@frame" renders the larger frame instead of the small one.
std::vector<std::pair<std::string, ParamMap>> costly_cases(std::string_view id) {
    using P = std::vector<std::pair<std::string, ParamMap>>;
    if (id == "local_contrast") return P{{"smallest_radius", {{"amount", 40.0}, {"radius", 0.5}}}};
    if (id == "anamorphic")
        return P{{"long", {{"length", 100.0}, {"thickness", 1.0}, {"glow", 50.0}, {"strength", 80.0}}}};
    if (id == "diffraction") return P{{"8_long", {{"count", "8"}, {"length", 50.0}, {"strength", 80.0}}}};
    if (id == "lens_flare") return P{{"5_ring", {{"lights", 5.0}, {"ring", 60.0}, {"ghost_size", 300.0}}}};
    if (id == "halation_film") return P{{"wide", {{"radius", 2.0}, {"tail", 100.0}}}};
    if (id == "pro_mist") return P{{"wide", {{"radius", 6.0}, {"density", 100.0}}}};
    if (id == "orton") return P{{"wide", {{"radius", 5.0}}}};
    if (id == "star_reduction") return P{{"large", {{"size", 0.5}, {"amount", 80.0}}}};
    if (id == "jpeg_dehancer")
        return P{{"1000", {{"quality", 5.0}, {"generations", 1000.0}}},
                 {"100_shift", {{"quality", 5.0}, {"generations", 100.0}, {"shift", true}}}};
    // The tube's scan lines fade out below a pitch of 2 px, so it needs the
    // taller frame to show them.
    if (id == "vhs")
        return P{{"tape_worn", {{"wear", 100.0}, {"bleed", 100.0}, {"tracking", 100.0}}},
                 {"tube@frame", {{"mode", "crt"}, {"lines", 120.0}}}};
    if (id == "film_burn") return P{{"ragged", {{"width", 100.0}, {"ragged", 100.0}, {"hue", 300.0}}}};
    if (id == "dust")
        return P{{"all", {{"dust", 100.0}, {"scratches", 100.0}, {"hairs", 100.0}, {"size", 300.0}}}};
    if (id == "chromatic") return P{{"full", {{"amount", 100.0}}}};
    if (id == "tilt_shift") return P{{"widest", {{"blur", 3.0}, {"band", 0.0}, {"transition", 1.0}}}};
    if (id == "motion_blur")
        return P{{"zoom_full@frame", {{"amount", 100.0}}},
                 {"spin_full@frame", {{"amount", 100.0}, {"kind", "spin"}}},
                 {"linear_full@frame", {{"amount", 100.0}, {"mode", "linear"}, {"angle", 30.0}}}};
    if (id == "light_leak") return P{{"both", {{"side", "both"}, {"depth", 60.0}, {"strength", 100.0}}}};
    if (id == "halftone")
        return P{{"cmyk", {{"screen", 3.0}, {"misregister", 100.0}}}, {"black", {{"inks", "black"}, {"screen", 3.0}}}};
    if (id == "risograph")
        return P{{"three_inks", {{"palette", "yellow_pink_blue"}, {"grain", 100.0}, {"misreg", 100.0}}}};
    if (id == "color_reduction")
        return P{{"adaptive_256", {{"colors", 256.0}, {"dither", 100.0}, {"dot", 0.02}}},
                 {"pico8", {{"palette", "pico8"}, {"dither", 100.0}, {"dot", 0.5}}}};
    if (id == "mosaic")
        return P{{"square_small", {{"size", 0.3}}},
                 {"hex_small", {{"shape", "hex"}, {"size", 0.3}}},
                 {"glass_small", {{"shape", "glass"}, {"size", 0.3}}}};
    if (id == "oil_paint") return P{{"widest", {{"radius", 1.5}, {"sharpness", 16.0}}}};
    if (id == "engraving")
        return P{{"pitch2", {{"pitch", 2.0}}}, {"crosshatch", {{"style", "crosshatch"}, {"pitch", 2.0}}}};
    if (id == "pixel_sort")
        return P{{"full_rows", {{"low", 0.0}, {"high", 100.0}, {"length", 100.0}, {"key", "hue"}}}};
    if (id == "distortion") return P{{"circle", {{"amount", 100.0}, {"circle", true}}}};
    if (id == "kaleidoscope") return P{{"16", {{"segments", 16.0}, {"zoom", 25.0}}}};
    if (id == "anaglyph") return P{{"dubois", {{"separation", 3.0}, {"colors", "dubois"}}}};
    return {};
}

// The whole frame of the whole-image cases, and the larger frame and the area
// of the region cases (a zoomed 1:1 view: the area grown by what the filter
// reads, clipped to the frame, rendered with its own origin).
constexpr uint32_t kWholeW = 300, kWholeH = 200;
constexpr uint32_t kFrameW = 720, kFrameH = 480;
constexpr Rect kRegion{233, 141, 190, 120};

const RgbImage& whole_image() {
    static const RgbImage img = lock_image(kWholeW, kWholeH);
    return img;
}
const RgbImage& frame_image() {
    static const RgbImage img = lock_image(kFrameW, kFrameH);
    return img;
}

FilterBox build(const FilterFactory& factory, const ParamMap& params, const RgbImage& analysed_on) {
    FilterBox f = factory.create(params).value();
    if (f->needs_analysis()) {
        EXPECT_TRUE(f->analyze(analysed_on).ok());
    }
    return f;
}

RgbImage render_region(const Filter& f, const RgbImage& src, Rect want) {
    const RenderView whole = RenderView::whole(src);
    const Bounds need = f.source_rect(
        Bounds{double(want.x), double(want.y), double(want.x + want.w), double(want.y + want.h)}, whole.long_edge,
        whole.full_width, whole.full_height);
    const double x0 = std::clamp(std::floor(std::min(need.x0, double(want.x))), 0.0, double(src.width()));
    const double y0 = std::clamp(std::floor(std::min(need.y0, double(want.y))), 0.0, double(src.height()));
    const double x1 = std::clamp(std::ceil(std::max(need.x1, double(want.x + want.w))), 0.0, double(src.width()));
    const double y1 = std::clamp(std::ceil(std::max(need.y1, double(want.y + want.h))), 0.0, double(src.height()));
    const Rect grown{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
    RenderView view = whole;
    view.origin_x = float(grown.x);
    view.origin_y = float(grown.y);
    const RgbImage part = apply_filter(f, src.crop(grown).value(), view).value();
    return part.crop(Rect{want.x - grown.x, want.y - grown.y, want.w, want.h}).value();
}

struct LockCase {
    std::string name;  // "<filter>/<setting>"
    ParamMap params;
    bool region = false;
    bool frame = false;  // the whole larger frame
};

std::vector<LockCase> cases_for(const FilterFactory& factory) {
    const FilterSchema& schema = factory.schema();
    const std::string id(factory.id());
    std::vector<LockCase> v;
    v.push_back({id + "/defaults", ParamMap::object()});
    v.push_back({id + "/varied", varied_params(schema)});
    v.push_back({id + "/varied2", varied_params(schema, true)});
    for (const ParamGroup& g : schema.groups)
        for (const ParamSchema& p : g.params)
            if (const SelectKind* k = p.select())
                for (const SelectOption& o : k->options)
                    if (o.id != k->def) v.push_back({id + "/" + p.id + "=" + o.id, ParamMap{{p.id, o.id}}});
    for (const Preset& pr : schema.presets) {
        ParamMap m = ParamMap::object();
        for (const auto& [k, val] : pr.values) m[k] = val;
        v.push_back({id + "/preset:" + pr.id, std::move(m)});
    }
    for (auto& [name, params] : costly_cases(id)) {
        const bool frame = name.ends_with("@frame");
        v.push_back({id + "/costly:" + name, std::move(params), false, frame});
    }
    v.push_back({id + "/region:defaults", ParamMap::object(), true});
    v.push_back({id + "/region:varied", varied_params(schema), true});
    return v;
}

uint64_t render_hash(const FilterFactory& factory, const LockCase& c) {
    if (c.region) {
        const FilterBox f = build(factory, c.params, frame_image());
        return test::image_fnv1a(render_region(*f, frame_image(), kRegion));
    }
    const RgbImage& src = c.frame ? frame_image() : whole_image();
    const FilterBox f = build(factory, c.params, src);
    return test::image_fnv1a(apply_filter(*f, src, RenderView::whole(src)).value());
}

std::string hex(uint64_t h) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016llxull", static_cast<unsigned long long>(h));
    return buf;
}

class OutputLock : public ::testing::TestWithParam<std::string> {};

TEST_P(OutputLock, HashesMatchTheRecordedOnes) {
    const FilterFactory* factory = FilterRegistry::find(GetParam());
    ASSERT_NE(factory, nullptr);
    std::map<std::string, uint64_t> recorded;
    for (const LockEntry& e : kRecorded) recorded.emplace(e.name, e.hash);

    const std::vector<LockCase> cases = cases_for(*factory);
    std::vector<uint64_t> got;
    for (const LockCase& c : cases) {
        const uint64_t all = render_hash(*factory, c);
        const uint64_t one = [&] {
            par::ScopedWorkerLimit limit(1);
            return render_hash(*factory, c);
        }();
        EXPECT_EQ(hex(one), hex(all)) << c.name << ": the output depends on the worker count";
        got.push_back(all);
        const auto it = recorded.find(c.name);
        if (it == recorded.end()) {
            ADD_FAILURE() << c.name << ": no recorded hash";
            continue;
        }
        EXPECT_EQ(hex(all), hex(it->second)) << c.name << ": the output changed";
        recorded.erase(it);
    }
    // A recorded case of this filter that no longer runs is a lost check.
    const std::string prefix = GetParam() + "/";
    for (const auto& [name, hash] : recorded)
        if (name.rfind(prefix, 0) == 0) ADD_FAILURE() << name << ": recorded but not run";

    if (const char* path = std::getenv("KARVELO_RECORD_OUTPUT_LOCK")) {
        // Each filter appends its lines; the file is rewritten in registry
        // order once every filter of the run has reported.
        static std::mutex mu;
        static std::map<std::string, std::vector<std::string>> lines;
        std::lock_guard<std::mutex> lock(mu);
        auto& mine = lines[GetParam()];
        mine.clear();
        for (std::size_t i = 0; i < cases.size(); ++i) mine.push_back("{\"" + cases[i].name + "\", " + hex(got[i]) + "},");
        std::ofstream out(path);
        for (const FilterFactory* f : FilterRegistry::all()) {
            const auto it = lines.find(std::string(f->id()));
            if (it == lines.end()) continue;
            for (const std::string& l : it->second) out << l << "\n";
        }
    }
}

std::vector<std::string> all_ids() {
    std::vector<std::string> ids;
    for (const FilterFactory* f : FilterRegistry::all()) ids.emplace_back(f->id());
    return ids;
}

INSTANTIATE_TEST_SUITE_P(AllFilters, OutputLock, ::testing::ValuesIn(all_ids()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace output_lock_test
}  // namespace karvelo
