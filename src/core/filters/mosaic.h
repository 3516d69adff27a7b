// Mosaic: square, hexagonal or stained-glass tiles, each filled with the
// mean colour (in linear light) of the source pixels inside it, varied in
// brightness per tile and separated by anti-aliased grout. Tiles are
// anchored to the whole image's top-left corner at render scale.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "core/registry.h"

namespace karvelo {

struct CellSum {
    uint64_t sum_r = 0, sum_g = 0, sum_b = 0, count = 0;
};

struct CellRun {
    uint64_t cell = 0;
    uint64_t sum_r = 0, sum_g = 0, sum_b = 0, count = 0;
};

struct CellHit {
    int32_t ix = 0;
    int32_t iy = 0;
    float dist = 0.0f;  // to the cell's border
};

// The cell (shape 0 square, 1 hex, 2 glass, pitch g) containing (px, py).
CellHit locate_cell(float g, uint8_t shape, float px, float py) noexcept;

// A stained-glass cell's site.
struct GlassSite {
    float x, y;
};

// What locate_cell computes from a pixel centre's x alone, for the columns
// of one render: px = (x + origin_x) + 0.5 for x < width.
class CellColumns {
public:
    CellColumns(float g, uint8_t shape, float origin_x, uint32_t width);
    float pitch() const noexcept { return g_; }

private:
    friend class CellRow;
    float g_;
    uint8_t shape_;
    std::vector<float> px_;
    std::vector<int32_t> ix_;   // square: floor(px / g); glass: the lattice column
    std::vector<float> edge_;  // square: min(rx, g - rx); hex: 0.57735026 px
};

// locate_cell along one row of pixel centres at height py, column by column,
// with the same results: the row's share is computed once, and stained glass
// keeps the nine sites while the lattice column stays the same.
class CellRow {
public:
    CellRow(const CellColumns& columns, float py) noexcept;
    CellHit at(uint32_t x) noexcept;

private:
    const CellColumns& c_;
    float py_;
    int32_t iy_ = 0;
    float edge_ = 0.0f;
    float s_ = 0.0f, py3_ = 0.0f, r_ = 0.0f, rr_ = 0.0f, dr_ = 0.0f;
    int64_t cy_ = 0, sites_cx_ = 0;
    bool sites_ready_ = false;
    GlassSite sites_[9];
};

// A tile's linear colour (mean times brightness factor) and its code.
struct CellTile {
    std::array<float, 3> colour{};
    Rgb code{};
};
std::vector<CellHit> locate_cells_batch(float g, uint8_t shape, std::span<const std::array<float, 2>> points);

class MosaicFilter final : public Filter {
public:
    MosaicFilter(float size, float grout, float jitter, uint8_t shape) noexcept
        : size_(size), grout_(grout), jitter_(jitter), shape_(shape) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    uint32_t margin(float long_edge) const override;
    MarginXY margin_xy(float long_edge) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    float size() const noexcept { return size_; }
    float grout() const noexcept { return grout_; }
    float jitter() const noexcept { return jitter_; }
    uint8_t shape() const noexcept { return shape_; }

private:
    float size_, grout_, jitter_;
    uint8_t shape_;
};

class MosaicStage final : public Stage {
public:
    MosaicStage(std::vector<CellTile> tiles, uint64_t columns, uint64_t rows, int32_t first_ix, int32_t first_iy,
                CellColumns cells_x, const MosaicFilter& filter, const RenderView& view);
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

    uint64_t columns() const noexcept { return columns_; }
    uint64_t rows() const noexcept { return rows_; }

private:
    std::vector<CellTile> tiles_;
    uint64_t columns_, rows_;
    int32_t first_ix_, first_iy_;
    CellColumns cells_x_;
    float grout_half_;
    float origin_y_;
    std::array<float, 3> grout_colour_{};
};

class MosaicFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "mosaic"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
