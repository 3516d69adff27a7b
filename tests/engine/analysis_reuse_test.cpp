// A chain entry rebuilt with new parameters takes over the analysis of the
// entry it replaces when nothing the analysis reads has changed, and renders
// exactly what a freshly analysed entry renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/registry.h"
#include "fixture.h"
#include "reference.h"

namespace karvelo::test {
namespace analysis_reuse_test {
namespace {

json analysed_step(const char* tag) { return json{{"tag", tag}, {"analyze", true}}; }
json adopting(const char* tag, int v) { return json{{"tag", tag}, {"analyze", true}, {"adopt", true}, {"v", v}}; }

TEST(AnalysisReuse, TakenOverOnlyWhenInputAndAnalysisParamsAreUnchanged) {
    Fixture f(64, 48);
    ASSERT_TRUE(f.session.set_chain({step("add", adopting("a", 1)), step("add", adopting("b", 2)),
                                     step("add", analysed_step("c"))})
                    .ok());
    ASSERT_EQ(probe.analyses.size(), 3u);
    struct Case {
        const char* what;
        std::vector<ChainStep> chain;
        int adoptions;
        std::vector<std::string> analysed;
    };
    const std::vector<Case> cases = {
        // Only the stage parameter of the second entry moves: it keeps its
        // analysis; the third entry reads changed input.
        {"stage parameter", {step("add", adopting("a", 1)), step("add", adopting("b", 7)),
                             step("add", analysed_step("c"))}, 1, {"c"}},
        {"first entry, stage parameter", {step("add", adopting("a", 3)), step("add", adopting("b", 7)),
                                          step("add", analysed_step("c"))}, 1, {"b", "c"}},
        {"analysis parameter", {step("add", adopting("a2", 3)), step("add", adopting("b", 7)),
                                step("add", analysed_step("c"))}, 0, {"a2", "b", "c"}},
        {"earlier entry changed too", {step("add", adopting("a2", 4)), step("add", adopting("b", 8)),
                                       step("add", analysed_step("c"))}, 1, {"b", "c"}},
        {"other filter at the position", {step("halo"), step("add", adopting("b", 8)),
                                          step("add", analysed_step("c"))}, 0, {"b", "c"}},
    };
    for (const Case& c : cases) {
        probe.reset();
        ASSERT_TRUE(f.session.set_chain(c.chain).ok()) << c.what;
        EXPECT_EQ(probe.adoptions, c.adoptions) << c.what;
        std::vector<std::string> tags;
        for (const AnalyzeEvent& e : probe.analyses) tags.push_back(e.tag);
        EXPECT_EQ(tags, c.analysed) << c.what;
    }

    // A new photo analyses every entry again.
    probe.reset();
    ASSERT_TRUE(f.session.open(jpeg_of(pattern(40, 30)), "other.jpg").ok());
    EXPECT_EQ(probe.analyses.size(), 2u);
    EXPECT_EQ(probe.adoptions, 0);
}

TEST(AnalysisReuse, NothingToTakeOverBeforeAnyAnalysis) {
    Fixture f;  // no photo: nothing is analysed yet
    ASSERT_TRUE(f.session.set_chain({step("add", adopting("a", 1))}).ok());
    ASSERT_TRUE(f.session.set_chain({step("add", adopting("a", 2))}).ok());
    EXPECT_EQ(probe.adoptions, 0);
    ASSERT_TRUE(f.session.open(jpeg_of(pattern(40, 30)), "p.jpg").ok());
    EXPECT_EQ(probe.analyses.size(), 1u);
}

// ---- the application's filters ---------------------------------------------

// A night scene: a smooth sky glow over darker ground, coloured patches, and
// small lights of a few pixels, some clipped, so every analysis has something
// to measure.
RgbImage night_scene(uint32_t w, uint32_t h) {
    RgbImage img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y) {
        PixelSliceMut row = img.row_mut(y);
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t n = (x * 2654435761u) ^ (y * 2246822519u);
            const bool ground = y > h * 2 / 3;
            const uint8_t glow = uint8_t(20 + 60 * x / w + 30 * (h - y) / h);
            Rgb p = ground ? Rgb{uint8_t(15 + (n >> 28)), uint8_t(20 + (n >> 29)), uint8_t(10 + (n >> 29))}
                           : Rgb{uint8_t(glow / 2 + (n >> 29)), uint8_t(glow * 2 / 3), glow};
            if (((x / 37) + (y / 29)) % 5 == 0) p = Rgb{uint8_t(180 + (n >> 27)), uint8_t(60 + x % 90), 40};
            row[x] = p;
        }
    }
    const uint32_t lights[][3] = {{60, 40, 2}, {200, 70, 3}, {350, 30, 1}, {120, 150, 4}, {400, 200, 2},
                                  {280, 120, 1}, {30, 250, 3}, {440, 90, 2}};
    for (const auto& l : lights)
        for (uint32_t y = l[1] - l[2]; y <= l[1] + l[2]; ++y)
            for (uint32_t x = l[0] - l[2]; x <= l[0] + l[2]; ++x)
                img.row_mut(y)[x] = l[2] > 1 ? Rgb{255, 255, 255} : Rgb{250, 240, 200};
    // Dimmer lights that count only below the default threshold.
    for (uint32_t k = 0; k < 6; ++k)
        for (uint32_t y = 100 + 20 * k; y < 103 + 20 * k; ++y)
            for (uint32_t x = 80 + 55 * k; x < 83 + 55 * k; ++x) img.row_mut(y)[x] = Rgb{205, 200, 195};
    return img;
}

// One value other than the default per slider, hue and checkbox; every other
// option of a select.
std::vector<std::pair<std::string, json>> changed_values(const FilterSchema& s) {
    std::vector<std::pair<std::string, json>> out;
    for (const ParamGroup& g : s.groups)
        for (const ParamSchema& p : g.params) {
            if (const SliderKind* k = p.slider()) {
                double v = k->min + std::round((k->max - k->min) * 0.3 / k->step) * k->step;
                if (std::fabs(v - k->def) < k->step / 2) v = k->max;
                out.emplace_back(p.id, v);
            } else if (const CheckboxKind* c = p.checkbox()) {
                out.emplace_back(p.id, !c->def);
            } else if (const SelectKind* sel = p.select()) {
                for (const SelectOption& o : sel->options)
                    if (o.id != sel->def) out.emplace_back(p.id, o.id);
            } else if (const HueKind* h = p.hue()) {
                out.emplace_back(p.id, std::fmod(h->def + 90.0, 360.0));
            }
        }
    return out;
}

ExportOptions export_options() {
    ExportOptions o;
    o.quality = 90;
    return o;
}

// Everything a chain shows: both preview tiers, a region at full size, one
// below it and the export. The regions lie inside the scene either way up.
struct Outputs {
    RgbImage fit, draft, region, scaled;
    std::vector<uint8_t> exported;
    bool operator==(const Outputs& o) const {
        return fit == o.fit && draft == o.draft && region == o.region && scaled == o.scaled && exported == o.exported;
    }
};

Outputs outputs(Session& s) {
    RgbImage fit = s.render_base(true, true).value();
    RgbImage draft = s.render_base(true, false).value();
    RgbImage region = s.render_region(Rect{100, 60, 200, 120}, 200, 120, true).value();
    RgbImage scaled = s.render_region(Rect{20, 40, 280, 240}, 140, 120, true).value();
    return Outputs{std::move(fit), std::move(draft), std::move(region), std::move(scaled),
                   export_bytes(s, export_options(), false, 0)};
}

constexpr const char* ANALYSED[] = {"anamorphic", "diffraction", "lens_flare",
                                    "auto_levels", "sky_gradient", "color_reduction"};

// The chain with the analysed filter at its starting setting updated by
// `moved`, alone or after a point filter (then analysed on the analysis
// copy, after the point filter). lens_flare starts with several lights, so
// that which lights count shows.
std::vector<ChainStep> chain_of(const char* id, const json& moved, bool second) {
    std::vector<ChainStep> c;
    if (second) c.push_back(ChainStep{"basic", json{{"exposure", 0.4}, {"hue", 12}}});
    json params = std::string_view(id) == "lens_flare" ? json{{"lights", 4}} : json::object();
    params.update(moved);
    c.push_back(ChainStep{id, std::move(params)});
    return c;
}

TEST(AnalysisReuse, EveryParameterOfTheAnalysedFiltersRendersAsFresh) {
    const std::vector<uint8_t> file = jpeg_of(night_scene(480, 320));
    for (const char* id : ANALYSED) {
        const FilterFactory* factory = FilterRegistry::find(id);
        ASSERT_NE(factory, nullptr) << id;
        for (const auto& [param, value] : changed_values(factory->schema())) {
            const json moved{{param, value}};
            const std::string what = std::string(id) + " " + param + "=" + value.dump();
            std::optional<Outputs> at_all;
            for (const std::size_t workers : {par::worker_count(), std::size_t(1)}) {
                par::ScopedWorkerLimit limit(workers);
                for (const bool second : {false, true}) {
                    Session reused;
                    ASSERT_TRUE(reused.open(file, "p.jpg").ok());
                    ASSERT_TRUE(reused.set_chain(chain_of(id, json::object(), second)).ok());
                    (void)outputs(reused);
                    ASSERT_TRUE(reused.set_chain(chain_of(id, moved, second)).ok()) << what;
                    Session fresh;
                    ASSERT_TRUE(fresh.open(file, "p.jpg").ok());
                    ASSERT_TRUE(fresh.set_chain(chain_of(id, moved, second)).ok()) << what;
                    Outputs expected = outputs(fresh);
                    EXPECT_TRUE(outputs(reused) == expected) << what << " second=" << second << " workers=" << workers;
                    if (second) continue;
                    if (at_all)
                        EXPECT_TRUE(expected == *at_all) << what << ": depends on the worker count";
                    else
                        at_all.emplace(std::move(expected));
                }
            }

            // The filter takes over what its predecessor measured exactly when
            // the moved parameter is not one its analysis reads.
            const RgbImage photo = night_scene(480, 320);
            FilterBox before = factory->create(chain_of(id, json::object(), false)[0].params).value();
            ASSERT_TRUE(before->analyze(photo).ok());
            FilterBox after = factory->create(chain_of(id, moved, false)[0].params).value();
            const auto reads = after->analysis_params();
            const bool read = std::find(reads.begin(), reads.end(), param) != reads.end();
            if (!read && after->needs_analysis()) { EXPECT_TRUE(after->adopt_analysis(*before)) << what; }
        }
    }
}

// The night scene as a camera stores it turned: the same pixels with an EXIF
// orientation of 6, so the photo opens upright as 320 x 480.
std::vector<uint8_t> turned(const std::vector<uint8_t>& jpeg) {
    static constexpr uint8_t tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,  // one entry:
                                       1, 18, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0,  // Orientation, SHORT, 6
                                       0, 0, 0, 0};
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);  // SOI
    const std::size_t len = 2 + 6 + sizeof tiff;
    for (const uint8_t b : {uint8_t(0xFF), uint8_t(0xE1), uint8_t(len >> 8), uint8_t(len & 0xFF)}) out.push_back(b);
    for (const char c : {'E', 'x', 'i', 'f', '\0', '\0'}) out.push_back(uint8_t(c));
    out.insert(out.end(), std::begin(tiff), std::end(tiff));
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// Another scene: the night scene mirrored, so its lights and patches lie
// elsewhere, and brighter, so its median differs.
RgbImage another_scene(const RgbImage& img) {
    RgbImage out = RgbImage::create(img.width(), img.height()).value();
    auto lift = [](uint8_t c) { return uint8_t(std::min(255, c + 30)); };
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x) {
            const Rgb p = img.at(img.width() - 1 - x, y);
            out.row_mut(y)[x] = Rgb{lift(p.r), lift(p.g), lift(p.b)};
        }
    return out;
}

// An analysed filter switched off (so that it needs no analysis, where its
// parameters allow), then the photo, its orientation, the step before it or
// one of its analysis parameters changed, then switched on again: every
// output is that of a fresh session in the final state, which analyses the
// final photo.
TEST(AnalysisReuse, SwitchedOffAndOnAgainRendersAsFresh) {
    const RgbImage scene = night_scene(480, 320);
    const std::vector<uint8_t> a = jpeg_of(scene), b = jpeg_of(another_scene(scene)), t = turned(a);
    auto file = [&](char photo) -> const std::vector<uint8_t>& { return photo == 'A' ? a : photo == 'B' ? b : t; };

    struct Analysed {
        const char* id;
        json on, off;  // off: needs no analysis, but for the filters that always analyse
        json other;    // another value of an analysis parameter; null when the analysis reads none
    };
    const Analysed filters[] = {
        {"lens_flare", {{"lights", 4}}, {{"lights", 4}, {"strength", 0}, {"glow", 0}, {"ring", 0}},
         {{"threshold", 65}}},
        {"anamorphic", json::object(), {{"strength", 0}}, nullptr},
        {"diffraction", json::object(), {{"strength", 0}}, nullptr},
        {"auto_levels", json::object(), {{"balance_strength", 0}, {"levels_strength", 0}}, {{"balance", "gray_world"}}},
        {"sky_gradient", json::object(), {{"strength", 0}}, {{"scale", 8}}},
        {"color_reduction", json::object(), {{"palette", "one_bit"}}, {{"colors", 40}}},
    };
    // One state of the edit: the photo open ('A', 'B' the other scene, 'T'
    // the first one turned), the exposure of a basic step before the filter
    // (none: the filter alone) and whether the filter is on and takes the
    // other analysis value.
    struct State {
        char photo;
        std::optional<double> exposure;
        bool on, other;
    };
    struct Sequence {
        const char* what;
        std::vector<State> states;
        bool needs_other;
    };
    const std::optional<double> alone;
    const Sequence sequences[] = {
        {"another photo", {{'A', alone, true, false}, {'A', alone, false, false}, {'B', alone, false, false},
                           {'B', alone, true, false}}, false},
        {"the photo turned", {{'A', alone, true, false}, {'A', alone, false, false}, {'T', alone, false, false},
                              {'T', alone, true, false}}, false},
        {"another photo, the filter second", {{'A', 0.0, true, false}, {'A', 0.0, false, false},
                                              {'B', 0.0, false, false}, {'B', 0.0, true, false}}, false},
        {"the step before moved", {{'A', 0.0, true, false}, {'A', 0.0, false, false}, {'A', 1.5, false, false},
                                   {'A', 1.5, true, false}}, false},
        {"an analysis parameter moved", {{'A', alone, true, false}, {'A', alone, false, false},
                                         {'A', alone, false, true}, {'A', alone, true, true}}, true},
        {"another photo, on with another analysis value", {{'A', alone, true, false}, {'A', alone, false, false},
                                                          {'B', alone, false, false}, {'B', alone, true, true}}, true},
        {"the step before moved, on with another analysis value", {{'A', 0.0, true, false}, {'A', 0.0, false, false},
                                                                   {'A', 1.5, false, false}, {'A', 1.5, true, true}},
         true},
    };

    for (const Analysed& f : filters) {
        auto chain = [&](const State& st) {
            std::vector<ChainStep> c;
            if (st.exposure) c.push_back(ChainStep{"basic", json{{"exposure", *st.exposure}}});
            json params = st.on ? f.on : f.off;
            if (st.other) params.update(f.other);
            c.push_back(ChainStep{f.id, std::move(params)});
            return c;
        };
        for (const Sequence& seq : sequences) {
            if (seq.needs_other && f.other.is_null()) continue;
            const std::string what = std::string(f.id) + ", " + seq.what;
            Session edited;
            char open = 0;
            for (const State& st : seq.states) {
                if (st.photo != open) {
                    ASSERT_TRUE(edited.open(file(st.photo), "p.jpg").ok()) << what;
                    open = st.photo;
                }
                ASSERT_TRUE(edited.set_chain(chain(st)).ok()) << what;
                ASSERT_TRUE(edited.render_base(true, true).ok()) << what;
            }
            const State& last = seq.states.back();
            Session fresh;
            ASSERT_TRUE(fresh.open(file(last.photo), "p.jpg").ok()) << what;
            ASSERT_TRUE(fresh.set_chain(chain(last)).ok()) << what;
            EXPECT_TRUE(outputs(edited) == outputs(fresh)) << what;
        }
    }
}

// lens_flare keeps the photo's median when only its lights' parameters
// move, but not once the entry before it has changed what it reads.
TEST(AnalysisReuse, LensFlareMedianOnlyFromTheSameInput) {
    const std::vector<uint8_t> file = jpeg_of(night_scene(480, 320));
    auto chain = [](double exposure, double threshold) {
        return std::vector<ChainStep>{ChainStep{"basic", json{{"exposure", exposure}}},
                                      ChainStep{"lens_flare", json{{"lights", 4}, {"threshold", threshold}}}};
    };
    struct Case {
        const char* what;
        double exposure, threshold;
    };
    const Case cases[] = {{"threshold moved", 0.0, 65}, {"exposure and threshold moved", 1.5, 65}};
    for (const Case& c : cases) {
        Session reused;
        ASSERT_TRUE(reused.open(file, "p.jpg").ok());
        ASSERT_TRUE(reused.set_chain(chain(0.0, 80)).ok());
        (void)outputs(reused);
        ASSERT_TRUE(reused.set_chain(chain(c.exposure, c.threshold)).ok()) << c.what;
        Session fresh;
        ASSERT_TRUE(fresh.open(file, "p.jpg").ok());
        ASSERT_TRUE(fresh.set_chain(chain(c.exposure, c.threshold)).ok()) << c.what;
        EXPECT_TRUE(outputs(reused) == outputs(fresh)) << c.what;
    }

    // Moved while no photo is open, then another photo opened: it is measured.
    const std::vector<uint8_t> other = jpeg_of(pattern(480, 320));
    Session reused;
    ASSERT_TRUE(reused.open(file, "p.jpg").ok());
    ASSERT_TRUE(reused.set_chain(chain(0.0, 80)).ok());
    reused.close();
    ASSERT_TRUE(reused.set_chain(chain(0.0, 65)).ok());
    ASSERT_TRUE(reused.open(other, "q.jpg").ok());
    Session fresh;
    ASSERT_TRUE(fresh.open(other, "q.jpg").ok());
    ASSERT_TRUE(fresh.set_chain(chain(0.0, 65)).ok());
    EXPECT_TRUE(outputs(reused) == outputs(fresh)) << "moved with no photo open";
}

}  // namespace
}  // namespace analysis_reuse_test
}  // namespace karvelo::test
