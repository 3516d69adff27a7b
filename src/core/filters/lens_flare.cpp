/*
 * Adds a lens flare to the photo: bright lights are found on a reduced light plane, and each light
 * is turned into a glow, a ring and a set of ghosts placed along the line through the frame's
 * centre. detect_flare_sources turns the plane's peaks into lights with a position, an energy and
 * a colour; build_elements turns those into elements with boxes in full-frame pixels; the stage
 * adds, row by row, every element whose box touches the row, in linear light. analyze can measure
 * the median and the lights once, and the adopt methods carry them over from an earlier filter so
 * a render need not detect them again.
 */
#include "core/filters/lens_flare.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/alloc.h"
#include "core/colour.h"
#include "core/lowres.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

constexpr float PI = 3.14159265f;
constexpr float TWO_PI = 6.2831853f;
constexpr float SQRT_PI = 1.7724539f;
// The glow's box reaches 8 radii; from 4 radii out its profile fades to 0.
constexpr float GLOW_HALF_BOX = 8.0f;
// Glow widths from which the fade begins; at GLOW_HALF_BOX it reaches 0.
constexpr float GLOW_FADE_FROM = 4.0f;

// A ghost template: t places it on the line from the frame's centre through the light (negative
// values fall on the other side), size is its radius as a share of the long edge before the
// ghost-size scale, r, g, b tint it, and ring draws it as a ring instead of a polygon.
struct Ghost {
    float t, size, r, g, b, intensity;
    bool ring;
};

constexpr Ghost GHOSTS[8] = {
    {0.35f, 0.01f, 0.45f, 1.0f, 0.55f, 0.9f, false},  {-0.18f, 0.006f, 1.0f, 0.75f, 0.35f, 0.5f, false},
    {-0.42f, 0.022f, 0.95f, 0.45f, 1.0f, 0.45f, false}, {-0.7f, 0.04f, 0.45f, 0.65f, 1.0f, 0.35f, true},
    {-0.95f, 0.016f, 0.4f, 1.0f, 0.85f, 0.6f, false},  {-1.3f, 0.065f, 0.7f, 0.55f, 1.0f, 0.18f, false},
    {0.62f, 0.028f, 1.0f, 0.6f, 0.3f, 0.3f, true},     {-1.65f, 0.03f, 1.0f, 0.55f, 0.25f, 0.4f, false},
};

uint32_t floor_u32(float v) noexcept { return sat_cast<uint32_t>(std::floor(v)); }
uint32_t ceil_u32(float v) noexcept { return sat_cast<uint32_t>(std::ceil(v)); }

// What the pixel loop needs of an element beyond the element itself, worked
// out once per render: for a ghost the blade angle, the flat-side factor
// and per channel the edge H, the soft band's start lo and its width span;
// nothing for rings and glows.
struct ElementShape {
    float sector = 0.0f;  // 2 pi / blades
    float F = 1.0f;       // cos(pi / blades), 1 for a round ghost
    std::array<float, 3> H{}, lo{}, span{};
};

// Only ghosts (kind 0) get a shape. F is the ratio of a regular polygon's edge distance to its
// corner radius; each channel's edge H = F R has a soft band 0.12 R wide centred on it. With R =
// 100 and 6 blades: F = 0.866, H = 86.6, lo = 80.6, span = 12. With fewer than 3 blades the ghost
// is round: F = 1 and H = R.
ElementShape element_shape(const FlareElement& e) noexcept {
    ElementShape sh;
    if (e.kind != 0) return sh;
    if (e.blades >= 3) {
        sh.sector = TWO_PI / float(e.blades);
        sh.F = std::cos(PI / float(e.blades));
    }
    for (std::size_t k = 0; k < 3; ++k) {
        const float R = e.radius[k];
        const float H = sh.F * R;
        const float s = R * 0.12f * 0.5f;
        sh.H[k] = H;
        sh.lo[k] = H - s;
        sh.span[k] = (H + s) - sh.lo[k];
    }
    return sh;
}

// Adds a ring's three channels at distance d to a.
void add_ring(const FlareElement& e, float d, float* a) noexcept {
    for (std::size_t k = 0; k < 3; ++k) {
        const float q = (d - e.radius[k]) / e.width;
        a[k] += std::exp(-(q * q)) * e.intensity[k];
    }
}

// Adds a glow's three channels at distance d to a; the profile's shape is
// the same for the three, only the intensity differs.
void add_glow(const FlareElement& e, float d, float* a) noexcept {
    // The profile 1 / (1 + b^2)^2 in widths from the centre integrates over the plane to pi times
    // the width squared, which build_elements divides out.
    const float b = d / e.width;
    const float t = b * b + 1.0f;
    const float shape = 1.0f / (t * t);
    // Written as a negation so a NaN distance also takes this branch.
    if (!(b > GLOW_FADE_FROM)) {
        for (std::size_t k = 0; k < 3; ++k) a[k] += shape * e.intensity[k];
        return;
    }
    // Beyond half the box the profile fades to 0 at its edge (8 radii),
    // smoothly (smootherstep), so the box leaves no square outline.
    const float u = std::min((b - GLOW_FADE_FROM) / (GLOW_HALF_BOX - GLOW_FADE_FROM), 1.0f);
    // Smootherstep 6u^5 - 15u^4 + 10u^3, subtracted from 1: at 6 widths u is 0.5 and the fade is
    // 0.5; from 8 widths on u is clamped to 1 and the fade is 0.
    const float fade = 1.0f - ((u * 6.0f - 15.0f) * u + 10.0f) * (u * u * u);
    for (std::size_t k = 0; k < 3; ++k) a[k] += shape * e.intensity[k] * fade;
}

// Adds a ghost's three channels at offset (dx, dy), distance d, to a.
void add_ghost(const FlareElement& e, const ElementShape& sh, float dx, float dy, float d, float* a) noexcept {
    // Round ghosts use the plain distance; polygon ghosts use the distance projected on the normal
    // of the nearest edge, so that a constant dp traces the polygon.
    float dp = d;
    if (e.blades >= 3) {
        // The polygon is turned by 0.3 radians; theta reduced modulo the sector lies in [0,
        // sector), and shifting by half a sector makes the cosine's argument run from minus to
        // plus half a sector, largest (1) at the middle of an edge.
        const float theta = std::atan2(dy, dx) - 0.3f;
        const float g = sh.sector;
        dp = d * std::cos(-0.5f * g + (theta - std::floor(theta / g) * g));
    }
    for (std::size_t k = 0; k < 3; ++k) {
        const float H = sh.H[k];
        // Smoothstep across the soft band: K is 0 inside lo and 1 beyond lo + span, so 1 - K keeps
        // the disc and fades its rim.
        const float u = std::clamp((dp - sh.lo[k]) / sh.span[k], 0.0f, 1.0f);
        const float K = u * u * (3.0f - 2.0f * u);
        if (1.0f - K > 0.0f) {
            // The level rises from 0.75 at the centre to 1 at the edge (0.25 q^6 + 0.75), a
            // brighter rim; q is capped at 1 inside the soft band.
            const float q = std::min(dp / H, 1.0f);
            const float q2 = q * q;
            const float q6 = q2 * q2 * q2;
            a[k] += (0.25f * q6 + 0.75f) * (1.0f - K) * e.intensity[k];
        }
    }
}

// Holds only the elements whose boxes touch the render buffer, with the ghost shapes computed once
// in the same order, so shapes_[i] belongs to elements_[i].
class LensFlareStage final : public Stage {
public:
    LensFlareStage(std::vector<FlareElement> elements, float ox, float oy)
        : elements_(std::move(elements)), ox_(ox), oy_(oy) {
        for (const FlareElement& e : elements_) shapes_.push_back(element_shape(e));
    }

    // y is a buffer row; adding the origin and 0.5 gives the row centre in full-frame pixels, the
    // coordinates the elements are built in.
    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        copy_row(src, dst);
        const float yc = (float(y) + oy_) + 0.5f;
        const std::size_t n = std::min(src.size(), dst.size());
        std::vector<float> acc;
        for (std::size_t i = 0; i < elements_.size(); ++i) {
            const FlareElement& e = elements_[i];
            if (!(e.y0 <= yc && yc <= e.y1)) continue;
            // The accumulator is only allocated once some element covers the row; rows with none
            // stay the copy.
            if (acc.empty()) acc.assign(3 * n, 0.0f);
            // The element's box is turned into buffer columns and clipped to the row width.
            const std::size_t xa = std::min<std::size_t>(floor_u32(e.x0 - ox_), n);
            const std::size_t xb = std::min<std::size_t>(ceil_u32(e.x1 - ox_), n);
            const float dy = yc - e.cy;
            for (std::size_t x = xa; x < xb; ++x) {
                const float dx = ((float(x) + ox_) + 0.5f) - e.cx;
                const float d = std::hypot(dx, dy);
                float* a = acc.data() + 3 * x;
                if (e.kind == 0)
                    add_ghost(e, shapes_[i], dx, dy, d, a);
                else if (e.kind == 1)
                    add_ring(e, d, a);
                else if (e.kind == 2)
                    add_glow(e, d, a);
            }
        }
        if (acc.empty()) return;
        const auto& lin = srgb_to_linear_table();
        // Each channel's sum is clamped at 0 and added to the pixel's linear value before
        // converting back to sRGB; pixels with no positive channel keep the copy unchanged.
        for (std::size_t x = 0; x < n; ++x) {
            const float* a = acc.data() + 3 * x;
            if (!(a[0] > 0.0f) && !(a[1] > 0.0f) && !(a[2] > 0.0f)) continue;
            const Rgb p = src[x];
            dst[x] = Rgb{linear_to_srgb8(std::max(a[0], 0.0f) + lin[p.r]), linear_to_srgb8(std::max(a[1], 0.0f) + lin[p.g]),
                         linear_to_srgb8(std::max(a[2], 0.0f) + lin[p.b])};
        }
    }

private:
    std::vector<FlareElement> elements_;
    std::vector<ElementShape> shapes_;
    float ox_;
    float oy_;
};

using LensFlareIdentityStage = IdentityStage<LensFlareFilter>;

}  // namespace

// A cell is a peak when its value is positive and no in-frame neighbour among its eight is larger;
// equal neighbours do not exclude it, so a flat top can give several peaks.
bool is_flare_peak(std::span<const float> P, std::size_t w, std::size_t h, std::size_t index) noexcept {
    const float v = P[index];
    if (!(v > 0.0f)) return false;
    const int64_t cx = int64_t(index % w), cy = int64_t(index / w);
    for (int64_t dy = -1; dy <= 1; ++dy)
        for (int64_t dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const int64_t x = cx + dx, y = cy + dy;
            if (x < 0 || y < 0 || x >= int64_t(w) || y >= int64_t(h)) continue;
            if (v < P[std::size_t(y) * w + std::size_t(x)]) return false;
        }
    return true;
}

// Mean linear RGB of the image pixels under one plane cell; the last column ends at cell_x_end,
// the others where the next column starts.
std::array<float, 3> flare_cell_linear_rgb(const LowresGrid& g, const RgbImage& image, std::size_t index) noexcept {
    // The cell's span and its sums as reduce_cells_by_row makes them: row by
    // row, each from the left, then times the reciprocal of the count.
    const std::size_t pw = g.plane_width;
    const std::size_t i = index % pw, j = index / pw;
    const uint32_t x0 = g.cell_x_start(i), x1 = i + 1 < pw ? g.cell_x_start(i + 1) : g.cell_x_end(pw - 1);
    const uint32_t y0 = g.cell_y_start(j), y1 = g.cell_y_end(j);
    const auto& lin = srgb_to_linear_table();
    std::array<float, 3> s{0.0f, 0.0f, 0.0f};
    for (uint32_t y = y0; y < y1; ++y) {
        const PixelSlice row = image.row(y);
        for (uint32_t x = x0; x < x1; ++x) {
            s[0] += lin[row[x].r];
            s[1] += lin[row[x].g];
            s[2] += lin[row[x].b];
        }
    }
    uint64_t count = uint64_t(x1 - x0) * uint64_t(y1 - y0);
    // A cell with no pixels divides by 1 and yields black instead of NaN.
    if (count == 0) count = 1;
    const float inv = 1.0f / float(count);
    for (float& v : s) v *= inv;
    return s;
}

Result<std::vector<LightSource>, CoreError> detect_flare_sources(const LightsSettings& settings, const RgbImage& image,
                                                                 uint64_t lights) {
    // The plane's reduction factor keeps its long side near 512 cells: a long edge of 4000 gives f
    // = 8 and 500 cells.
    const float M = float(std::max(image.width(), image.height()));
    const uint32_t f = std::max<uint32_t>(ceil_u32(M / 512.0f), 1);
    const LowresGrid grid = LowresGrid::create(image.width(), image.height(), f);
    const Plane P = KARVELO_TRY(extract_lights(settings, image, grid, M));
    const std::size_t pw = grid.plane_width, ph = grid.plane_height;

    struct Candidate {
        float value;
        uint64_t index;
    };
    std::vector<Candidate> cands;
    for (std::size_t i = 0; i < P.size(); ++i)
        if (is_flare_peak(P, pw, ph, i)) cands.push_back(Candidate{P[i], i});
    // Strongest peaks first; float_total_key gives a total order on the values, and ties go to the
    // lower index, so the order is deterministic.
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        const uint32_t ka = float_total_key(a.value), kb = float_total_key(b.value);
        if (ka != kb) return ka > kb;
        return a.index < b.index;
    });

    // F is the half-size in cells of the window a light is measured over, at least 1; S keeps
    // taken lights at least 4% of the long edge apart, and t converts cell units to fractions of
    // the long edge.
    const int64_t F = std::max<int64_t>(sat_cast<int64_t>(std::round(settings.size * M / float(f))), 1);
    const float S = 0.04f * M / float(f);
    const float t = float(f) / M;
    // The lights taken, in candidate order: each peak not near one taken
    // before, until there are four times as many as asked for.
    std::vector<std::pair<float, float>> accepted;
    // Taking four times as many lights as asked for lets the final choice by window energy differ
    // from the order by peak height; the multiplication saturates instead of overflowing.
    const uint64_t cap = lights > UINT64_MAX / 4 ? UINT64_MAX : 4 * lights;
    for (const Candidate& c : cands) {
        if (accepted.size() >= cap) break;
        const int64_t cx = int64_t(c.index % pw), cy = int64_t(c.index / pw);
        bool near_one = false;
        for (const auto& [ax, ay] : accepted)
            if (std::hypot(float(cx) - ax, float(cy) - ay) < S) {
                near_one = true;
                break;
            }
        if (!near_one) accepted.emplace_back(float(cx), float(cy));
    }
    struct Window {
        int64_t r0, r1, c0, c1;
    };
    auto window_of = [&](const std::pair<float, float>& a) {
        const int64_t cx = int64_t(a.first), cy = int64_t(a.second);
        return Window{std::max<int64_t>(0, cy - F), std::min<int64_t>(int64_t(ph) - 1, cy + F),
                      std::max<int64_t>(0, cx - F), std::min<int64_t>(int64_t(pw) - 1, cx + F)};
    };
    // Only the lit cells around the lights taken need their colour: those
    // are measured (in parallel, each on its own) instead of the whole plane.
    std::vector<uint8_t> needed = KARVELO_TRY(try_make_vector<uint8_t>(P.size()));
    std::vector<uint32_t> lit;
    for (const auto& a : accepted) {
        const Window w = window_of(a);
        for (int64_t row = w.r0; row <= w.r1; ++row)
            for (int64_t col = w.c0; col <= w.c1; ++col) {
                const std::size_t i = std::size_t(row) * pw + std::size_t(col);
                // needed marks cells already listed, so overlapping windows measure each cell
                // once; cells with no light are skipped because they carry no weight later.
                if (!(P[i] > 0.0f) || needed[i] != 0) continue;
                needed[i] = 1;
                lit.push_back(uint32_t(i));
            }
    }
    std::vector<float> rgb = KARVELO_TRY(try_make_vector<float>(3 * P.size()));
    // Each task writes only its own cells' three floats, so the parallel chunks of 64 never write
    // the same place.
    par::for_range(lit.size(), 64, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
            const std::array<float, 3> v = flare_cell_linear_rgb(grid, image, lit[k]);
            std::copy(v.begin(), v.end(), rgb.begin() + std::ptrdiff_t(3 * std::size_t(lit[k])));
        }
    });

    struct Record {
        float energy;
        LightSource light;
    };
    std::vector<Record> records;
    for (const auto& a : accepted) {
        const Window w = window_of(a);
        // Each light's window gives its energy E (sum of the plane), its light-weighted centroid
        // and its light-weighted colour. E is above 0 because the peak cell lies in its own window
        // with a positive value.
        float E = 0, Sx = 0, Sy = 0, SR = 0, SG = 0, SB = 0;
        for (int64_t row = w.r0; row <= w.r1; ++row)
            for (int64_t col = w.c0; col <= w.c1; ++col) {
                const std::size_t i = std::size_t(row) * pw + std::size_t(col);
                const float p = P[i];
                if (!(p > 0.0f)) continue;
                E += p;
                Sx += (float(col) + 0.5f) * p;
                Sy += (float(row) + 0.5f) * p;
                SR += p * rgb[3 * i];
                SG += p * rgb[3 * i + 1];
                SB += p * rgb[3 * i + 2];
            }
        // The colour is scaled so its largest channel is 1; the floor avoids dividing by zero for
        // a black light.
        const float m = std::max(std::max(std::max(std::max(SR, 0.0f), SG), SB), 0.000001f);
        // Position in fractions of the long edge (cell centroid times f / M) and energy in the
        // square of that unit, the units build_elements works in.
        records.push_back(Record{E, LightSource{Sx / E * t, Sy / E * t, E * t * t, SR / m, SG / m, SB / m}});
    }
    // Stable so lights of equal energy keep the candidate order; only the first `lights` of them
    // are returned.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.energy > b.energy; });
    std::vector<LightSource> out;
    for (std::size_t i = 0; i < records.size() && i < lights; ++i) out.push_back(records[i].light);
    return out;
}

FilterSchema build_lens_flare_schema() {
    using namespace schema;
    return filter("lens_flare", 1, "flr")
        .add(lights_sources_group())
        .add(group("flare", "flrGroup",
                   {
                       slider("lights", "flrLights", 1, 5, 1, 1).with_hint(),
                       slider("strength", "flrStrength", 0, 100, 1, 50, SliderUnit::Percent).with_hint(),
                       slider("ghost_size", "flrSize", 25, 300, 5, 100, SliderUnit::Percent).with_hint(),
                       select("blades", "flrBlades",
                              {{"round", "flrBladesRound"},
                               {"5", "flrBlades5"},
                               {"6", "flrBlades6"},
                               {"7", "flrBlades7"},
                               {"8", "flrBlades8"}},
                              "6")
                           .with_hint(),
                       slider("dispersion", "flrDispersion", 0, 100, 1, 40, SliderUnit::Percent).with_hint(),
                       slider("ring", "flrRing", 0, 100, 1, 0, SliderUnit::Percent).with_hint(),
                       slider("glow", "flrGlow", 0, 100, 1, 25, SliderUnit::Percent).with_hint(),
                   }));
}

// The adopted median is taken out and cleared here, so it serves one analysis only.
Result<void, CoreError> LensFlareFilter::analyze(const RgbImage& image) {
    // The median and the lights are stored together, and a failed detection
    // leaves neither: the filter is then as if never analysed, and renders
    // measure the image they are given instead of keeping an earlier photo's
    // lights.
    LightsSettings measured = settings;
    const std::optional<float> adopted = std::exchange(adopted_median_, std::nullopt);
    measured.cached_median = adopted ? *adopted : auto_headroom_estimate(image);
    auto found = detect_flare_sources(measured, image, lights);
    if (!found) {
        settings.cached_median.reset();
        sources.reset();
        return err(std::move(found).error());
    }
    settings = measured;
    sources = std::move(found).value();
    return {};
}

// The lights are found with the "sources" group and the count; the median
// reads the image alone.
std::span<const std::string_view> LensFlareFilter::analysis_params() const {
    static constexpr std::string_view ids[] = {"threshold", "headroom", "auto_headroom", "size", "lights"};
    return ids;
}

// Moves the earlier filter's lights out of it, leaving it without; returns true only when both the
// lights and the median came over.
bool LensFlareFilter::adopt_analysis(Filter& earlier) noexcept {
    auto* e = dynamic_cast<LensFlareFilter*>(&earlier);
    if (e == nullptr) return false;
    settings.cached_median = e->settings.cached_median;
    sources = std::exchange(e->sources, std::nullopt);
    return sources.has_value() && settings.cached_median.has_value();
}

// The median reads the image alone; the lights depend on the parameters.
void LensFlareFilter::adopt_image_measures(const Filter& earlier) noexcept {
    const auto* e = dynamic_cast<const LensFlareFilter*>(&earlier);
    if (e != nullptr) adopted_median_ = e->settings.cached_median;
}

// Each intensity is the light's energy times the control, divided by the element's footprint in
// long-edge units, so the light an element adds does not grow with its size. A glow's footprint is
// pi times its width squared; a Gaussian ring's is about 2 pi R width sqrt(pi); a disc ghost's is
// pi times its radius squared.
std::vector<FlareElement> LensFlareFilter::build_elements(std::span<const LightSource> found,
                                                          const RenderView& view) const {
    const float gs = ghost_size, L = view.long_edge;
    const float ccx = view.full_width * 0.5f, ccy = view.full_height * 0.5f;
    const float d6 = 0.06f * dispersion;
    const float rg = 0.006f * gs * L;
    const float ng_k = 0.006f * gs;
    const float Ng = PI * (ng_k * ng_k);
    const float R = 0.08f * gs * L;
    // Dispersion splits the radii per channel, red widest and blue narrowest: at 40% d6 is 0.024,
    // so red is 2.4% larger and blue 2.4% smaller.
    const std::array<float, 3> ring_r{R * (1.0f + d6), R, R * (1.0f - d6)};
    const float w = std::max(0.004f * gs * L, 0.5f);
    const float Nr = 0.08f * gs * TWO_PI * (0.004f * gs) * SQRT_PI;
    // A ring's box reaches three widths beyond its largest radius, where the Gaussian has fallen
    // to about e^-9.
    const float ring_half = 3.0f * w + std::max({R * (1.0f - d6), R, R * (1.0f + d6), 0.0f});
    std::vector<FlareElement> out;
    for (const LightSource& s : found) {
        // From fractions of the long edge back to full-frame pixels.
        const float px = s.x * L, py = s.y * L;
        if (glow > 0.0f) {
            FlareElement e;
            e.kind = 2;
            e.width = rg;
            e.cx = px, e.cy = py;
            const float I = s.weight * (0.6f * glow) / Ng;
            e.intensity = {I * s.r, I * s.g, I * s.b};
            const float half = GLOW_HALF_BOX * rg;
            e.x0 = px - half, e.x1 = px + half, e.y0 = py - half, e.y1 = py + half;
            out.push_back(e);
        }
        if (ring > 0.0f) {
            FlareElement e;
            e.kind = 1;
            e.width = w;
            e.cx = px, e.cy = py;
            e.radius = ring_r;
            const float I = s.weight * (0.75f * ring) / Nr;
            e.intensity = {I * s.r, I * s.g, I * s.b};
            e.x0 = px - ring_half, e.x1 = px + ring_half, e.y0 = py - ring_half, e.y1 = py + ring_half;
            out.push_back(e);
        }
        if (strength > 0.0f) {
            for (const Ghost& gh : GHOSTS) {
                FlareElement e;
                const float K = gh.size * gs;
                const float Rg = K * L;
                // Ghosts sit on the line from the frame's centre through the light: t = 1 would be
                // the light itself and t = -1 its mirror image through the centre.
                e.cx = ccx + gh.t * (px - ccx);
                e.cy = ccy + gh.t * (py - ccy);
                e.radius = {Rg * (1.0f + d6), Rg, Rg * (1.0f - d6)};
                const float rmax = std::max({e.radius[0], e.radius[1], e.radius[2], 0.0f});
                float N, half;
                if (gh.ring) {
                    e.kind = 1;
                    e.width = std::max(0.08f * Rg, 0.5f);
                    N = (K * TWO_PI) * (K * 0.08f) * SQRT_PI;
                    half = 3.0f * e.width + rmax;
                } else {
                    e.kind = 0;
                    e.blades = blades;
                    N = PI * (K * K);
                    // A polygon ghost ends at most 0.06 R beyond its corner radius, inside 1.12
                    // times the largest radius.
                    half = 1.12f * rmax;
                }
                const float I = gh.intensity * (0.4f * strength) * s.weight / N;
                e.intensity = {I * gh.r * s.r, I * gh.g * s.g, I * gh.b * s.b};
                e.x0 = e.cx - half, e.x1 = e.cx + half, e.y0 = e.cy - half, e.y1 = e.cy + half;
                out.push_back(e);
            }
        }
    }
    return out;
}

Result<StageBox, CoreError> LensFlareFilter::prepare(const RgbImage& src, const RenderView& view) const {
    // With all three amounts at 0 nothing is added, and the stage passes pixels through without
    // detecting lights.
    if (!(strength > 0.0f) && !(ring > 0.0f) && !(glow > 0.0f)) return make_stage<LensFlareIdentityStage>();
    std::vector<LightSource> found;
    if (sources) {
        found = *sources;
    } else {
        // Without analysed lights, detection runs on the image given to this render.
        found = KARVELO_TRY(detect_flare_sources(settings, src, lights));
    }
    std::vector<FlareElement> all = build_elements(found, view);
    const float ox = view.origin_x, oy = view.origin_y;
    const float w = float(src.width()), h = float(src.height());
    std::vector<FlareElement> kept;
    for (const FlareElement& e : all)
        if (e.x1 >= ox && ox + w >= e.x0 && e.y1 >= oy && oy + h >= e.y0) kept.push_back(e);
    return make_stage<LensFlareStage>(std::move(kept), ox, oy);
}

const FilterSchema& LensFlareFactory::schema() const {
    static const FilterSchema s = build_lens_flare_schema();
    return s;
}

Result<FilterBox, CoreError> LensFlareFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    auto f = std::make_unique<LensFlareFilter>();
    f->settings = read_lights_settings(s, params);
    // The light count is rounded and kept at 1 or more.
    f->lights = std::max<uint64_t>(sat_cast<uint64_t>(std::round(param_number(s, params, "lights"))), 1);
    f->strength = static_cast<float>(param_number(s, params, "strength") / 100.0);
    f->ghost_size = static_cast<float>(param_number(s, params, "ghost_size") / 100.0);
    f->dispersion = static_cast<float>(param_number(s, params, "dispersion") / 100.0);
    f->ring = static_cast<float>(param_number(s, params, "ring") / 100.0);
    f->glow = static_cast<float>(param_number(s, params, "glow") / 100.0);
    // A blades choice that parses completely as a number gives that blade count; "round" fails to
    // parse and gives 0, a round ghost.
    const std::string_view b = param_select(s, params, "blades");
    uint32_t blades = 0;
    const auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), blades);
    f->blades = (ec == std::errc() && end == b.data() + b.size()) ? blades : 0;
    return FilterBox(std::move(f));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(lens_flare, karvelo::LensFlareFactory)
