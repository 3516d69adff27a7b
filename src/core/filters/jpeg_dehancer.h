// jpeg_dehancer: compression artefacts as a look. The frame is saved as a
// 4:2:0 JPEG at the chosen quality and opened again, up to 1000 times, by a
// macroblock codec that does exactly what an encoder and decoder would do to
// the pixels (no entropy coding: quantisation is the whole loss). The block
// grid lies on whole-frame render pixels; an option shifts it by half a
// macroblock on every second generation so artefacts pile up.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/filter.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo {

// ---- macroblock codec --------------------------------------------------------

// One 16 x 16 macroblock, R, G, B per pixel, rows top first.
using McuTile = std::array<uint8_t, 768>;
using QuantTable = std::array<float, 64>;

struct QuantPair {
    QuantTable luma{};
    QuantTable chroma{};
};

extern const std::array<uint8_t, 64> LUMA_QUANT_BASE;
extern const std::array<uint8_t, 64> CHROMA_QUANT_BASE;

// C[u][x] at index 8u + x. Built once.
const std::array<float, 64>& dct_basis() noexcept;

// The base table scaled by the usual quality rule (quality 1 to 100).
QuantTable scale_quant_table(const std::array<uint8_t, 64>& base, uint32_t quality) noexcept;
// Forward transform, quantise, dequantise, inverse transform, in place.
void jpeg_block_roundtrip(std::array<float, 64>& block, const QuantTable& q) noexcept;
// The tile as a decoder shows it after one save.
void jpeg_mcu_roundtrip(McuTile& tile, const QuantPair& q) noexcept;

// Column starts of the tiles at phase p over width w.
std::vector<int64_t> mcu_column_starts(uint32_t phase, uint32_t width);
// The tile at (x, y) of the image, edges replicated.
McuTile load_mcu_tile(const RgbImage& image, int64_t x, int64_t y) noexcept;
// Writes the parts of the tile at (x, y) that fall inside width x rows.
void store_mcu_tile(PixelSliceMut dst, uint32_t width, uint32_t rows, int64_t x, int64_t y, const McuTile& tile) noexcept;

// One generation over the whole frame with the given grid phases.
void jpeg_frame_generation(RgbImage& frame, uint32_t phase_x, uint32_t phase_y, const QuantPair& q);
// The tile at (x, y) of src after `generations` saves, stopping once it
// settles (or alternates).
McuTile jpeg_tile_generations(const RgbImage& src, int64_t x, int64_t y, const QuantPair& q,
                              uint32_t generations) noexcept;
// 64-bit fingerprint of the pixels (FNV-1a per 16-row chunk, folded in order).
uint64_t frame_hash(const RgbImage& frame);

// Generations 0, 1, ... with the grid shifted by half a macroblock on every
// second one, at a render origin: the frame after `generations` of them, or
// after fewer once it equals (by frame_hash) the frame two generations back,
// plus one more where needed to end on the parity of a full run.
struct ShiftedRun {
    RgbImage frame;
    uint32_t generations_run = 0;
};
Result<ShiftedRun, CoreError> jpeg_shifted_generations(const RgbImage& src, float origin_x, float origin_y,
                                                       const QuantPair& q, uint32_t generations);

// ---- the filter ------------------------------------------------------------

FilterSchema build_jpeg_dehancer_schema();

// With the shift on, the margin covers the reach of up to this many
// generations; a region of a longer run is rendered over the whole frame.
inline constexpr uint32_t SHIFT_EXACT_GENERATIONS = 32;

class JpegDehancerFilter final : public Filter {
public:
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t margin(float long_edge) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    QuantPair quant;  // luminance and chrominance tables for the quality
    uint32_t generations = 1;
    bool shift = false;
};

class JpegDehancerFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "jpeg_dehancer"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

// Grid phase of generation i at a render origin (rounded to whole pixels).
uint32_t jpeg_grid_phase(float origin, uint32_t generation) noexcept;

}  // namespace karvelo
