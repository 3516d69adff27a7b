// A zoomed region at full size shows the same pixels as the export: for every
// filter of the catalogue, a region render equals the same rectangle cut from
// the chain applied to the whole photo, at the photo's corners and edges and
// inside it, at one worker and at all of them. Filters on reduced grids are
// also rendered at sizes where their cells are several pixels wide, so that
// cells cut by the region's edges and the weights of the read-back show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/registry.h"
#include "fixture.h"

namespace karvelo::test {
namespace region_crop_test {

namespace {

// Smooth colour fields, fine texture, dark blocks and small clipped lights
// (which the light filters pick up as sources).
RgbImage scene(uint32_t w, uint32_t h) {
    RgbImage img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y) {
        PixelSliceMut row = img.row_mut(y);
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t hsh = (x * 2654435761u) ^ (y * 2246822519u);
            const int n = int(hsh >> 27) - 16;
            int r = int((x * 7 + y * 3) % 256), g = int((x * 2 + y * 5) % 200) + 30, b = int((x + y) * 255 / (w + h));
            if ((x / 37 + y / 29) % 5 == 0) r = g = b = 20;
            const uint32_t cx = x % 41, cy = y % 31;
            if (((x / 41) * 7 + (y / 31) * 3) % 4 == 0 && cx >= 18 && cx < 22 && cy >= 14 && cy < 17) r = g = b = 255;
            row[x] = Rgb{uint8_t(std::clamp(r + n, 0, 255)), uint8_t(std::clamp(g + n, 0, 255)),
                         uint8_t(std::clamp(b - n, 0, 255))};
        }
    }
    return img;
}

struct Setting {
    std::string name;
    json params;
};

// The settings whose work or reach is largest.
std::vector<Setting> costliest(std::string_view id) {
    using S = std::vector<Setting>;
    if (id == "local_contrast") return S{{"radius 10", {{"radius", 10.0}, {"amount", 100.0}}}};
    if (id == "chroma_denoise") return S{{"radius 3", {{"radius", 3.0}, {"strength", 100.0}}}};
    if (id == "sabattier") return S{{"lines 100", {{"lines", 100.0}, {"mode", "channels"}}}};
    if (id == "anamorphic")
        return S{{"long", {{"length", 100.0}, {"thickness", 1.0}, {"glow", 50.0}, {"strength", 80.0}}}};
    if (id == "diffraction") return S{{"8 long", {{"count", "8"}, {"length", 50.0}, {"strength", 80.0}}}};
    if (id == "lens_flare") return S{{"5 ring", {{"lights", 5.0}, {"ring", 60.0}, {"ghost_size", 300.0}}}};
    if (id == "halation_film")
        return S{{"wide", {{"radius", 2.0}, {"tail", 100.0}}}, {"unnormalized", {{"normalize", false}}}};
    if (id == "pro_mist") return S{{"wide", {{"radius", 6.0}, {"density", 100.0}}}};
    if (id == "orton") return S{{"wide", {{"radius", 5.0}}}};
    if (id == "star_reduction") return S{{"large", {{"size", 0.5}, {"amount", 80.0}}}};
    if (id == "jpeg_dehancer")
        return S{{"1000", {{"quality", 5.0}, {"generations", 1000.0}}},
                 {"shift 20", {{"generations", 20.0}, {"shift", true}}},
                 {"shift 100", {{"quality", 5.0}, {"generations", 100.0}, {"shift", true}}}};
    if (id == "vhs") return S{{"worn", {{"wear", 100.0}, {"bleed", 100.0}, {"tracking", 100.0}}}};
    if (id == "film_burn") return S{{"ragged", {{"width", 100.0}, {"ragged", 100.0}}}};
    if (id == "dust") return S{{"all", {{"dust", 100.0}, {"scratches", 100.0}, {"hairs", 100.0}, {"size", 300.0}}}};
    if (id == "chromatic") return S{{"full", {{"amount", 100.0}}}};
    if (id == "tilt_shift") return S{{"widest", {{"blur", 3.0}, {"band", 0.0}, {"transition", 1.0}}}};
    if (id == "motion_blur") return S{{"full", {{"amount", 100.0}}}};
    if (id == "light_leak") return S{{"both", {{"side", "both"}, {"depth", 60.0}, {"strength", 100.0}}}};
    if (id == "halftone") return S{{"coarse", {{"screen", 3.0}, {"misregister", 100.0}}}};
    if (id == "risograph") return S{{"misregistered", {{"grain", 100.0}, {"misreg", 100.0}}}};
    if (id == "color_reduction") return S{{"256", {{"colors", 256.0}, {"dither", 100.0}}}};
    if (id == "mosaic") return S{{"small", {{"size", 0.3}}}};
    if (id == "oil_paint") return S{{"widest", {{"radius", 1.5}, {"sharpness", 16.0}}}};
    if (id == "engraving") return S{{"pitch 2", {{"pitch", 2.0}}}};
    if (id == "pixel_sort") return S{{"full rows", {{"low", 0.0}, {"high", 100.0}, {"length", 100.0}}}};
    if (id == "kaleidoscope") return S{{"16", {{"segments", 16.0}}}};
    return {};
}

// Defaults, the costliest settings and every other option of each select.
std::vector<Setting> settings_of(const FilterFactory& factory) {
    std::vector<Setting> v{{"defaults", json::object()}};
    for (Setting& s : costliest(factory.id())) v.push_back(std::move(s));
    for (const ParamGroup& g : factory.schema().groups)
        for (const ParamSchema& p : g.params)
            if (const SelectKind* k = p.select())
                for (const SelectOption& o : k->options)
                    if (o.id != k->def) v.push_back({p.id + "=" + o.id, json{{p.id, o.id}}});
    return v;
}

// Two view sizes (a third and a sixth of each side, as at two zoom levels)
// at the corners, along the edges and inside, plus a single row, a single
// column and single pixels.
std::vector<Rect> rectangles(uint32_t W, uint32_t H) {
    std::vector<Rect> v;
    for (uint32_t d : {3u, 6u}) {
        const uint32_t w = std::max(W / d, 1u), h = std::max(H / d, 1u);
        v.push_back({0, 0, w, h});
        v.push_back({W - w, H - h, w, h});
        v.push_back({W - w, 0, w, h});
        v.push_back({0, H - h, w, h});
        v.push_back({W / 2 - w / 2 + 3, 0, w, h});
        v.push_back({W - w, H / 3 + 1, w, h});
        v.push_back({W / 3 + 5, H / 3 + 2, w, h});
    }
    v.push_back({W / 4 + 1, H / 2 + 1, W / 2, 1});
    v.push_back({W - 1, 0, 1, H});
    v.push_back({W / 2 + 1, H / 2 + 1, 1, 1});
    v.push_back({W - 1, H - 1, 1, 1});
    return v;
}

// Filters whose region can still differ from the crop, and by how much.
// anamorphic: the streaks' exponential tails reach without end along the
// rows; the margin cuts them at five streak lengths. diffraction: likewise
// its rays, whose margin ends at four lengths of the longest ray, so lights
// farther out are missing from the region.
int allowed_difference(std::string_view id) { return id == "anamorphic" || id == "diffraction" ? 2 : 0; }


int worst_difference(const RgbImage& a, const RgbImage& b) {
    if (a.width() != b.width() || a.height() != b.height()) return 256;
    int d = 0;
    const auto x = a.bytes(), y = b.bytes();
    for (std::size_t i = 0; i < x.size(); ++i) d = std::max(d, std::abs(int(x[i]) - int(y[i])));
    return d;
}

// Regions of the session's chain against the crop of its whole render.
void expect_regions_equal_crop(Session& s, const std::string& what, int allowed) {
    const RgbImage full = apply_all(s, *s.source());
    const std::vector<Rect> rects = rectangles(full.width(), full.height());
    for (bool one_worker : {false, true}) {
        std::optional<par::ScopedWorkerLimit> limit;
        if (one_worker) limit.emplace(1);
        for (const Rect& r : rects) {
            auto img = s.render_region(r, r.w, r.h, true);
            ASSERT_TRUE(img.ok()) << what << ": " << img.error().message();
            EXPECT_LE(worst_difference(*img, full.crop(r).value()), allowed)
                << what << " at {" << r.x << ", " << r.y << ", " << r.w << " x " << r.h << "}"
                << (one_worker ? ", 1 worker" : "");
        }
    }
}

void open_scene(Session& s, uint32_t w, uint32_t h) {
    auto opened = s.open(jpeg_of(scene(w, h)), "scene.jpg");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
}

TEST(RegionCrop, EveryFilterEqualsItsCrop) {
    Session s;
    open_scene(s, 480, 320);
    for (const FilterFactory* factory : FilterRegistry::all()) {
        for (const Setting& st : settings_of(*factory)) {
            const std::string what = std::string(factory->id()) + " " + st.name;
            ASSERT_TRUE(s.set_chain({ChainStep{std::string(factory->id()), st.params}}).ok()) << what;
            expect_regions_equal_crop(s, what, allowed_difference(factory->id()));
        }
    }
}

// Photo sizes (long side first) at which each reduced grid has cells of 5 to
// 22 px, and settings that use them, and a long reach of the shifted JPEG
// generations; strips keep the renders small.
TEST(RegionCrop, CellsOfSeveralPixelsAndLongReaches) {
    struct Case {
        const char* id;
        uint32_t w, h;
        json params;
        const char* cells;
    };
    const Case cases[] = {
        {"local_contrast", 2400, 200, json::object(), "9 px"},
        {"local_contrast", 480, 320, {{"radius", 10.0}, {"amount", 100.0}}, "6 px"},
        {"chroma_denoise", 3000, 200, {{"strength", 100.0}}, "6 px"},
        {"chroma_denoise", 1200, 200, {{"radius", 3.0}}, "9 px"},
        {"pro_mist", 4000, 150, json::object(), "6 px"},
        {"pro_mist", 1600, 200, {{"radius", 6.0}, {"style", "white"}}, "7 px"},
        {"sabattier", 6000, 64, json::object(), "2 px, reach 86 px"},
        {"sabattier", 14000, 48, {{"lines", 100.0}}, "5 px"},
        {"orton", 2400, 200, json::object(), "6 px"},
        {"orton", 480, 320, {{"radius", 5.0}}, "6 px"},
        {"halation_film", 4800, 150, json::object(), "6 px"},
        {"halation_film", 1200, 200, {{"radius", 2.0}, {"normalize", false}}, "6 px"},
        {"tilt_shift", 4000, 300, json::object(), "2, 5, 7 and 10 px"},
        {"tilt_shift", 1200, 300, {{"blur", 3.0}, {"band", 0.0}, {"transition", 1.0}}, "2, 4, 6 and 9 px"},
        {"engraving", 3000, 200, {{"pitch", 2.0}}, "5 px"},
        {"anamorphic", 3000, 300, {{"thickness", 1.0}}, "5 x 7 px"},
        {"jpeg_dehancer", 1600, 160, {{"generations", 20.0}, {"shift", true}}, "16 px tiles, reach 168 px"},
        {"jpeg_dehancer", 1400, 48, {{"quality", 5.0}, {"generations", 40.0}, {"shift", true}},
         "16 px tiles, a run longer than the margin covers"},
        {"diffraction", 4000, 150, {{"thickness", 0.5}}, "5 px"},
        {"diffraction", 8000, 120, {{"thickness", 0.5}, {"length", 1.0}, {"rotation", 40.0}}, "10 px"},
    };
    for (const Case& c : cases) {
        Session s;
        open_scene(s, c.w, c.h);
        ASSERT_TRUE(s.set_chain({ChainStep{c.id, c.params}}).ok()) << c.id;
        expect_regions_equal_crop(s,
                                  std::string(c.id) + " " + c.params.dump() + " at " + std::to_string(c.w) +
                                      " px, cells of " + c.cells,
                                  allowed_difference(c.id));
    }
}

}  // namespace
}  // namespace region_crop_test
}  // namespace karvelo::test
