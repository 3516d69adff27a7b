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

// One axis of a region's render: the region's pixels are pixels of the grid
// that gives each output pixel len / out source pixels across the whole
// photo, starting at grid position pos * out / len. The window rendered adds
// the margins (in whole grid pixels, never past the photo's edges), so the
// resampling kernels read the photo around the region wherever it has pixels.
struct RegionAxis {
    uint32_t first = 0, count = 0;  // the grid pixels rendered
    double phase = 0.0;             // the part of a grid pixel before `first`
    uint32_t cut = 0;               // where the region's own pixels start in the window
    friend bool operator==(const RegionAxis&, const RegionAxis&) = default;
};

// The window of a region request with its margins and its view origin.
struct RegionCut {
    RegionAxis x, y;
    float origin_x, origin_y;
};
RegionCut region_cut(const Rect& rect, const Margins& m, const RegionFrame& f, uint32_t width,
                     uint32_t height) noexcept;

}  // namespace karvelo
