/*
 * Reduces an image to a small palette or to a few levels per channel, with optional ordered
 * dithering. The factory turns the parameters into a mode (0 adaptive, 1 levels, 2 fixed), a
 * choice and a level count. For mode 0, analyze builds a median-cut palette, which a later filter
 * may take over through adopt_analysis. The stage built by prepare picks its palette or level
 * step, sizes the Bayer cell from the dot fraction and the long edge, and fills the dither tables
 * once. stage_row then maps every pixel through the nearest-entry cube or the levels.
 */
#include "core/filters/color_reduction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

// An 8x8 ordered-dither matrix holding each value 0..63 once; the stage turns entry v into an
// offset ((v + 0.5) / 64 - 0.5) * amplitude, so entry 0 gives -0.4921875 * amplitude and entry 63
// gives +0.4921875 * amplitude.
constexpr uint8_t BAYER[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},     {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},  {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},    {63, 31, 55, 23, 61, 29, 53, 21},
};

FilterSchema build_color_reduction_schema() {
    using namespace schema;
    // The dither and dot sliders are percentages; create divides both by 100, so the dot size
    // becomes a fraction of the long edge between 0.0002 and 0.005.
    return filter("color_reduction", 1, "pal")
        .add(group("palette", "palGroup",
                   {
                       select("palette", "palPalette",
                              {{"adaptive", "palAdaptive"},
                               {"levels", "palLevelsOption"},
                               {"one_bit", "palOneBit"},
                               {"game_boy", "palGameBoy"},
                               {"cga", "palCga"},
                               {"ega", "palEga"},
                               {"pico8", "palPico8"}},
                              "adaptive")
                           .with_hint(),
                       slider("colors", "palColors", 2, 256, 1, 16).with_hint().shown_if("palette", "adaptive"),
                       slider("levels", "palLevels", 2, 16, 1, 4).with_hint().shown_if("palette", "levels"),
                   }))
        .add(group("dither", "palGroupDither",
                   {
                       slider("dither", "palDither", 0, 100, 1, 50, SliderUnit::Percent).with_hint(),
                       slider("dot", "palDot", 0.02, 0.5, 0.01, 0.1, SliderUnit::Percent).with_hint(),
                   }));
}

std::vector<Rgb> hex_colours(std::initializer_list<uint32_t> hex) {
    std::vector<Rgb> out;
    // Unpacks 0xRRGGBB by shifting; the uint8_t casts keep only the low byte, so 0x0000AA gives
    // {0, 0, 0xAA}.
    for (uint32_t h : hex) out.push_back(Rgb{uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)});
    return out;
}

uint32_t key_field(uint32_t key, int axis) noexcept {
    // Keys pack 5-bit channels as r << 10 | g << 5 | b; axis 0 reads red, 1 green and 2 blue.
    return axis == 0 ? (key >> 10) & 31u : axis == 1 ? (key >> 5) & 31u : key & 31u;
}

}  // namespace

Palette prepare_palette(std::vector<Rgb> entries) {
    Palette p;
    p.entries = std::move(entries);
    // With no entries the cube stays all zeros and spread stays 0.
    p.cube.assign(std::size_t(64) * 64 * 64, 0);
    const std::vector<Rgb>& e = p.entries;
    if (!e.empty()) {
        // Each call gets a run [b, end) of red indices and writes only the cube cells with those
        // reds, so concurrent calls never write the same cell.
        par::for_range(64, 1, [&](std::size_t b, std::size_t end) {
            // The 64 cells of one (r, g) line side by side: each entry's red
            // and green terms are the same along the line, and every cell
            // still compares the entries in order with the same distance.
            std::array<float, 64> best;
            std::array<uint32_t, 64> best_i;
            for (std::size_t ri = b; ri < end; ++ri) {
                // A cell's centre is the middle of its four codes, e.g. ri = 2 covers codes 8..11
                // and centres at 9.5.
                const float rc = float(4 * ri) + 1.5f;
                for (uint32_t gi = 0; gi < 64; ++gi) {
                    const float gc = float(4 * gi) + 1.5f;
                    best.fill(std::numeric_limits<float>::infinity());
                    best_i.fill(0);
                    // At least the largest of the line's best distances (they only fall).
                    float worst = std::numeric_limits<float>::infinity();
                    for (std::size_t i = 0; i < e.size(); ++i) {
                        const float rbar = (rc + float(e[i].r)) / 2.0f;
                        const float dr = rc - float(e[i].r), dg = gc - float(e[i].g);
                        // The weights depend only on the red mean, so they are computed once per
                        // entry for the whole blue line; the distance is 4 dg² + (2 + rbar/256)
                        // dr² + (2 + (255 - rbar)/256) db².
                        const float blue_weight = 2.0f + (255.0f - rbar) / 256.0f;
                        const float rest = 4.0f * (dg * dg) + (rbar / 256.0f + 2.0f) * (dr * dr);
                        // Every distance of this entry on the line is its blue term (never
                        // negative) added to rest, so at least rest: no cell it cannot beat.
                        if (rest >= worst) continue;
                        const float eb = float(e[i].b);
                        for (uint32_t bi = 0; bi < 64; ++bi) {
                            const float db = (float(4 * bi) + 1.5f) - eb;
                            const float d = blue_weight * (db * db) + rest;
                            // The strict comparison keeps the lower entry index on ties.
                            const bool nearer = d < best[bi];
                            best[bi] = nearer ? d : best[bi];
                            best_i[bi] = nearer ? uint32_t(i) : best_i[bi];
                        }
                        // worst is recomputed after every entry that was tried, so later entries
                        // are skipped against the current bests.
                        worst = best[0];
                        for (uint32_t bi = 1; bi < 64; ++bi) worst = std::max(worst, best[bi]);
                    }
                    // Same layout as palette_lookup: red * 4096 + green * 64 + blue.
                    for (uint32_t bi = 0; bi < 64; ++bi) p.cube[ri * 4096 + gi * 64 + bi] = uint8_t(best_i[bi]);
                }
            }
        });
    }
    // spread is the median distance from each entry to its nearest other entry, divided by
    // sqrt(3). For black and white, each nearest distance is sqrt(3 * 255²) ≈ 441.7, so spread is
    // 255. Duplicate entries give distance 0; fewer than two entries leave spread 0, and then the
    // stage does not dither.
    if (e.size() >= 2) {
        std::vector<float> nearest;
        for (std::size_t i = 0; i < e.size(); ++i) {
            float best = std::numeric_limits<float>::infinity();
            for (std::size_t j = 0; j < e.size(); ++j) {
                if (j == i) continue;
                const float dr = float(e[i].r) - float(e[j].r), dg = float(e[i].g) - float(e[j].g),
                            db = float(e[i].b) - float(e[j].b);
                best = std::min(best, std::sqrt(dr * dr + dg * dg + db * db));
            }
            if (std::isfinite(best)) nearest.push_back(best);
        }
        std::sort(nearest.begin(), nearest.end());
        // For an even count this takes the upper middle: with four distances it takes index 2.
        if (!nearest.empty()) p.spread = nearest[nearest.size() / 2] / 1.7320508f;
    }
    return p;
}

std::vector<Rgb> build_adaptive_palette(const RgbImage& image, uint64_t wanted) {
    const double area = double(image.width()) * double(image.height());
    // The sampling stride keeps the sample count near 2^20 or below. For 4000x3000, sqrt(12e6 /
    // 2^20) ≈ 3.38, which rounds up to 4, so 1000 x 750 pixels are read. An empty image gives
    // stride 1 and no samples.
    const uint32_t s = std::max<uint32_t>(sat_cast<uint32_t>(std::ceil(std::sqrt(area * 0x1p-20))), 1u);
    std::vector<uint32_t> counts(32768, 0);
    std::vector<std::array<uint64_t, 3>> sums(32768, {0, 0, 0});
    for (uint32_t y = 0; y < image.height(); y += s) {
        const PixelSlice row = image.row(y);
        for (uint32_t x = 0; x < image.width(); x += s) {
            const Rgb p = row[x];
            // Colours are binned to 5 bits per channel (32768 bins), while sums keep the full
            // 8-bit values so that box means stay exact.
            const uint32_t key = uint32_t(p.r >> 3) << 10 | uint32_t(p.g >> 3) << 5 | uint32_t(p.b >> 3);
            ++counts[key];
            sums[key][0] += p.r;
            sums[key][1] += p.g;
            sums[key][2] += p.b;
        }
    }
    std::vector<std::vector<uint32_t>> boxes(1);
    for (uint32_t k = 0; k < 32768; ++k)
        if (counts[k] != 0) boxes[0].push_back(k);
    // With no samples the palette is a single mid-grey.
    if (boxes[0].empty()) return {Rgb{128, 128, 128}};

    auto range = [&](const std::vector<uint32_t>& box, int axis) {
        uint32_t lo = 31, hi = 0;
        for (uint32_t k : box) {
            lo = std::min(lo, key_field(k, axis));
            hi = std::max(hi, key_field(k, axis));
        }
        // The span of one 5-bit field over a box's distinct keys, not weighted by counts.
        return uint64_t(hi - lo);
    };
    // A box's score (none below two keys): its count times its widest range.
    // Only the two boxes of a cut change, so each box is scored once.
    auto score_of = [&](const std::vector<uint32_t>& box) -> std::optional<uint64_t> {
        if (box.size() < 2) return std::nullopt;
        uint64_t total = 0;
        for (uint32_t k : box) total += counts[k];
        return total * std::max({range(box, 0), range(box, 1), range(box, 2)});
    };
    std::vector<std::optional<uint64_t>> scores{score_of(boxes[0])};
    // Splitting stops at `wanted` boxes or when no box has two keys left. A wanted of 0 or 1
    // leaves one colour.
    while (uint64_t(boxes.size()) < wanted) {
        // The first box of the highest score.
        std::size_t pick = boxes.size();
        uint64_t best = 0;
        for (std::size_t b = 0; b < boxes.size(); ++b) {
            if (!scores[b]) continue;
            // The strict > keeps the earliest box on equal scores; a score of 0 can still be
            // picked.
            if (pick == boxes.size() || *scores[b] > best) {
                pick = b;
                best = *scores[b];
            }
        }
        if (pick == boxes.size()) break;
        std::vector<uint32_t>& box = boxes[pick];
        const uint64_t rr = range(box, 0), rg = range(box, 1), rb = range(box, 2);
        // The widest axis is chosen, with ties going to red first and then green.
        const int axis = (rb > rr && rb > rg) ? 2 : (rg > rr ? 1 : 0);
        // Sorting by the field and then by the whole key makes the order, and so the cut,
        // deterministic.
        std::sort(box.begin(), box.end(), [&](uint32_t a, uint32_t b) {
            const uint32_t fa = key_field(a, axis), fb = key_field(b, axis);
            return fa != fb ? fa < fb : a < b;
        });
        uint64_t total = 0;
        for (uint32_t k : box) total += counts[k];
        // u counts the leading keys whose counts first reach half the total: counts 1, 1, 5, 1
        // (total 8) run to 1, 2 and 7, and 7 * 2 >= 8 gives u = 3.
        std::size_t u = 0;
        for (uint64_t run = 0; u < box.size();) {
            run += counts[box[u]];
            ++u;
            if (run * 2 >= total) break;
        }
        // The cut goes at the boundary between two different field values that lies nearest to u,
        // so keys sharing a value stay together. The strict < keeps the earlier of two equally
        // near boundaries.
        std::size_t cut = 0;
        std::size_t cut_dist = std::numeric_limits<std::size_t>::max();
        for (std::size_t i = 1; i < box.size(); ++i) {
            if (key_field(box[i], axis) == key_field(box[i - 1], axis)) continue;
            const std::size_t d = i > u ? i - u : u - i;
            if (d < cut_dist) {
                cut_dist = d;
                cut = i;
            }
        }
        // Keeps both halves non-empty.
        if (cut == 0) cut = 1;
        std::vector<uint32_t> rest(box.begin() + std::ptrdiff_t(cut), box.end());
        box.resize(cut);
        scores[pick] = score_of(box);
        scores.push_back(score_of(rest));
        boxes.push_back(std::move(rest));
    }
    std::vector<Rgb> out;
    for (const auto& box : boxes) {
        uint64_t n = 0, sr = 0, sg = 0, sb = 0;
        for (uint32_t k : box) {
            n += counts[k];
            sr += sums[k][0];
            sg += sums[k][1];
            sb += sums[k][2];
        }
        const uint64_t d = std::max<uint64_t>(n, 1);
        // This is the count-weighted mean, rounded half up: sums of 7 over 2 samples give (7 + 1)
        // / 2 = 4.
        auto chan = [&](uint64_t sum) { return uint8_t(std::min<uint64_t>((sum + n / 2) / d, 255)); };
        out.push_back(Rgb{chan(sr), chan(sg), chan(sb)});
    }
    return out;
}

// Each palette is a function-local static, built on first use; any index above 3 gives the last
// palette. The order matches the factory's name list.
const Palette& fixed_palette(uint64_t index) {
    switch (index) {
        case 0: {
            static const Palette p = prepare_palette(hex_colours({0x000000, 0xFFFFFF}));
            return p;
        }
        case 1: {
            static const Palette p = prepare_palette(hex_colours({0x0F380F, 0x306230, 0x8BAC0F, 0x9BBC0F}));
            return p;
        }
        case 2: {
            static const Palette p = prepare_palette(hex_colours({0x000000, 0x55FFFF, 0xFF55FF, 0xFFFFFF}));
            return p;
        }
        case 3: {
            static const Palette p = prepare_palette(
                hex_colours({0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA, 0x555555,
                             0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF}));
            return p;
        }
        default: {
            static const Palette p = prepare_palette(
                hex_colours({0x000000, 0x1D2B53, 0x7E2553, 0x008751, 0xAB5236, 0x5F574F, 0xC2C3C7, 0xFFF1E8, 0xFF004D,
                             0xFFA300, 0xFFEC27, 0x00E436, 0x29ADFF, 0x83769C, 0xFF77A8, 0xFFCCAA}));
            return p;
        }
    }
}

// Rounds c / step to the nearest level index, clamps it to [0, top] and maps it back to a code.
// With 4 levels (top 3, step 85), 130 gives 1.53, which rounds to 2 and yields code 170.
Rgb quantize_levels(float r, float g, float b, float step, float top) noexcept {
    auto one = [&](float c) {
        const float i = std::clamp(round_half_away(c / step), 0.0f, top);
        return uint8_t(std::clamp(i * step + 0.5f, 0.0f, 255.0f));
    };
    return Rgb{one(r), one(g), one(b)};
}

// ---- filter --------------------------------------------------------------------

void ColorReductionFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

Result<void, CoreError> ColorReductionFilter::analyze(const RgbImage& image) {
    // Only adaptive mode analyses; each call replaces any earlier palette.
    if (mode_ == 0) palette_ = prepare_palette(build_adaptive_palette(image, choice_));
    return {};
}

// The median cut depends on the palette choice and the colour count; the
// dither and the dot size only shape the stage.
std::span<const std::string_view> ColorReductionFilter::analysis_params() const {
    static constexpr std::string_view ids[] = {"palette", "colors"};
    return ids;
}

bool ColorReductionFilter::adopt_analysis(Filter& earlier) noexcept {
    auto* e = dynamic_cast<ColorReductionFilter*>(&earlier);
    if (e == nullptr) return false;
    // Takes the earlier filter's palette and leaves that filter empty. It returns false when the
    // filter types differ or the earlier filter had no palette.
    palette_ = std::exchange(e->palette_, std::nullopt);
    return palette_.has_value();
}

Result<StageBox, CoreError> ColorReductionFilter::prepare(const RgbImage& src, const RenderView& view) const {
    return make_stage<ColorReductionStage>(*this, src, view);
}

ColorReductionStage::ColorReductionStage(const ColorReductionFilter& f, const RgbImage& src, const RenderView& view)
    : origin_x_(view.origin_x), origin_y_(view.origin_y) {
    float spacing = 0.0f;
    if (f.mode_ == 1) {
        // Fewer than two levels is raised to two, so the step is at most 255.
        top_ = float(std::max<uint32_t>(f.levels_, 2) - 1);
        step_ = 255.0f / top_;
        spacing = step_;
    } else {
        if (f.mode_ == 2) {
            palette_ = &fixed_palette(f.choice_);
        } else if (f.palette_) {
            palette_ = &*f.palette_;
        } else {
            // When no analysed palette is available, one is built from the image handed to
            // prepare, and the stage owns it.
            owned_ = std::make_unique<Palette>(prepare_palette(build_adaptive_palette(src, f.choice_)));
            palette_ = owned_.get();
        }
        spacing = palette_->spread;
    }
    // The cell is the Bayer cell size in render pixels. At 1 pixel or more it is rounded and one
    // sample is taken per pixel. Below that, each axis takes ceil(1 / cell) samples, capped at 4:
    // a cell of 0.4 gives 3 × 3 samples.
    const float b = f.dot_ * view.long_edge;
    if (b >= 1.0f) {
        cell_ = round_half_away(b);
        samples_ = 1;
    } else {
        cell_ = std::max(b, 0.001f);
        samples_ = std::min<uint64_t>(sat_cast<uint64_t>(std::ceil(1.0f / cell_)), 4);
    }
    // The dither amplitude scales to the palette spacing: the level step, or the palette spread.
    amplitude_ = f.dither_ * spacing;
    // A zero or NaN amplitude leaves the tables unfilled, and stage_row takes its undithered path.
    if (!(amplitude_ > 0.0f)) return;

    // What the dithered rows share, the same expressions evaluated once per
    // render: the Bayer column of every sample column of the image, and for
    // each of the 64 Bayer offsets and each code the quantised channel (its
    // cube coordinate in palette mode, its output code in levels mode).
    const uint32_t w = src.width();
    const float ns = float(samples_);
    bayer_x_.resize(std::size_t(w) * samples_);
    for (uint32_t x = 0; x < w; ++x)
        for (uint64_t j = 0; j < samples_; ++j) {
            // Positions are whole-frame coordinates through the origin, so the pattern lines up
            // across views; a single sample sits at the pixel's centre.
            const float px = samples_ == 1 ? float(x) + origin_x_ + 0.5f : float(x) + origin_x_ + (float(j) + 0.5f) / ns;
            bayer_x_[std::size_t(x) * samples_ + j] = bayer_index(px);
        }
    for (int by = 0; by < 8; ++by)
        for (int bx = 0; bx < 8; ++bx) {
            const float o = ((float(BAYER[by][bx]) + 0.5f) * 0.015625f - 0.5f) * amplitude_;
            uint8_t* q = dithered_.data() + std::size_t(by * 8 + bx) * 256;
            for (int v = 0; v < 256; ++v) {
                const float c = float(v) + o;
                if (palette_) {
                    // The stored value is already the cube index (the coordinate >> 2) that
                    // dithered uses directly.
                    q[v] = uint8_t(cube_coordinate(c) >> 2);
                } else {
                    // All three arguments are the same channel, so the red result is that
                    // channel's level.
                    q[v] = quantize_levels(c, c, c, step_, top_).r;
                }
            }
        }
}

uint8_t ColorReductionStage::bayer_index(float p) const noexcept {
    // floor and & 7 keep negative positions in 0..7: a floor of -1 gives 7.
    return uint8_t(sat_cast<int64_t>(std::floor(p / cell_)) & 7);
}

Rgb ColorReductionStage::quantise(float r, float g, float b) const noexcept {
    if (!palette_) return quantize_levels(r, g, b, step_, top_);
    return palette_lookup(*palette_, cube_coordinate(r), cube_coordinate(g), cube_coordinate(b));
}

Rgb ColorReductionStage::dithered(const Rgb p, std::size_t offset) const noexcept {
    // The same Bayer offset applies to all three channels of the pixel.
    const uint8_t* q = dithered_.data() + offset * 256;
    if (!palette_) return Rgb{q[p.r], q[p.g], q[p.b]};
    return palette_->entries[palette_->cube[std::size_t(q[p.r]) * 4096 + std::size_t(q[p.g]) * 64 + q[p.b]]];
}

void ColorReductionStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const std::size_t n = std::min(src.size(), dst.size());
    if (!(amplitude_ > 0.0f)) {
        for (std::size_t x = 0; x < n; ++x) dst[x] = quantise(src[x].r, src[x].g, src[x].b);
        return;
    }
    if (samples_ == 1) {
        // The row offset is multiplied by 8 because the dithered table is indexed as Bayer row * 8
        // + column.
        const std::size_t row = std::size_t(bayer_index(float(y) + origin_y_ + 0.5f)) * 8;
        for (std::size_t x = 0; x < n; ++x) dst[x] = dithered(src[x], row + bayer_x_[x]);
        return;
    }
    const float ns = float(samples_);
    // Four row offsets are enough, since samples_ never exceeds 4.
    std::size_t rows[4];
    for (uint64_t v = 0; v < samples_; ++v)
        rows[v] = std::size_t(bayer_index((float(v) + 0.5f) / ns + float(y) + origin_y_)) * 8;
    // The samples² dithered colours are averaged and rounded back to a code.
    const float inv = 1.0f / (ns * ns);
    auto out = [&](float s) { return uint8_t(std::clamp(s * inv + 0.5f, 0.0f, 255.0f)); };
    for (std::size_t x = 0; x < n; ++x) {
        const Rgb p = src[x];
        const uint8_t* bx = bayer_x_.data() + x * samples_;
        float sr = 0.0f, sg = 0.0f, sb = 0.0f;
        for (uint64_t v = 0; v < samples_; ++v)
            for (uint64_t j = 0; j < samples_; ++j) {
                const Rgb q = dithered(p, rows[v] + bx[j]);
                sr += float(q.r);
                sg += float(q.g);
                sb += float(q.b);
            }
        dst[x] = Rgb{out(sr), out(sg), out(sb)};
    }
}

// ---- factory -------------------------------------------------------------------

const FilterSchema& ColorReductionFactory::schema() const {
    // The schema is built once, on first use.
    static const FilterSchema s = build_color_reduction_schema();
    return s;
}

Result<FilterBox, CoreError> ColorReductionFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const std::string_view pal = param_select(s, params, "palette");
    // Any palette name other than adaptive or levels is treated as fixed. An unmatched name keeps
    // choice 0, the first fixed palette.
    uint8_t mode = 2;
    uint32_t levels = 0;
    uint64_t choice = 0;
    if (pal == "adaptive") {
        mode = 0;
        choice = sat_round<uint64_t>(param_number(s, params, "colors"));
    } else if (pal == "levels") {
        mode = 1;
        levels = sat_round<uint32_t>(param_number(s, params, "levels"));
    } else {
        static constexpr std::string_view fixed[] = {"one_bit", "game_boy", "cga", "ega", "pico8"};
        for (uint64_t i = 0; i < 5; ++i)
            if (pal == fixed[i]) choice = i;
    }
    // The percentages become fractions: a dither of 50 gives 0.5 times the palette spacing.
    const float dither = float(param_number(s, params, "dither") / 100.0);
    const float dot = float(param_number(s, params, "dot") / 100.0);
    return make_filter<ColorReductionFilter>(mode, levels, choice, dither, dot);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(color_reduction, ColorReductionFactory)
