// Film frame: a 35 mm strip with sprocket holes, a medium-format rebate or a
// mounted slide painted over the photo's edges in linear light, with edge
// print drawn in a small stroke font. The frame always runs along the long
// side of the whole image.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry.h"

namespace karvelo {

// ---- edge-print stroke font ---------------------------------------------------

using FontPoint = std::array<float, 2>;
using FontPolyline = std::vector<FontPoint>;
using FontGlyph = std::vector<FontPolyline>;

// The 42 slots for code points 48 ("0") to 89 ("Y"), in font units (glyph
// box 0..4 by 0..6, y up from the baseline). Empty slots draw nothing.
const std::array<FontGlyph, 42>& edge_font();

struct EdgeSegment {
    float x0, y0, x1, y1;
};

// One placed character, in frame coordinates.
struct EdgeGlyph {
    std::vector<EdgeSegment> strokes;
    float x_lo = 0, x_hi = 0, y_lo = 0, y_hi = 0;  // every pixel it can touch
    float half_width = 0;
};

// Appends one glyph per drawn character of `text` (UTF-8), left edge x,
// centre line yc, cap height h.
void layout_edge_text(std::vector<EdgeGlyph>& out, std::string_view text, float x, float yc, float h);
// (h / 6) x (5 n - 1) for n code points; 0 for the empty text.
float edge_text_width(std::string_view text, float h);
// The glyphs whose extent along the image row's direction contains u.
std::vector<const EdgeGlyph*> row_frame_items(const std::vector<EdgeGlyph>& glyphs, float u, bool portrait);
// Coverage of point (px, py) by the glyphs, 0 to 1.
float edge_text_coverage(const std::vector<const EdgeGlyph*>& glyphs, float px, float py) noexcept;

// ---- the filter -------------------------------------------------------------------

enum class FilmFrameStyle : uint8_t { Film35 = 0, Medium = 1, Slide = 2 };

class FilmFrameFilter final : public Filter {
public:
    struct Settings {
        std::string text = "COLOR 400";
        float border = 0.14f;
        uint32_t number = 12;
        FilmFrameStyle style = FilmFrameStyle::Film35;
        bool exposed = false;
        bool white_holes = false;
    };

    explicit FilmFrameFilter(Settings s) : s_(std::move(s)) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    const Settings& settings() const noexcept { return s_; }

private:
    Settings s_;
};

class FilmFrameStage final : public Stage {
public:
    using Colour = std::array<float, 3>;

    FilmFrameStage(const FilmFrameFilter::Settings& s, const RenderView& view);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

    const std::vector<EdgeGlyph>& glyphs() const noexcept { return glyphs_; }
    float window_half_w() const noexcept { return window_half_w_; }
    float window_half_h() const noexcept { return window_half_h_; }
    float sprocket_phase() const noexcept { return sprocket_phase_; }
    float sprocket_pitch() const noexcept { return sprocket_pitch_; }
    float sprocket_row_top() const noexcept { return sprocket_row_top_; }

private:
    std::vector<EdgeGlyph> glyphs_;
    float centre_x_ = 0, centre_y_ = 0;
    float window_half_w_ = 0, window_half_h_ = 0;
    float sprocket_row_top_ = 0, sprocket_row_bottom_ = 0;
    float sprocket_half_w_ = 0, sprocket_half_h_ = 0;
    float full_width_ = 0;
    float window_radius_ = 0;
    float sprocket_pitch_ = 0;
    float sprocket_phase_ = 0;
    float sprocket_radius_ = 0;
    float shadow_strength_ = 0, shadow_width_ = 0;
    Colour film_color_{}, sprocket_color_{}, print_color_{};
    float border_px_ = 0;
    float short_side_ = 0;
    bool portrait_ = false;
    bool exposed_ = false;
    float origin_x_ = 0, origin_y_ = 0;
};

class FilmFrameFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "film_frame"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
