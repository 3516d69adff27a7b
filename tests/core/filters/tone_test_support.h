// Small helpers shared by the tone and colour filter tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/filter.h"
#include "core/image.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo::tone_test {

inline FilterBox make(std::string_view id, const ParamMap& params = ParamMap::object()) {
    const FilterFactory* f = FilterRegistry::find(id);
    EXPECT_NE(f, nullptr) << id;
    return f->create(params).value();
}

// One pixel through the filter's row operation.
inline Rgb run(const Filter& f, Rgb p) {
    Rgb out{};
    f.row_op(PixelSlice(&p, 1), PixelSliceMut(&out, 1));
    return out;
}

inline std::string str(Rgb p) {
    return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
}

// Within `tol` codes per channel.
inline ::testing::AssertionResult near(Rgb got, Rgb want, int tol = 1) {
    auto d = [](int a, int b) { return a > b ? a - b : b - a; };
    if (d(got.r, want.r) <= tol && d(got.g, want.g) <= tol && d(got.b, want.b) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << str(got) << ", want about " << str(want);
}

// A deterministic image with edges, gradients and noise in every channel.
inline RgbImage busy_image(uint32_t w, uint32_t h, uint32_t seed = 1) {
    RgbImage img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y) {
        auto row = img.row_mut(y);
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t n = (x * 73856093u) ^ (y * 19349663u) ^ (seed * 83492791u);
            n ^= n >> 13;
            n *= 0x5bd1e995u;
            n ^= n >> 15;
            row[x] = Rgb{uint8_t((x * 255u) / (w > 1 ? w - 1 : 1) ^ (n & 0x1fu)),
                         uint8_t(((y * 255u) / (h > 1 ? h - 1 : 1) + (n >> 8 & 0x3fu)) & 0xffu),
                         uint8_t(((x / 7 + y / 5) & 1u) ? 200u + (n >> 16 & 0x1fu) : (n >> 20 & 0x7fu))};
        }
    }
    return img;
}

// Blocks of bw x bh pixels, each of one hashed colour (a hashed grey when
// `grey`): flat patches with hard edges in every direction.
inline RgbImage block_noise(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t seed, bool grey) {
    RgbImage img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t n = (x / bw) * 7919u + (y / bh) * 104729u + seed * 1299709u;
            n ^= n >> 16;
            n *= 0x7feb352du;
            n ^= n >> 15;
            n *= 0x846ca68bu;
            n ^= n >> 16;
            img.row_mut(y)[x] = grey ? Rgb{uint8_t(n), uint8_t(n), uint8_t(n)}
                                     : Rgb{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)};
        }
    return img;
}

inline RgbImage solid(uint32_t w, uint32_t h, Rgb p) {
    RgbImage img = RgbImage::create(w, h).value();
    for (auto& q : img.pixels_mut()) q = p;
    return img;
}

// A whole render of `src`, and a region render of the crop `r` of it at the
// same scale: both must agree on every pixel they share.
inline void expect_region_matches_whole(const Filter& f, const RgbImage& src, Rect r) {
    const RenderView whole = RenderView::whole(src);
    const RgbImage full = apply_filter(f, src, whole).value();
    const RgbImage part_src = src.crop(r).value();
    RenderView view = whole;
    view.origin_x = float(r.x);
    view.origin_y = float(r.y);
    const RgbImage part = apply_filter(f, part_src, view).value();
    const RgbImage want = full.crop(r).value();
    EXPECT_TRUE(part == want) << "region " << r.x << "," << r.y << " " << r.w << "x" << r.h;
}

// A region render as the engine makes it: the region grown by the filter's
// halo and clipped to the image, rendered with its own origin; the region's
// pixels must equal those of the whole render. A `long_edge` above the
// image's own long side renders src as the top-left part of a larger frame at
// that scale, so that large-scale settings need only a small image.
inline void expect_region_equals_crop(const Filter& f, const RgbImage& src, Rect r, float long_edge = 0) {
    RenderView whole = RenderView::whole(src);
    if (long_edge > 0) whole.long_edge = long_edge;
    const RgbImage full = apply_filter(f, src, whole).value();
    const Bounds b = f.source_rect(Bounds{double(r.x), double(r.y), double(r.x + r.w), double(r.y + r.h)},
                                   whole.long_edge, whole.full_width, whole.full_height);
    const uint32_t x0 = uint32_t(std::max(b.x0, 0.0)), y0 = uint32_t(std::max(b.y0, 0.0));
    const uint32_t x1 = uint32_t(std::min(b.x1, double(src.width())));
    const uint32_t y1 = uint32_t(std::min(b.y1, double(src.height())));
    const RgbImage grown = src.crop(Rect{x0, y0, x1 - x0, y1 - y0}).value();
    RenderView view = whole;
    view.origin_x = float(x0);
    view.origin_y = float(y0);
    const RgbImage part = apply_filter(f, grown, view).value();
    const RgbImage got = part.crop(Rect{r.x - x0, r.y - y0, r.w, r.h}).value();
    EXPECT_TRUE(got == full.crop(r).value())
        << "region " << r.x << "," << r.y << " " << r.w << "x" << r.h << " at long edge " << whole.long_edge;
}

// The schema in a compact line form, for comparing against its description.
inline std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

inline std::vector<std::string> schema_lines(const FilterSchema& s) {
    std::vector<std::string> out;
    out.push_back("filter " + s.id + " v" + std::to_string(s.version) + " " + s.name + " " + s.hint);
    for (const auto& g : s.groups) {
        out.push_back("group " + g.id + " " + g.label);
        for (const auto& p : g.params) {
            std::string l = p.id + " " + p.label + " " + (p.hint ? *p.hint : "-") + " ";
            if (const auto* k = p.slider()) {
                l += "slider " + num(k->min) + " " + num(k->max) + " " + num(k->step) + " " + num(k->def) + " " +
                     std::string(slider_unit_name(k->unit)) + (k->is_signed ? " signed" : "") +
                     (k->wrap ? " wrap" : "");
            } else if (const auto* c = p.checkbox()) {
                l += std::string("checkbox ") + (c->def ? "true" : "false");
            } else if (const auto* sel = p.select()) {
                l += "select " + sel->def + " [";
                for (const auto& o : sel->options) l += o.id + ":" + o.label + " ";
                l += "]";
            } else if (const auto* h = p.hue()) {
                l += "hue " + num(h->def) + " [";
                for (const auto& c : h->chips) l += c.label + ":" + num(c.hue) + " ";
                l += "]";
            }
            if (p.visible_if) l += " if " + p.visible_if->param + "=" + p.visible_if->equals.dump();
            out.push_back(l);
        }
    }
    for (const auto& pr : s.presets) {
        std::string l = "preset " + pr.id + " " + pr.label;
        for (const auto& [k, v] : pr.values) l += " " + k + "=" + v.dump();
        out.push_back(l);
    }
    for (const auto& d : s.dice) out.push_back("dice " + d.param);
    return out;
}

inline void expect_schema(std::string_view id, const std::vector<std::string>& want) {
    const FilterFactory* f = FilterRegistry::find(id);
    ASSERT_NE(f, nullptr) << id;
    const auto got = schema_lines(f->schema());
    EXPECT_EQ(got, want);
}

}  // namespace karvelo::tone_test
