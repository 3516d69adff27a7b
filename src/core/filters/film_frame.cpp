/*
 * Draws a film border over the photo in one of three styles (film35 with sprocket holes, medium,
 * or slide mount), with edge lettering made of stroked vector glyphs. create maps the parameters
 * to settings, and prepare builds one stage per view. The stage constructor lays out the window's
 * rounded box, the sprocket grid and the glyph strokes in full-frame pixels, in a space rotated so
 * that px runs along the long side. stage_row collects the glyphs that touch each row. Per pixel
 * it blends shadow, film base, sprocket and text colours in linear light by antialiased coverage.
 */
#include "core/filters/film_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_film_frame_schema() {
    using namespace schema;
    // Style picks the layout; exposed and holes are shown only for film35, and the text choice is
    // mapped to a fixed edge string in create.
    return filter("film_frame", 1, "ffr")
        .add(group("frame", "ffrGroup",
                   {
                       select("style", "ffrStyle",
                              {{"film35", "ffr35"}, {"medium", "ffrMedium"}, {"slide", "ffrSlide"}}, "film35")
                           .with_hint(),
                       checkbox("exposed", "ffrExposed", false).with_hint().shown_if("style", "film35"),
                       select("holes", "ffrHoles", {{"black", "ffrHolesBlack"}, {"white", "ffrHolesWhite"}}, "black")
                           .with_hint()
                           .shown_if("style", "film35"),
                       slider("border", "ffrBorder", 5, 25, 1, 14, SliderUnit::Percent).with_hint(),
                       select("text", "ffrText",
                              {{"color", "ffrTextColor"},
                               {"pan", "ffrTextPan"},
                               {"safety", "ffrTextSafety"},
                               {"none", "ffrTextNone"}},
                              "color")
                           .with_hint(),
                       slider("number", "ffrNumber", 0, 99, 1, 12).with_hint(),
                   }));
}

// Code points of a UTF-8 text; a malformed byte counts as one code point.
std::vector<uint32_t> code_points(std::string_view s) {
    std::vector<uint32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = uint8_t(s[i]);
        // Lead bytes 110, 1110 and 11110 start 2-, 3- and 4-byte sequences; any other byte,
        // continuation bytes included, is taken as one code point.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text falls back to its lead byte alone.
        if (i + len > s.size()) len = 1;
        // The mask keeps the lead byte's payload (0x1F, 0x0F or 0x07), and each continuation byte
        // adds its low six bits unchecked; C3 A9 decodes to 0xE9.
        uint32_t cp = len == 1 ? b : b & (0x3Fu >> (len - 1));
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3Fu);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Parses points written as x,y and separated by spaces, where a slash starts a new polyline; "1,5
// 2,6 2,0 / 1,0 3,0" gives a three-point line and a two-point line.
FontGlyph parse_glyph(std::string_view spec) {
    FontGlyph g(1);
    std::size_t i = 0;
    while (i < spec.size()) {
        if (spec[i] == ' ') {
            ++i;
            continue;
        }
        if (spec[i] == '/') {
            g.emplace_back();
            ++i;
            continue;
        }
        char* end = nullptr;
        // strtof needs a terminated string, so the rest of the spec is copied; end+1 skips the
        // comma after x, and end minus the copy's start is how far to advance.
        const std::string rest(spec.substr(i));
        const float x = std::strtof(rest.c_str(), &end);
        const float y = std::strtof(end + 1, &end);
        g.back().push_back({x, y});
        i += std::size_t(end - rest.c_str());
    }
    return g;
}

// Signed distance of p to a rounded box (negative inside).
inline float rounded_box_distance(float px, float py, float cx, float cy, float hx, float hy, float r) noexcept {
    // Folds p into one quadrant and shrinks the box by r. Inside points take the larger axis
    // overshoot, outside points the distance to the shrunk corner, and subtracting r rounds the
    // corners.
    const float qx = std::fabs(px - cx) - hx + r;
    const float qy = std::fabs(py - cy) - hy + r;
    const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return std::min(std::max(qx, qy), 0.0f) + std::sqrt(ox * ox + oy * oy) - r;
}

// Turns a signed pixel distance into antialiased coverage: 1 from half a pixel inside, 0.5 on the
// edge, 0 from half a pixel outside.
inline float coverage_of(float d) noexcept { return std::clamp(0.5f - d, 0.0f, 1.0f); }

FilmFrameStage::Colour linear_of(Rgb c) noexcept {
    // Converts 8-bit sRGB to linear through the shared lookup table.
    const auto& t = srgb_to_linear_table();
    return {t[c.r], t[c.g], t[c.b]};
}

}  // namespace

const std::array<FontGlyph, 42>& edge_font() {
    // Glyphs are indexed by code point minus '0', covering '0' through 'Y'; unlisted characters
    // stay empty and draw nothing. Points lie on a 4 by 6 grid with y up, and the extra lines of
    // '>' hatch its triangle solid.
    static const std::array<FontGlyph, 42> font = [] {
        static constexpr std::pair<char, const char*> strokes[] = {
        {'0', "1,6 3,6 4,5 4,1 3,0 1,0 0,1 0,5 1,6"},
        {'1', "1,5 2,6 2,0 / 1,0 3,0"},
        {'2', "0,5 1,6 3,6 4,5 4,4 0,0 4,0"},
        {'3', "0,5 1,6 3,6 4,5 4,4 3,3 4,2 4,1 3,0 1,0 0,1 / 1,3 3,3"},
        {'4', "3,0 3,6 0,2 4,2"},
        {'5', "4,6 0,6 0,3.5 3,3.5 4,2.5 4,1 3,0 1,0 0,1"},
        {'6', "4,5 3,6 1,6 0,5 0,1 1,0 3,0 4,1 4,2 3,3 0,3"},
        {'7', "0,6 4,6 1.5,0"},
        {'8', "1,3 0,4 0,5 1,6 3,6 4,5 4,4 3,3 1,3 0,2 0,1 1,0 3,0 4,1 4,2 3,3"},
        {'9', "0,1 1,0 3,0 4,1 4,5 3,6 1,6 0,5 0,4 1,3 4,3"},
        {'>', "0,0 0,6 4,3 0,0 / 0.5,0.375 0.5,5.625 / 1,0.75 1,5.25 / 1.5,1.125 1.5,4.875 / 2,1.5 2,4.5 / 2.5,1.875 2.5,4.125 / 3,2.25 3,3.75 / 3.5,2.625 3.5,3.375"},
        {'A', "0,0 0,4.5 1.5,6 2.5,6 4,4.5 4,0 / 0,3 4,3"},
        {'C', "4,5 3,6 1,6 0,5 0,1 1,0 3,0 4,1"},
        {'E', "4,6 0,6 0,0 4,0 / 0,3 3,3"},
        {'F', "0,0 0,6 4,6 / 0,3 3,3"},
        {'I', "1,6 3,6 / 2,6 2,0 / 1,0 3,0"},
        {'L', "0,6 0,0 4,0"},
        {'M', "0,0 0,6 2,3 4,6 4,0"},
        {'N', "0,0 0,6 4,0 4,6"},
        {'O', "1,6 3,6 4,5 4,1 3,0 1,0 0,1 0,5 1,6"},
        {'P', "0,0 0,6 3,6 4,5 4,4 3,3 0,3"},
        {'R', "0,0 0,6 3,6 4,5 4,4 3,3 0,3 / 2,3 4,0"},
        {'S', "4,5 3,6 1,6 0,5 0,4 1,3 3,3 4,2 4,1 3,0 1,0 0,1"},
        {'T', "0,6 4,6 / 2,6 2,0"},
        {'Y', "0,6 2,3 4,6 / 2,3 2,0"},
        };
        std::array<FontGlyph, 42> f{};
        for (const auto& [ch, spec] : strokes) f[std::size_t(ch - '0')] = parse_glyph(spec);
        return f;
    }();
    return font;
}

void layout_edge_text(std::vector<EdgeGlyph>& out, std::string_view text, float x, float yc, float h) {
    // The unit l is h/6, each code point takes a 5-unit cell, and the stroke half width is 0.4 l.
    // m is the baseline, so a 6-unit glyph is centred on yc, and y is flipped because image rows
    // grow downward; with h 6, the '2' of "12" starts at x+5.
    const float l = h / 6.0f;
    const float w = 0.8f * l * 0.5f;
    const float m = 3.0f * l + yc;
    // Boxes are padded by the stroke half width plus one pixel, so antialiased edges stay inside
    // them.
    const float y_lo = m - 6.0f * l - w - 1.0f;
    const float y_hi = m + w + 1.0f;
    const auto& font = edge_font();
    const std::vector<uint32_t> cps = code_points(text);
    for (std::size_t k = 0; k < cps.size(); ++k) {
        const uint32_t cp = cps[k];
        // Code points outside '0'..'Y', spaces included, draw nothing but still take their cell,
        // because o is computed from k.
        if (cp < 48 || cp > 89) continue;
        const float o = float(k) * 5.0f * l + x;
        EdgeGlyph g;
        for (const FontPolyline& line : font[cp - 48])
            for (std::size_t i = 1; i < line.size(); ++i)
                g.strokes.push_back({o + line[i - 1][0] * l, m - line[i - 1][1] * l, o + line[i][0] * l, m - line[i][1] * l});
        if (g.strokes.empty()) continue;
        g.x_lo = o - w - 1.0f;
        g.x_hi = 4.0f * l + o + w + 1.0f;
        g.y_lo = y_lo;
        g.y_hi = y_hi;
        g.half_width = w;
        out.push_back(std::move(g));
    }
}

// Spans the first glyph's left edge to the last glyph's right edge: 5 units per code point minus
// the trailing gap, so "PAN 400" at h 6 is 34 pixels. It counts the same cells as
// layout_edge_text, so right and centre alignment line up.
float edge_text_width(std::string_view text, float h) {
    const std::size_t n = code_points(text).size();
    if (n == 0) return 0.0f;
    return (h / 6.0f) * (5.0f * float(n) - 1.0f);
}

// Keeps the glyphs whose box covers this row's coordinate (px in portrait, py otherwise), so the
// per-pixel search only visits those.
std::vector<const EdgeGlyph*> row_frame_items(const std::vector<EdgeGlyph>& glyphs, float u, bool portrait) {
    std::vector<const EdgeGlyph*> out;
    for (const EdgeGlyph& g : glyphs) {
        const bool hit = portrait ? (g.x_lo <= u && u <= g.x_hi) : (g.y_lo <= u && u <= g.y_hi);
        if (hit) out.push_back(&g);
    }
    return out;
}

float edge_text_coverage(const std::vector<const EdgeGlyph*>& glyphs, float px, float py) noexcept {
    // Takes the nearest distance to any stroke of a glyph whose box holds p, minus the half width.
    // With no such glyph, dmin stays at the float maximum and coverage is 0; a zero-length segment
    // is measured as a point.
    float dmin = 3.4028235e38f;
    for (const EdgeGlyph* g : glyphs) {
        if (!(g->x_lo <= px && px <= g->x_hi && g->y_lo <= py && py <= g->y_hi)) continue;
        for (const EdgeSegment& s : g->strokes) {
            const float vx = s.x1 - s.x0, vy = s.y1 - s.y0;
            const float wx = px - s.x0, wy = py - s.y0;
            const float vv = vx * vx + vy * vy;
            const float t = vv > 0.0f ? std::clamp((wx * vx + wy * vy) / vv, 0.0f, 1.0f) : 0.0f;
            const float ex = wx - t * vx, ey = wy - t * vy;
            dmin = std::min(dmin, std::sqrt(ex * ex + ey * ey) - g->half_width);
        }
    }
    return std::clamp(0.5f - dmin, 0.0f, 1.0f);
}

Result<StageBox, CoreError> FilmFrameFilter::prepare(const RgbImage&, const RenderView& view) const {
    return make_stage<FilmFrameStage>(s_, view);
}

FilmFrameStage::FilmFrameStage(const FilmFrameFilter::Settings& s, const RenderView& view) {
    // Works in a frame space with px along the long side L and py across the short side S, in
    // full-frame pixels; the border e is a fraction of S, so 0.14 of a 1000-pixel short side is
    // 140.
    const float W = view.full_width, H = view.full_height;
    portrait_ = H > W;
    const float L = portrait_ ? H : W;
    const float S = portrait_ ? W : H;
    const float e = s.border * S;
    full_width_ = W;
    border_px_ = e;
    short_side_ = S;
    origin_x_ = view.origin_x;
    origin_y_ = view.origin_y;
    centre_x_ = 0.5f * L;
    centre_y_ = 0.5f * S;
    // Defaults are a dark base, light holes and orange print; the styles below override some of
    // them.
    film_color_ = linear_of(Rgb{16, 14, 13});
    sprocket_color_ = linear_of(Rgb{236, 232, 222});
    print_color_ = linear_of(Rgb{240, 168, 64});
    // Number 0 gives an empty string, and the number > 0 checks then skip its labels.
    const std::string n = s.number != 0 ? std::to_string(s.number) : std::string();

    switch (s.style) {
        case FilmFrameStyle::Film35: {
            // The film35 window is inset 0.3e at each end; when exposed, it reaches past both long
            // edges, so the photo runs under the sprocket strips.
            window_half_w_ = 0.5f * L - 0.3f * e;
            window_half_h_ = s.exposed ? 0.5f * S + 0.06f * e + 1.0f : 0.5f * S - e;
            window_radius_ = 0.06f * e;
            // Hole rows are centred 0.545e in from each long edge, with pitch 0.86e; the phase
            // puts the frame centre halfway between two holes.
            sprocket_row_top_ = 0.545f * e;
            sprocket_row_bottom_ = S - 0.545f * e;
            sprocket_half_w_ = 0.26f * e;
            sprocket_half_h_ = 0.18f * e;
            sprocket_pitch_ = 0.86f * e;
            sprocket_phase_ = 0.5f * sprocket_pitch_ + 0.5f * L;
            sprocket_radius_ = 0.06f * e;
            // With black holes, the holes are drawn black on a lighter base.
            if (!s.white_holes) {
                film_color_ = linear_of(Rgb{36, 32, 30});
                sprocket_color_ = {0.0f, 0.0f, 0.0f};
            }
            exposed_ = s.exposed;
            const float h = 0.2f * e;
            // The film text starts at 0.12 L in the top strip; in the bottom strip, ">n" starts at
            // the centre and "nA" is right-aligned to end at 0.85 L.
            layout_edge_text(glyphs_, s.text, 0.12f * L, 0.18f * e, h);
            if (s.number > 0) {
                layout_edge_text(glyphs_, ">" + n, 0.5f * L, S - 0.18f * e, h);
                const std::string na = n + "A";
                layout_edge_text(glyphs_, na, 0.85f * L - edge_text_width(na, h), S - 0.18f * e, h);
            }
            break;
        }
        case FilmFrameStyle::Medium: {
            // The medium window is inset 0.45e at the ends and 0.65e on the long sides; text and
            // number are centred in the top margin g, with the number right-aligned inside the end
            // inset.
            const float g = 0.65f * e;
            window_half_w_ = 0.5f * L - 0.45f * e;
            window_half_h_ = 0.5f * S - 0.65f * e;
            window_radius_ = 0.03f * g;
            const float h = 0.3f * g;
            layout_edge_text(glyphs_, s.text, 0.04f * L + 0.45f * e, 0.5f * g, h);
            if (s.number > 0) {
                const std::string gn = ">" + n;
                layout_edge_text(glyphs_, gn, L - 0.45f * e - 0.04f * L - edge_text_width(gn, h), 0.5f * g, h);
            }
            break;
        }
        case FilmFrameStyle::Slide: {
            // The slide has an even inset e, an inner shadow along the window and a light mount
            // with grey print; the text is centred in the top margin and the number in the bottom
            // margin.
            window_half_w_ = 0.5f * L - e;
            window_half_h_ = 0.5f * S - e;
            window_radius_ = 0.12f * e;
            shadow_strength_ = 0.35f;
            shadow_width_ = 0.08f * e;
            film_color_ = linear_of(Rgb{228, 226, 220});
            print_color_ = linear_of(Rgb{88, 88, 92});
            const float h = 0.17f * e;
            layout_edge_text(glyphs_, s.text, (L - edge_text_width(s.text, h)) * 0.5f, 0.5f * e, h);
            if (s.number > 0) layout_edge_text(glyphs_, n, (L - edge_text_width(n, h)) * 0.5f, S - 0.5f * e, h);
            break;
        }
    }
}

void FilmFrameStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    const auto& lin = srgb_to_linear_table();
    // u is the row's pixel centre in full-frame coordinates; in portrait it becomes px, and the
    // column, flipped against full_width_, becomes py.
    const float u = float(y) + origin_y_ + 0.5f;
    const std::vector<const EdgeGlyph*> items = row_frame_items(glyphs_, u, portrait_);
    const float S = short_side_, e = border_px_;
    for (std::size_t x = 0; x < n; ++x) {
        const float t = float(x) + origin_x_ + 0.5f;
        const float px = portrait_ ? u : t;
        const float py = portrait_ ? full_width_ - t : u;
        const float d = rounded_box_distance(px, py, centre_x_, centre_y_, window_half_w_, window_half_h_, window_radius_);
        const float cov = coverage_of(d);
        // Exposed film35 only frames the strips beyond e, where cov is 1 because the window
        // overhangs them, so the photo stays under the holes and text; in all other cases any
        // pixel not fully inside the window is frame.
        const bool frame = exposed_ ? (py < e || py > S - e || cov < 1.0f) : cov < 1.0f;
        // Window pixels are copied when there is no shadow or when they lie more than six shadow
        // widths deep, where exp(-6) is below 0.003.
        if (!frame && (!(shadow_width_ > 0.0f) || -d > 6.0f * shadow_width_)) {
            dst[x] = src[x];
            continue;
        }
        const Rgb p = src[x];
        Colour c{lin[p.r], lin[p.g], lin[p.b]};
        if (shadow_width_ > 0.0f) {
            // The shadow darkens by shadow_strength_ at the window edge and decays with depth; one
            // shadow width in, a strength of 0.35 leaves a factor of 1 - 0.35 * exp(-1), about
            // 0.87.
            const float k = 1.0f - shadow_strength_ * std::exp(std::min(d, 0.0f) / shadow_width_);
            for (float& v : c) v *= k;
        }
        if (frame) {
            // Colours build up in order in linear light: shadow, film base mixed by window
            // coverage, then holes and text painted on top.
            for (int i = 0; i < 3; ++i) c[i] = film_color_[i] + (c[i] - film_color_[i]) * cov;
            if (sprocket_pitch_ > 0.0f) {
                // Picks the nearest hole by rounding, in the hole row on this pixel's half of the
                // strip; film35 is the only style that sets a pitch.
                const float k = std::round((px - sprocket_phase_) / sprocket_pitch_);
                const float hx = k * sprocket_pitch_ + sprocket_phase_;
                const float hy = py < centre_y_ ? sprocket_row_top_ : sprocket_row_bottom_;
                const float h = coverage_of(
                    rounded_box_distance(px, py, hx, hy, sprocket_half_w_, sprocket_half_h_, sprocket_radius_));
                if (h > 0.0f)
                    for (int i = 0; i < 3; ++i) c[i] = c[i] + (sprocket_color_[i] - c[i]) * h;
            }
            const float tc = edge_text_coverage(items, px, py);
            if (tc > 0.0f)
                for (int i = 0; i < 3; ++i) c[i] = c[i] + (print_color_[i] - c[i]) * tc;
        }
        dst[x] = Rgb{linear_to_srgb8(c[0]), linear_to_srgb8(c[1]), linear_to_srgb8(c[2])};
    }
}

const FilterSchema& FilmFrameFactory::schema() const {
    static const FilterSchema s = build_film_frame_schema();
    return s;
}

Result<FilterBox, CoreError> FilmFrameFactory::create(const ParamMap& params) const {
    const FilterSchema& sc = schema();
    FilmFrameFilter::Settings s;
    const std::string_view style = param_select(sc, params, "style");
    s.style = style == "slide" ? FilmFrameStyle::Slide : style == "medium" ? FilmFrameStyle::Medium : FilmFrameStyle::Film35;
    // The border is clamped to 1..40 % of the short side, a wider range than the slider's 5..25.
    s.border = float(std::min(std::max(param_number(sc, params, "border") / 100.0, 0.01), 0.4));
    const std::string_view text = param_select(sc, params, "text");
    // Any other text choice falls back to "COLOR 400".
    s.text = text == "safety" ? "SAFETY FILM" : text == "none" ? "" : text == "pan" ? "PAN 400" : "COLOR 400";
    // The number is rounded and clamped to 0..99; 0 draws no number.
    s.number = uint32_t(std::min(std::max(std::round(param_number(sc, params, "number")), 0.0), 99.0));
    s.exposed = param_bool(sc, params, "exposed");
    s.white_holes = param_select(sc, params, "holes") == "white";
    return make_filter<FilmFrameFilter>(std::move(s));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(film_frame, FilmFrameFactory)
