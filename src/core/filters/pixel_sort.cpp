/*
 * Sorts runs of pixels within each row. A run is a stretch whose luma lies between the low and
 * high thresholds. Each run is cut into chunks whose lengths come from a hash of frame position,
 * and each chunk is sorted by brightness, hue or saturation. The filter widens the source area to
 * full rows and turns length into a maximum chunk size against the frame width. The stage copies
 * each row first, so pixels outside runs pass through unchanged.
 */
#include "core/filters/pixel_sort.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/colour.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_pixel_sort_schema() {
    using namespace schema;
    return filter("pixel_sort", 1, "pxs")
        .add(group("sort", "pxsGroup",
                   {
                       select("key", "pxsKey",
                              {{"brightness", "pxsBrightness"}, {"hue", "pxsHue"}, {"saturation", "pxsSaturation"}},
                              "brightness")
                           .with_hint(),
                       select("order", "pxsOrder", {{"ascending", "pxsAscending"}, {"descending", "pxsDescending"}},
                              "ascending")
                           .with_hint(),
                       slider("low", "pxsLow", 0, 100, 1, 25, SliderUnit::Percent).with_hint(),
                       slider("high", "pxsHigh", 0, 100, 1, 85, SliderUnit::Percent).with_hint(),
                       slider("length", "pxsLength", 0, 100, 1, 40, SliderUnit::Percent).with_hint(),
                   }));
}

}  // namespace

// Integer luma with weights summing to 256, rounded. The same value both picks runs and serves as
// the brightness key.
uint8_t pixel_sort_luma(Rgb p) noexcept { return uint8_t((77u * p.r + 150u * p.g + 29u * p.b + 128u) >> 8); }

uint8_t pixel_sort_hue(Rgb p) noexcept {
    const int r = p.r, g = p.g, b = p.b;
    const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
    if (mx == mn) return 0;
    // Each of six hue sectors spans 256/6 steps; the green and blue sectors start at 85 and 170.
    const int d = 6 * (mx - mn);
    int h;
    if (mx == r)
        h = ((g - b) * 256) / d;
    else if (mx == g)
        h = ((b - r) * 256) / d + 85;
    else
        h = ((r - g) * 256) / d + 170;
    // Negative hues from the red sector wrap into 0..255: 255,0,255 gives -42, which wraps to 214.
    return uint8_t(((h % 256) + 256) % 256);
}

uint8_t pixel_sort_saturation(Rgb p) noexcept {
    const int mx = std::max({p.r, p.g, p.b}), mn = std::min({p.r, p.g, p.b});
    if (mx == mn) return 0;
    // Here mx is above mn, so mx is at least 1 and the division is defined.
    return uint8_t(((mx - mn) * 255) / mx);
}

void PixelSortFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

Bounds PixelSortFilter::source_rect(const Bounds& area, float, float full_width, float) const {
    if (!active()) return area;
    // Rows are read at full width, so runs and chunk cuts are found along the whole row rather
    // than only the requested x span.
    return Bounds{0.0, area.y0, double(full_width), area.y1};
}

Result<StageBox, CoreError> PixelSortFilter::prepare(const RgbImage&, const RenderView& view) const {
    const uint64_t max_segment =
        low_ <= high_ ? sat_cast<uint64_t>(round_half_away(length_ * view.full_width)) : uint64_t(0);
    return make_stage<PixelSortStage>(*this, max_segment, view);
}

void PixelSortStage::sort_segment(PixelSlice src, PixelSliceMut dst) const {
    const std::size_t k = src.size();
    // Fewer than two pixels are already in order, and dst already holds the copy.
    if (k < 2) return;
    const uint8_t which = filter_.key();
    auto key = [which](Rgb p) {
        return which == 2 ? pixel_sort_saturation(p) : which == 1 ? pixel_sort_hue(p) : pixel_sort_luma(p);
    };
    const bool desc = filter_.descending();
    // From 33 pixels up, a counting sort over the 256 key values is used; shorter chunks use an
    // insertion sort into a 32-slot array.
    if (k >= 33) {
        std::array<uint64_t, 256> count{};
        for (const Rgb p : src) ++count[key(p)];
        std::array<uint64_t, 256> next{};
        uint64_t run = 0;
        // next[v] is the first output slot for key v; for descending order the prefix sums run
        // from 255 down.
        if (!desc) {
            for (int v = 0; v < 256; ++v) {
                next[std::size_t(v)] = run;
                run += count[std::size_t(v)];
            }
        } else {
            for (int v = 255; v >= 0; --v) {
                next[std::size_t(v)] = run;
                run += count[std::size_t(v)];
            }
        }
        // Scanning in source order and bumping next keeps equal keys in their original order.
        for (const Rgb p : src) dst[next[key(p)]++] = p;
        return;
    }
    struct Entry {
        uint8_t key;
        Rgb pixel;
    };
    std::array<Entry, 32> e{};
    for (std::size_t i = 0; i < k; ++i) {
        Entry cur{key(src[i]), src[i]};
        std::size_t j = i;
        // The strict comparison stops at an equal key, so this sort is stable too.
        while (j > 0 && (desc ? cur.key > e[j - 1].key : cur.key < e[j - 1].key)) {
            e[j] = e[j - 1];
            --j;
        }
        e[j] = cur;
    }
    for (std::size_t i = 0; i < k; ++i) dst[i] = e[i].pixel;
}

void PixelSortStage::stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const {
    const std::size_t w = std::min(src.size(), dst.size());
    copy_row(src, dst);
    // With a maximum segment under two pixels, the copied row is left as is.
    if (w == 0 || max_segment_ < 2) return;
    // The seed comes from the frame row, local y plus origin; adding 0.5 before truncation rounds
    // it.
    const uint32_t seed = hash_u32(sat_cast<uint32_t>(float(y) + origin_y_ + 0.5f));
    const uint8_t lo = filter_.low(), hi = filter_.high();
    const float max_seg = float(max_segment_);
    std::size_t x = 0;
    while (x < w) {
        const uint8_t l = pixel_sort_luma(src[x]);
        if (l < lo || l > hi) {
            ++x;
            continue;
        }
        // n ends the run at the first pixel outside the thresholds, or at the row's end.
        std::size_t n = x + 1;
        while (n < w) {
            const uint8_t m = pixel_sort_luma(src[n]);
            if (m < lo || m > hi) break;
            ++n;
        }
        for (std::size_t i = x; i < n;) {
            const uint32_t h = hash_u32((sat_cast<uint32_t>(float(i) + origin_x_ + 0.5f) * 0x9E3779B9u) ^ seed);
            // h*0.5*2^-32 lies in [0, 0.5), so len is 0.5 to 1 times max_seg, and at least 2; with
            // max_seg 100 and h=2^31, len is 75.
            const float len = std::max((float(h) * 0.5f * 0x1p-32f + 0.5f) * max_seg, 2.0f);
            // A chunk never crosses the run's end, so the last chunk of a run can be shorter than
            // 2.
            const std::size_t end = std::min<std::size_t>(i + sat_cast<std::size_t>(len), n);
            sort_segment(src.subspan(i, end - i), dst.subspan(i, end - i));
            i = end;
        }
        x = n;
    }
}

const FilterSchema& PixelSortFactory::schema() const {
    static const FilterSchema s = build_pixel_sort_schema();
    return s;
}

Result<FilterBox, CoreError> PixelSortFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const std::string_view k = param_select(s, params, "key");
    // Key codes are saturation 2, hue 1, and brightness 0 for any other value, matching
    // sort_segment.
    const uint8_t key = k == "saturation" ? 2 : k == "hue" ? 1 : 0;
    const bool desc = param_select(s, params, "order") == "descending";
    auto level = [&](std::string_view id) {
        // The percent maps to a 0..255 level: 25% gives 63.75, which rounds to 64.
        return uint8_t(std::clamp(round_half_away(param_number(s, params, id) / 100.0 * 255.0), 0.0, 255.0));
    };
    const float length = float(std::clamp(param_number(s, params, "length") / 100.0, 0.0, 1.0));
    return make_filter<PixelSortFilter>(length, level("low"), level("high"), key, desc);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(pixel_sort, PixelSortFactory)
