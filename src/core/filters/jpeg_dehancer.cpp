#include "core/filters/jpeg_dehancer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

const std::array<uint8_t, 64> LUMA_QUANT_BASE = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};

const std::array<uint8_t, 64> CHROMA_QUANT_BASE = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

const std::array<float, 64>& dct_basis() noexcept {
    static const std::array<float, 64> basis = [] {
        std::array<float, 64> c{};
        for (int x = 0; x < 8; ++x) c[std::size_t(x)] = std::bit_cast<float>(uint32_t{0x3EB504F3u});
        for (int u = 1; u < 8; ++u)
            for (int x = 0; x < 8; ++x) {
                const double angle = (double(u * (2 * x + 1)) * std::numbers::pi) * 0.0625;
                c[std::size_t(8 * u + x)] = static_cast<float>(0.5 * std::cos(angle));
            }
        return c;
    }();
    return basis;
}

QuantTable scale_quant_table(const std::array<uint8_t, 64>& base, uint32_t quality) noexcept {
    const int64_t q = std::clamp<int64_t>(quality, 1, 100);
    const int64_t s = q < 50 ? 5000 / q : 200 - 2 * q;
    QuantTable t{};
    for (std::size_t i = 0; i < 64; ++i) t[i] = float(std::clamp<int64_t>((base[i] * s + 50) / 100, 1, 255));
    return t;
}

namespace {

// The basis transposed: Ct[8x + u] = C[u][x].
const std::array<float, 64>& dct_basis_transposed() noexcept {
    static const std::array<float, 64> t = [] {
        const auto& C = dct_basis();
        std::array<float, 64> r{};
        for (std::size_t u = 0; u < 8; ++u)
            for (std::size_t x = 0; x < 8; ++x) r[8 * x + u] = C[8 * u + x];
        return r;
    }();
    return t;
}

}  // namespace

// Each pass works out the eight outputs of a row side by side: every output
// still starts at 0 and adds its eight products in increasing order of the
// summed index, and the outputs are independent, so they can share vector
// lanes without changing a bit.
void jpeg_block_roundtrip(std::array<float, 64>& S, const QuantTable& Q) noexcept {
    const auto& C = dct_basis();
    const auto& Ct = dct_basis_transposed();
    float T[64], F[64], W[64];
    for (int y = 0; y < 8; ++y) {
        float acc[8] = {};
        for (int x = 0; x < 8; ++x) {
            const float s = S[std::size_t(8 * y + x)];
            for (int v = 0; v < 8; ++v) acc[v] += Ct[std::size_t(8 * x + v)] * s;
        }
        for (int v = 0; v < 8; ++v) T[8 * y + v] = acc[v];
    }
    for (int u = 0; u < 8; ++u) {
        float acc[8] = {};
        for (int y = 0; y < 8; ++y) {
            const float c = C[std::size_t(8 * u + y)];
            for (int v = 0; v < 8; ++v) acc[v] += c * T[8 * y + v];
        }
        for (int v = 0; v < 8; ++v) {
            const float q = Q[std::size_t(8 * u + v)];
            F[8 * u + v] = std::round(acc[v] / q) * q;
        }
    }
    for (int y = 0; y < 8; ++y) {
        float acc[8] = {};
        for (int u = 0; u < 8; ++u) {
            const float c = C[std::size_t(8 * u + y)];
            for (int v = 0; v < 8; ++v) acc[v] += c * F[8 * u + v];
        }
        for (int v = 0; v < 8; ++v) W[8 * y + v] = acc[v];
    }
    for (int y = 0; y < 8; ++y) {
        float acc[8] = {};
        for (int v = 0; v < 8; ++v) {
            const float w = W[8 * y + v];
            for (int x = 0; x < 8; ++x) acc[x] += C[std::size_t(8 * v + x)] * w;
        }
        for (int x = 0; x < 8; ++x) S[std::size_t(8 * y + x)] = acc[x];
    }
}

namespace {

// Level shift, block round trip, back to rounded and clamped sample values.
void code_block(std::array<float, 64>& block, const QuantTable& q) noexcept {
    for (float& v : block) v = v - 128.0f;
    jpeg_block_roundtrip(block, q);
    for (float& v : block) v = std::clamp(std::round(v + 128.0f), 0.0f, 255.0f);
}

inline uint8_t to_byte(float v) noexcept { return scale255_to_code(v); }

}  // namespace

void jpeg_mcu_roundtrip(McuTile& tile, const QuantPair& q) noexcept {
    float Y[256], Cb[256], Cr[256];
    for (std::size_t i = 0; i < 256; ++i) {
        const float R = tile[3 * i], G = tile[3 * i + 1], B = tile[3 * i + 2];
        Y[i] = std::round((G * 0.587f + R * 0.299f) + B * 0.114f);
        Cb[i] = std::round(((G * -0.331264f + R * -0.168736f) + B * 0.5f) + 128.0f);
        Cr[i] = std::round(((G * -0.418688f + R * 0.5f) + B * -0.081312f) + 128.0f);
    }
    std::array<float, 64> cb{}, cr{};
    for (std::size_t j = 0; j < 8; ++j)
        for (std::size_t i = 0; i < 8; ++i) {
            const std::size_t a = (2 * j) * 16 + 2 * i, b = a + 16;
            cb[8 * j + i] = std::round((((Cb[a] + Cb[a + 1]) + Cb[b]) + Cb[b + 1]) * 0.25f);
            cr[8 * j + i] = std::round((((Cr[a] + Cr[a + 1]) + Cr[b]) + Cr[b + 1]) * 0.25f);
        }
    for (std::size_t by = 0; by < 2; ++by)
        for (std::size_t bx = 0; bx < 2; ++bx) {
            std::array<float, 64> blk{};
            for (std::size_t r = 0; r < 8; ++r)
                for (std::size_t c = 0; c < 8; ++c) blk[8 * r + c] = Y[(8 * by + r) * 16 + 8 * bx + c];
            code_block(blk, q.luma);
            for (std::size_t r = 0; r < 8; ++r)
                for (std::size_t c = 0; c < 8; ++c) Y[(8 * by + r) * 16 + 8 * bx + c] = blk[8 * r + c];
        }
    code_block(cb, q.chroma);
    code_block(cr, q.chroma);
    for (std::size_t r = 0; r < 16; ++r)
        for (std::size_t c = 0; c < 16; ++c) {
            const std::size_t i = r * 16 + c;
            const float y = Y[i];
            const float b = cb[(r / 2) * 8 + c / 2] - 128.0f;
            const float d = cr[(r / 2) * 8 + c / 2] - 128.0f;
            tile[3 * i] = to_byte(d * 1.402f + y);
            tile[3 * i + 1] = to_byte((y - b * 0.344136f) - d * 0.714136f);
            tile[3 * i + 2] = to_byte(b * 1.772f + y);
        }
}

std::vector<int64_t> mcu_column_starts(uint32_t phase, uint32_t width) {
    std::vector<int64_t> starts;
    for (int64_t x = phase > 0 ? int64_t(phase) - 16 : 0; x < int64_t(width); x += 16) starts.push_back(x);
    return starts;
}

McuTile load_mcu_tile(const RgbImage& image, int64_t x, int64_t y) noexcept {
    McuTile t{};
    const int64_t W = image.width(), H = image.height();
    for (int64_t r = 0; r < 16; ++r) {
        const PixelSlice row = image.row(uint32_t(std::clamp<int64_t>(y + r, 0, H - 1)));
        for (int64_t c = 0; c < 16; ++c) {
            const Rgb p = row[std::size_t(std::clamp<int64_t>(x + c, 0, W - 1))];
            const std::size_t o = std::size_t(3 * (r * 16 + c));
            t[o] = p.r, t[o + 1] = p.g, t[o + 2] = p.b;
        }
    }
    return t;
}

void store_mcu_tile(PixelSliceMut dst, uint32_t width, uint32_t rows, int64_t x, int64_t y,
                    const McuTile& tile) noexcept {
    for (int64_t r = 0; r < 16; ++r) {
        const int64_t dy = y + r;
        if (dy < 0 || dy >= int64_t(rows)) continue;
        for (int64_t c = 0; c < 16; ++c) {
            const int64_t dx = x + c;
            if (dx < 0 || dx >= int64_t(width)) continue;
            const std::size_t o = std::size_t(3 * (r * 16 + c));
            dst[std::size_t(dy) * width + std::size_t(dx)] = Rgb{tile[o], tile[o + 1], tile[o + 2]};
        }
    }
}

void jpeg_frame_generation(RgbImage& frame, uint32_t phase_x, uint32_t phase_y, const QuantPair& q) {
    const uint32_t W = frame.width(), H = frame.height();
    const std::vector<int64_t> cols = mcu_column_starts(phase_x, W);
    // Strips: [first row, end row) and the row where its tiles begin.
    struct Strip {
        uint32_t first, end;
        int64_t tile_y;
    };
    std::vector<Strip> strips;
    uint32_t row = 0;
    if (phase_y > 0) {
        row = std::min(phase_y, H);
        strips.push_back(Strip{0, row, int64_t(phase_y) - 16});
    }
    for (; row < H; row += 16) strips.push_back(Strip{row, std::min(H, row + 16), int64_t(row)});
    PixelSliceMut pixels = frame.pixels_mut();
    par::for_range(strips.size(), 1, [&](std::size_t sb, std::size_t se) {
        for (std::size_t s = sb; s < se; ++s) {
            const Strip st = strips[s];
            std::vector<McuTile> tiles = par::map(cols.size(), [&](std::size_t k) {
                McuTile t{};
                for (int64_t r = 0; r < 16; ++r) {
                    const int64_t yy = std::clamp<int64_t>(st.tile_y + r, st.first, int64_t(st.end) - 1);
                    const PixelSlice src = frame.row(uint32_t(yy));
                    for (int64_t c = 0; c < 16; ++c) {
                        const Rgb p = src[std::size_t(std::clamp<int64_t>(cols[k] + c, 0, int64_t(W) - 1))];
                        const std::size_t o = std::size_t(3 * (r * 16 + c));
                        t[o] = p.r, t[o + 1] = p.g, t[o + 2] = p.b;
                    }
                }
                jpeg_mcu_roundtrip(t, q);
                return t;
            });
            PixelSliceMut band = pixels.subspan(std::size_t(st.first) * W, std::size_t(st.end - st.first) * W);
            for (std::size_t k = 0; k < cols.size(); ++k)
                store_mcu_tile(band, W, st.end - st.first, cols[k], st.tile_y - int64_t(st.first), tiles[k]);
        }
    });
}

McuTile jpeg_tile_generations(const RgbImage& src, int64_t x, int64_t y, const QuantPair& q,
                              uint32_t generations) noexcept {
    const int64_t W = src.width(), H = src.height();
    const McuTile I = load_mcu_tile(src, x, y);
    McuTile cur = I, prev = I, prev2 = I;
    bool have_prev2 = false;
    for (uint32_t k = 0; k < generations; ++k) {
        if (k > 0) {
            const McuTile last = cur;
            for (int64_t r = 0; r < 16; ++r) {
                const int64_t sr = std::clamp<int64_t>(y + r, 0, H - 1) - y;
                for (int64_t c = 0; c < 16; ++c) {
                    const int64_t sc = std::clamp<int64_t>(x + c, 0, W - 1) - x;
                    const std::size_t o = std::size_t(3 * (r * 16 + c)), so = std::size_t(3 * (sr * 16 + sc));
                    cur[o] = last[so], cur[o + 1] = last[so + 1], cur[o + 2] = last[so + 2];
                }
            }
        }
        jpeg_mcu_roundtrip(cur, q);
        if (cur == prev) return cur;
        if (have_prev2 && cur == prev2) return ((generations - (k + 1)) % 2 == 1) ? prev : cur;
        prev2 = prev;
        prev = cur;
        have_prev2 = true;
    }
    return cur;
}

namespace {

// FNV-1a over the bytes of rows 16k to 16k + 15 (fewer at the bottom).
uint64_t chunk_hash(const RgbImage& frame, std::size_t k) noexcept {
    uint64_t h = 0xcbf29ce484222325ull;
    const std::size_t y1 = std::min<std::size_t>(frame.height(), 16 * k + 16);
    for (std::size_t y = 16 * k; y < y1; ++y)
        for (const Rgb p : frame.row(uint32_t(y))) {
            h = (h ^ p.r) * 0x100000001b3ull;
            h = (h ^ p.g) * 0x100000001b3ull;
            h = (h ^ p.b) * 0x100000001b3ull;
        }
    return h;
}

uint64_t fold_chunk_hashes(const std::vector<uint64_t>& hashes) noexcept {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const uint64_t c : hashes) h = std::rotl((h ^ c) * 0x100000001b3ull, 17);
    return h;
}

std::size_t hash_chunks(const RgbImage& frame) noexcept { return (std::size_t(frame.height()) + 15) / 16; }

}  // namespace

uint64_t frame_hash(const RgbImage& frame) {
    return fold_chunk_hashes(par::map(hash_chunks(frame), [&](std::size_t k) { return chunk_hash(frame, k); }));
}

namespace {

// The tile edges of both grids fall on one lattice of 8 x 8 cells, since the
// grids lie 8 pixels apart. Pixel (x, y) is in cell ((y + sy) / 8, (x + sx) / 8).
struct CellLattice {
    uint32_t sx, sy, cols, rows;
    CellLattice(uint32_t width, uint32_t height, uint32_t phase_x, uint32_t phase_y) noexcept
        : sx((8 - phase_x % 8) % 8),
          sy((8 - phase_y % 8) % 8),
          cols((width - 1 + sx) / 8 + 1),
          rows((height - 1 + sy) / 8 + 1) {}
    uint32_t col(int64_t x) const noexcept { return uint32_t((x + sx) / 8); }
    uint32_t row(int64_t y) const noexcept { return uint32_t((y + sy) / 8); }
};

// The tile positions of one grid: column starts, and row starts the same way.
struct TileGrid {
    std::vector<int64_t> cols, rows;
};

// One generation of the grid from `in` into `out`; every tile reads only its
// own area (clipped to the frame, edges replicated), so it is the in-place
// generation with the previous state kept apart. `changed` holds one flag per
// cell: on entry, whether the previous generation changed the cell against
// the state two generations back; on return, whether this one did. With
// `reuse`, `out` holds this grid's output from two generations back: a tile
// whose cells all kept their bytes has the same input as then, so its output
// is already there. Otherwise every tile is computed and compared with
// `before` (what the same grid's last output held there; none: every cell
// counts as changed).
void shifted_generation(const RgbImage& in, RgbImage& out, const RgbImage* before, bool reuse, const TileGrid& grid,
                        const CellLattice& cells, std::vector<uint8_t>& changed, const QuantPair& q) {
    const int64_t W = in.width(), H = in.height();
    const std::size_t nc = grid.cols.size();
    par::for_range(grid.rows.size() * nc, 32, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t < e; ++t) {
            const int64_t tx = grid.cols[t % nc], ty = grid.rows[t / nc];
            const int64_t x0 = std::max<int64_t>(tx, 0), x1 = std::min(tx + 16, W);
            const int64_t y0 = std::max<int64_t>(ty, 0), y1 = std::min(ty + 16, H);
            const uint32_t c0 = cells.col(x0), c1 = cells.col(x1 - 1), r0 = cells.row(y0), r1 = cells.row(y1 - 1);
            if (reuse) {
                bool any = false;
                for (uint32_t r = r0; r <= r1; ++r)
                    for (uint32_t c = c0; c <= c1; ++c) any = any || changed[std::size_t(r) * cells.cols + c] != 0;
                if (!any) continue;  // its cells stay unchanged
            }
            McuTile tile = load_mcu_tile(in, tx, ty);
            jpeg_mcu_roundtrip(tile, q);
            bool diff[2][2] = {{false, false}, {false, false}};
            for (int64_t y = y0; y < y1; ++y) {
                PixelSliceMut dst = out.row_mut(uint32_t(y));
                const Rgb* old = before ? before->row(uint32_t(y)).data() : nullptr;
                bool* d = diff[cells.row(y) - r0];
                for (int64_t x = x0; x < x1; ++x) {
                    const std::size_t o = std::size_t(3 * ((y - ty) * 16 + (x - tx)));
                    const Rgb p{tile[o], tile[o + 1], tile[o + 2]};
                    if (old && !(old[x] == p)) d[cells.col(x) - c0] = true;
                    dst[std::size_t(x)] = p;
                }
            }
            for (uint32_t r = r0; r <= r1; ++r)
                for (uint32_t c = c0; c <= c1; ++c)
                    changed[std::size_t(r) * cells.cols + c] = !before || diff[r - r0][c - c0];
        }
    });
}

}  // namespace

Result<ShiftedRun, CoreError> jpeg_shifted_generations(const RgbImage& src, float origin_x, float origin_y,
                                                       const QuantPair& q, uint32_t generations) {
    // frames[p] holds the state after the latest generation of parity p.
    RgbImage even = KARVELO_TRY(RgbImage::create_uninit(src.width(), src.height()));
    RgbImage odd = KARVELO_TRY(RgbImage::create_uninit(src.width(), src.height()));
    RgbImage frames[2] = {std::move(even), std::move(odd)};
    TileGrid grids[2];
    for (uint32_t p = 0; p < 2; ++p) {
        grids[p].cols = mcu_column_starts(jpeg_grid_phase(origin_x, p), src.width());
        grids[p].rows = mcu_column_starts(jpeg_grid_phase(origin_y, p), src.height());
    }
    const CellLattice cells(src.width(), src.height(), jpeg_grid_phase(origin_x, 0), jpeg_grid_phase(origin_y, 0));
    std::vector<uint8_t> changed(std::size_t(cells.cols) * cells.rows, 1);
    // Generation 0 reads the source; generation 1 has no output of its grid to
    // reuse, but compares with the source, the state before generation 0.
    const auto generation = [&](uint32_t i) {
        const uint32_t p = i % 2;
        const RgbImage& in = i == 0 ? src : frames[1 - p];
        const RgbImage* before = i == 0 ? nullptr : i == 1 ? &src : &frames[p];
        shifted_generation(in, frames[p], before, i >= 2, grids[p], cells, changed, q);
    };
    // Chunk hashes of each parity's frame: a chunk none of whose cells
    // changed keeps the hash it had two generations back.
    std::vector<uint64_t> chunk_hashes[2];
    const std::size_t chunks = hash_chunks(src);
    const auto chunk_changed = [&](std::size_t k) {
        const uint32_t r0 = cells.row(int64_t(16 * k));
        const uint32_t r1 = cells.row(int64_t(std::min<std::size_t>(src.height(), 16 * k + 16) - 1));
        const auto first = changed.begin() + std::ptrdiff_t(std::size_t(r0) * cells.cols);
        const auto last = changed.begin() + std::ptrdiff_t(std::size_t(r1 + 1) * cells.cols);
        return std::find(first, last, uint8_t{1}) != last;
    };
    // Generations alternate between two grids, so a frame that one of them
    // leaves unchanged may still change on the other: only a frame equal to
    // the one two generations back has settled (into one state or a pair).
    uint64_t h1 = 0, h2 = 0;
    uint32_t last = 0;
    for (uint32_t i = 0; i < generations; ++i) {
        generation(i);
        last = i;
        const uint32_t p = i % 2;
        std::vector<uint64_t>& hashes = chunk_hashes[p];
        if (i < 2) {
            hashes = par::map(chunks, [&](std::size_t k) { return chunk_hash(frames[p], k); });
        } else {
            par::for_range(chunks, 1, [&](std::size_t b, std::size_t e) {
                for (std::size_t k = b; k < e; ++k)
                    if (chunk_changed(k)) hashes[k] = chunk_hash(frames[p], k);
            });
        }
        const uint64_t h = fold_chunk_hashes(hashes);
        if (i >= 2 && h == h2) {
            if ((generations - (i + 1)) % 2 == 1) {
                generation(i + 1);
                last = i + 1;
            }
            break;
        }
        h2 = h1;
        h1 = h;
    }
    return ShiftedRun{std::move(frames[last % 2]), last + 1};
}

uint32_t jpeg_grid_phase(float origin, uint32_t generation) noexcept {
    const int64_t R = sat_cast<int64_t>(std::round(origin));
    const int64_t rm = ((R % 16) + 16) % 16;
    const int64_t gm = (8 * int64_t(generation % 2)) % 16;
    return uint32_t(((gm - rm) % 16 + 16) % 16);
}

// ---- the filter ------------------------------------------------------------

namespace {

class JpegDehancerStage final : public Stage {
public:
    JpegDehancerStage(const JpegDehancerFilter& filter, uint32_t grid_x, uint32_t grid_y)
        : filter_(filter), grid_x_(grid_x), grid_y_(grid_y) {}

    void stage_row(uint32_t, PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t band_rows() const override { return 16; }

    void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const override {
        const uint32_t W = src.width(), H = src.height();
        const uint32_t n = uint32_t(dst.size() / W);
        const std::vector<int64_t> cols = mcu_column_starts(grid_x_, W);
        const int64_t first = first_row;
        for (int64_t y = grid_y_ > 0 ? int64_t(grid_y_) - 16 : 0; y < int64_t(H); y += 16) {
            if (!(first - 16 < y && y < first + int64_t(n))) continue;
            const std::vector<McuTile> tiles = par::map(cols.size(), [&](std::size_t k) {
                return jpeg_tile_generations(src, cols[k], y, filter_.quant, filter_.generations);
            });
            for (std::size_t k = 0; k < cols.size(); ++k) store_mcu_tile(dst, W, n, cols[k], y - first, tiles[k]);
        }
    }

private:
    const JpegDehancerFilter& filter_;
    uint32_t grid_x_;
    uint32_t grid_y_;
};

class JpegDehancerFrameStage final : public Stage {
public:
    explicit JpegDehancerFrameStage(RgbImage frame) : frame_(std::move(frame)) {}
    void stage_row(uint32_t y, PixelSlice, PixelSliceMut dst) const override { copy_row(frame_.row(y), dst); }
    void stage_band(uint32_t first_row, const RgbImage&, PixelSliceMut dst) const override {
        const std::size_t W = frame_.width();
        const std::size_t n = dst.size() / W;
        for (std::size_t k = 0; k < n; ++k) copy_row(frame_.row(uint32_t(first_row + k)), dst.subspan(k * W, W));
    }

private:
    RgbImage frame_;
};

uint32_t read_count(double v, uint32_t hi) {
    const uint32_t n = sat_cast<uint32_t>(std::max(std::round(v), 0.0));
    return std::max<uint32_t>(std::min(n, hi), 1);
}

}  // namespace

FilterSchema build_jpeg_dehancer_schema() {
    using namespace schema;
    return filter("jpeg_dehancer", 1, "jpg")
        .add(group("jpeg", "jpgGroup",
                   {
                       slider("quality", "jpgQuality", 1, 100, 1, 10).with_hint(),
                       slider("generations", "jpgGens", 1, 1000, 1, 1).with_hint(),
                       checkbox("shift", "jpgShift", false).with_hint(),
                   }));
}

uint32_t JpegDehancerFilter::margin(float) const {
    if (!shift) return 16;
    // A tile cut by the rendered area's edge replicates its edge pixels, so
    // the first generation can differ from the whole frame's up to 16 px in
    // from a cut edge, and each later one (on the grid 8 px over) carries that
    // 8 px further. A margin of that reach gives the whole frame's pixels for
    // up to SHIFT_EXACT_GENERATIONS generations; past that the whole frame
    // may keep changing (its early stop depends on every tile of the photo)
    // and the region's rim can differ.
    return 16 + 8 * (std::min(generations, SHIFT_EXACT_GENERATIONS) - 1);
}

// Past the covered generations, how far a cut edge's difference travels
// depends on when the whole frame's run settles, which every tile of the photo
// decides: such a region reads the whole frame, so that it is the whole
// render's own pixels.
Bounds JpegDehancerFilter::source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const {
    const Bounds grown = grow_bounds(area, margin_xy(long_edge));
    if (!shift || generations <= SHIFT_EXACT_GENERATIONS || !(full_width > 0.0f) || !(full_height > 0.0f)) return grown;
    return Bounds{std::min(grown.x0, 0.0), std::min(grown.y0, 0.0), std::max(grown.x1, double(full_width)),
                  std::max(grown.y1, double(full_height))};
}

Result<StageBox, CoreError> JpegDehancerFilter::prepare(const RgbImage& src, const RenderView& view) const {
    if (!shift)
        return make_stage<JpegDehancerStage>(*this, jpeg_grid_phase(view.origin_x, 0), jpeg_grid_phase(view.origin_y, 0));
    ShiftedRun run = KARVELO_TRY(jpeg_shifted_generations(src, view.origin_x, view.origin_y, quant, generations));
    return make_stage<JpegDehancerFrameStage>(std::move(run.frame));
}

const FilterSchema& JpegDehancerFactory::schema() const {
    static const FilterSchema s = build_jpeg_dehancer_schema();
    return s;
}

Result<FilterBox, CoreError> JpegDehancerFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    auto f = std::make_unique<JpegDehancerFilter>();
    const uint32_t quality = read_count(param_number(s, params, "quality"), 100);
    f->quant.luma = scale_quant_table(LUMA_QUANT_BASE, quality);
    f->quant.chroma = scale_quant_table(CHROMA_QUANT_BASE, quality);
    f->generations = read_count(param_number(s, params, "generations"), 1000);
    f->shift = param_bool(s, params, "shift");
    return FilterBox(std::move(f));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(jpeg_dehancer, karvelo::JpegDehancerFactory)
