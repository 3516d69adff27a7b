// Size rules of the session's derived images: preview tiers, the analysis
// copy and the geometry of a zoomed region render.
#pragma once

#include <cstdint>
#include <utility>

#include "core/image.h"

namespace karvelo {

inline constexpr uint32_t ANALYSIS_MAX_SIDE = 2048;

// fit: long side = edge (never enlarged); draft: fit halved, at least 1.
struct TierSizes {
    uint32_t fit_w, fit_h, draft_w, draft_h;
    friend bool operator==(const TierSizes&, const TierSizes&) = default;
};
TierSizes tier_sizes(uint32_t w, uint32_t h, uint32_t edge) noexcept;

// The analysis copy: long side at most ANALYSIS_MAX_SIDE.
std::pair<uint32_t, uint32_t> analysis_proxy_size(uint32_t w, uint32_t h) noexcept;

// An area at render scale, x0/y0 inclusive, x1/y1 exclusive.
struct Area {
    double x0, y0, x1, y1;
};

// Render-scale frame of a region request.
struct RegionFrame {
    uint32_t out_w, out_h;  // output size (never larger than the rect)
    float scale;            // out_w / rect.w
    float long_edge, full_width, full_height;
    Area wanted;            // the rect at render scale
};
RegionFrame region_frame(const Rect& rect, uint32_t out_w, uint32_t out_h, uint32_t width,
                         uint32_t height) noexcept;

// Source-pixel margins that cover `needed` around `wanted` at `scale`.
struct Margins {
    uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool any() const noexcept { return (left | top | right | bottom) != 0; }
    friend bool operator==(const Margins&, const Margins&) = default;
};
Margins region_margins(const Area& wanted, const Area& needed, float scale) noexcept;

// The rect grown by the margins and clamped to the photo, its scaled size,
// the view origin of the scaled crop and where the output is cut from it.
struct RegionCut {
    Rect grown;
    uint32_t scaled_w, scaled_h;
    float origin_x, origin_y;
    uint32_t cut_x, cut_y;
};
RegionCut region_cut(const Rect& rect, const Margins& m, const RegionFrame& f, uint32_t width,
                     uint32_t height) noexcept;

}  // namespace karvelo
