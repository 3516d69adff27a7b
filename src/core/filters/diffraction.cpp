#include "core/filters/diffraction.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/alloc.h"
#include "core/colour.h"
#include "core/lowres.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

// Bilinear value at (x, y) of a w x h row-major plane, cells outside
// reading 0.
inline float bilinear_read(const float* plane, int64_t w, int64_t h, float x, float y) noexcept {
    const float flx = std::floor(x), fly = std::floor(y);
    const int64_t x0 = sat_cast<int64_t>(flx), y0 = sat_cast<int64_t>(fly);
    const float fx = x - flx, fy = y - fly;
    auto at = [&](int64_t cx, int64_t cy) -> float {
        if (cx < 0 || cy < 0 || cx >= w || cy >= h) return 0.0f;
        return plane[std::size_t(cy) * std::size_t(w) + std::size_t(cx)];
    };
    const float c00 = at(x0, y0), c10 = at(x0 + 1, y0), c01 = at(x0, y0 + 1), c11 = at(x0 + 1, y0 + 1);
    const float top = c00 + (c10 - c00) * fx;
    const float bottom = c01 + (c11 - c01) * fx;
    return top + (bottom - top) * fy;
}

// bilinear_read of a plane at finite points, with two shortcuts that give
// the same value:
// - a point with 0 < x < w - 1 and 0 < y < h - 1 has all four cells inside,
//   and floor is its truncation (the sides are far below 2^24);
// - a point below -1 or at or beyond the far edge in either direction has
//   all four cells outside and reads 0 + 0 * f = 0.
struct PlaneReader {
    const float* plane;
    int64_t w, h;
    float inner_w, inner_h, outer_w, outer_h;

    PlaneReader(const float* p, std::size_t width, std::size_t height) noexcept
        : plane(p), w(int64_t(width)), h(int64_t(height)), inner_w(float(width - 1)), inner_h(float(height - 1)),
          outer_w(float(width)), outer_h(float(height)) {}

    float operator()(float x, float y) const noexcept {
        if (x > 0.0f && y > 0.0f && x < inner_w && y < inner_h) {
            const int64_t x0 = int64_t(x), y0 = int64_t(y);
            const float fx = x - float(x0), fy = y - float(y0);
            const float* r0 = plane + std::size_t(y0) * std::size_t(w) + std::size_t(x0);
            const float* r1 = r0 + w;
            const float top = r0[0] + (r0[1] - r0[0]) * fx;
            const float bottom = r1[0] + (r1[1] - r1[0]) * fx;
            return top + (bottom - top) * fy;
        }
        if (x < -1.0f || y < -1.0f || x >= outer_w || y >= outer_h) return 0.0f;
        return bilinear_read(plane, w, h, x, y);
    }

    // out[k] = (*this)(xs[k], ys[k]) for SMOOTH_LANES points whose
    // coordinates each run monotonically with k (they are affine in k, and
    // every rounded step keeps the order), so that the points are all
    // inside when the first and the last are. Then the arithmetic runs lane
    // by lane in vector registers: the same operations on every lane; the
    // truncations to 32 bits are exact below 2^24, and so are the cell
    // indices below 2^31.
    void many(const float* xs, const float* ys, float* out) const noexcept { many_planes<1>(&plane, xs, ys, &out); }

    // many() for P planes of this one's size at the same points: out[p][k]
    // is what a reader of planes[p] gives at (xs[k], ys[k]). The cells and
    // fractions are found once for all planes.
    template <std::size_t P>
    void many_planes(const float* const* planes, const float* xs, const float* ys, float* const* out) const noexcept {
        constexpr std::size_t N = SMOOTH_LANES;
        auto in = [&](std::size_t k) { return xs[k] > 0.0f && ys[k] > 0.0f && xs[k] < inner_w && ys[k] < inner_h; };
        if (!(in(0) && in(N - 1))) {
            for (std::size_t p = 0; p < P; ++p) {
                const PlaneReader r(planes[p], std::size_t(w), std::size_t(h));
                for (std::size_t k = 0; k < N; ++k) out[p][k] = r(xs[k], ys[k]);
            }
            return;
        }
#if defined(__SSE2__)
        // Four lanes at a time: a lane's two cells of a row come in one
        // 64-bit load, and the arithmetic is the one below, lane by lane.
        const int32_t stride = int32_t(w);
        // Cells q[0], q[1] into the low half (low) or the high half of v
        // (high).
        auto low = [](const float* q) { return _mm_castsi128_ps(_mm_loadu_si64(q)); };
        auto high = [](__m128 v, const float* q) { return _mm_loadh_pi(v, reinterpret_cast<const __m64*>(q)); };
        for (std::size_t g = 0; g < N; g += 4) {
            const __m128 x = _mm_loadu_ps(xs + g), y = _mm_loadu_ps(ys + g);
            const __m128i xi = _mm_cvttps_epi32(x), yi = _mm_cvttps_epi32(y);
            const __m128 fx = _mm_sub_ps(x, _mm_cvtepi32_ps(xi)), fy = _mm_sub_ps(y, _mm_cvtepi32_ps(yi));
            alignas(16) int32_t xa[4], ya[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(xa), xi);
            _mm_store_si128(reinterpret_cast<__m128i*>(ya), yi);
            std::size_t at[4];
            for (std::size_t k = 0; k < 4; ++k) at[k] = std::size_t(ya[k] * stride + xa[k]);
            for (std::size_t p = 0; p < P; ++p) {
                const float* pl = planes[p];
                const __m128 a01 = high(low(pl + at[0]), pl + at[1]);
                const __m128 a23 = high(low(pl + at[2]), pl + at[3]);
                const __m128 b01 = high(low(pl + at[0] + stride), pl + at[1] + stride);
                const __m128 b23 = high(low(pl + at[2] + stride), pl + at[3] + stride);
                const __m128 c00 = _mm_shuffle_ps(a01, a23, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 c10 = _mm_shuffle_ps(a01, a23, _MM_SHUFFLE(3, 1, 3, 1));
                const __m128 c01 = _mm_shuffle_ps(b01, b23, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 c11 = _mm_shuffle_ps(b01, b23, _MM_SHUFFLE(3, 1, 3, 1));
                const __m128 top = _mm_add_ps(c00, _mm_mul_ps(_mm_sub_ps(c10, c00), fx));
                const __m128 bottom = _mm_add_ps(c01, _mm_mul_ps(_mm_sub_ps(c11, c01), fx));
                _mm_storeu_ps(out[p] + g, _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), fy)));
            }
        }
#else
        int32_t xi[N], yi[N], at[N];
        float fx[N], fy[N], c00[N], c10[N], c01[N], c11[N];
        const int32_t stride = int32_t(w);
        for (std::size_t k = 0; k < N; ++k) {
            xi[k] = int32_t(xs[k]);
            yi[k] = int32_t(ys[k]);
            at[k] = yi[k] * stride + xi[k];
        }
        for (std::size_t k = 0; k < N; ++k) {
            fx[k] = xs[k] - float(xi[k]);
            fy[k] = ys[k] - float(yi[k]);
        }
        for (std::size_t p = 0; p < P; ++p) {
            for (std::size_t k = 0; k < N; ++k) {
                const float* r0 = planes[p] + at[k];
                c00[k] = r0[0];
                c10[k] = r0[1];
                c01[k] = r0[stride];
                c11[k] = r0[stride + 1];
            }
            float* o = out[p];
            for (std::size_t k = 0; k < N; ++k) {
                const float top = c00[k] + (c10[k] - c00[k]) * fx[k];
                const float bottom = c01[k] + (c11[k] - c01[k]) * fx[k];
                o[k] = top + (bottom - top) * fy[k];
            }
        }
#endif
    }
};

// Planes whose new elements are left unset, for buffers that a pass fills
// completely before anything reads them; this saves clearing them on the
// calling thread.
template <class T>
struct UnsetAllocator : PlaneAllocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() noexcept = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using UnsetPlane = std::vector<float, UnsetAllocator<float>>;

Result<UnsetPlane, CoreError> make_unset_plane(std::size_t n) {
    UnsetPlane v;
    KARVELO_TRY(try_resize(v, n));
    return v;
}

// The ray light of each channel. Channels with the same ray length get the
// same light, so they share one plane (channel k reads planes[plane_of[k]]).
struct RayPlanes {
    std::vector<UnsetPlane> planes;
    std::array<uint8_t, 3> plane_of{0, 0, 0};
};

class DiffractionStage final : public Stage {
public:
    DiffractionStage(LowresGrid grid, RayPlanes rays) : grid_(std::move(grid)), rays_(std::move(rays)) {}

    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        const RowTap rt = grid_.row_tap(y);
        switch (rays_.planes.size()) {
            case 1: return ray_row<1>(rt, src, dst);
            case 2: return ray_row<2>(rt, src, dst);
            default: return ray_row<3>(rt, src, dst);
        }
    }

private:
    // One row with P ray planes. The planes' rows, the taps and the tables
    // are held in locals, so the stores of the output bytes (which may alias
    // anything) do not make the loop fetch them again; each value is
    // sample_lowres's.
    template <std::size_t P>
    void ray_row(const RowTap& rt, PixelSlice src, PixelSliceMut dst) const {
        const auto& lin = srgb_to_linear_table();
        const float* enc = linear_to_srgb_table().data();
        const std::size_t n = std::min(src.size(), dst.size());
        const std::size_t pw = grid_.plane_width;
        const GridTap* taps = grid_.x_taps.data();
        const float fy = rt.fy;
        const float* r0[P];
        const float* r1[P];
        for (std::size_t k = 0; k < P; ++k) {
            r0[k] = rays_.planes[k].data() + rt.y0 * pw;
            r1[k] = rays_.planes[k].data() + rt.y1 * pw;
        }
        const std::size_t of_r = rays_.plane_of[0], of_g = rays_.plane_of[1], of_b = rays_.plane_of[2];
        const Rgb* in = src.data();
        Rgb* out = dst.data();
        for (std::size_t x = 0; x < n; ++x) {
            const GridTap t = taps[x];
            float v[P];
            for (std::size_t k = 0; k < P; ++k) v[k] = lowres_blend(r0[k], r1[k], t.i0, t.i1, t.frac, fy);
            const Rgb p = in[x];
            const float vr = v[of_r], vg = v[of_g], vb = v[of_b];
            if (!(vr > 0.0f) && !(vg > 0.0f) && !(vb > 0.0f)) {
                out[x] = p;
                continue;
            }
            out[x] = Rgb{linear_to_srgb8(enc, std::max(vr, 0.0f) + lin[p.r]),
                         linear_to_srgb8(enc, std::max(vg, 0.0f) + lin[p.g]),
                         linear_to_srgb8(enc, std::max(vb, 0.0f) + lin[p.b])};
        }
    }

    LowresGrid grid_;
    RayPlanes rays_;
};

using DiffractionIdentityStage = IdentityStage<DiffractionFilter>;

uint32_t ceil_u32(float v) noexcept { return sat_cast<uint32_t>(std::ceil(v)); }

// The whole frame's plane (W0 x H0 cells at the render's scale) and where
// the rendered area's plane lies in it: its cell (0, 0) is the frame's cell
// (ox, oy). A whole render has ox = oy = 0 and W0 x H0 its own plane.
struct FramePlane {
    std::size_t W0, H0;
    std::size_t ox, oy;
};

// One ray direction (c, s) and the Wr x Hr lattice rotated to it about the
// whole frame's centre, whose rows run along the direction. A render keeps
// only the window [j0, j0 + Wr) x [i0, i0 + Hr) of the lattice in which its
// lights can lie (all of it for a whole render); every lattice cell outside
// would read 0 there. Its rows are resampled and smoothed in blocks of
// SMOOTH_LANES rows.
struct RayFrame {
    float c, s;
    std::size_t Wr0, Hr0;  // the whole lattice
    std::size_t j0, i0;    // the window's first column and row
    std::size_t Wr, Hr;    // the window's size
    std::size_t blocks;    // Hr / SMOOTH_LANES, rounded up
};

// Rows q * SMOOTH_LANES on of the window, sampled from P (the rendered
// area's plane) at the positions of the whole frame's lattice, as a tile of
// Wr columns of SMOOTH_LANES values (rows past the window's last are 0).
// The positions are found in the whole frame's cells and then moved by the
// whole cells (ox, oy); that move is exact wherever P has cells.
void resample_to_ray(const PlaneReader& P, const FramePlane& fp, const RayFrame& f, std::size_t q, float* tile) {
    const float hw = float(fp.W0) / 2.0f, hh = float(fp.H0) / 2.0f;
    const float oxf = float(fp.ox), oyf = float(fp.oy);
    float sv[SMOOTH_LANES], cv[SMOOTH_LANES];
    const std::size_t r0 = q * SMOOTH_LANES, rows = std::min(SMOOTH_LANES, f.Hr - r0);
    for (std::size_t k = 0; k < rows; ++k) {
        const float v = float(f.i0 + r0 + k) + 0.5f - float(f.Hr0) / 2.0f;
        sv[k] = f.s * v;
        cv[k] = f.c * v;
    }
    for (std::size_t j = 0; j < f.Wr; ++j) {
        const float u = float(f.j0 + j) + 0.5f - float(f.Wr0) / 2.0f;
        const float cu = f.c * u, su = f.s * u;
        float* o = tile + j * SMOOTH_LANES;
        if (rows == SMOOTH_LANES) {
            float xs[SMOOTH_LANES], ys[SMOOTH_LANES];
            for (std::size_t k = 0; k < SMOOTH_LANES; ++k) {
                xs[k] = (cu - sv[k] + hw - 0.5f) - oxf;
                ys[k] = (cv[k] + su + hh - 0.5f) - oyf;
            }
            P.many(xs, ys, o);
            continue;
        }
        for (std::size_t k = 0; k < rows; ++k)
            o[k] = P((cu - sv[k] + hw - 0.5f) - oxf, (cv[k] + su + hh - 0.5f) - oyf);
        std::fill(o + rows, o + SMOOTH_LANES, 0.0f);
    }
}

// Rows q * SMOOTH_LANES on of the row-major frame S: the ray profile, a
// short bright core over a longer tail, from the two smoothings of a tile
// (core is overwritten).
void store_ray_profile(float* __restrict core, const float* __restrict tail, const RayFrame& f, std::size_t q,
                       float* S) {
    for (std::size_t j = 0; j < f.Wr; ++j)
        for (std::size_t k = 0; k < SMOOTH_LANES; ++k) {
            const std::size_t e = j * SMOOTH_LANES + k;
            core[e] = tail[e] * 0.39999998f + core[e] * 0.6f;
        }
    const std::size_t i0 = q * SMOOTH_LANES, rows = std::min(SMOOTH_LANES, f.Hr - i0);
    std::size_t j0 = 0;
#if defined(__SSE2__)
    // Whole blocks of 4 columns by 4 rows are turned in registers; the
    // values are only moved.
    if (rows == SMOOTH_LANES) {
        for (; j0 + 4 <= f.Wr; j0 += 4)
            for (std::size_t k = 0; k < SMOOTH_LANES; k += 4) {
                const float* c = core + j0 * SMOOTH_LANES + k;
                __m128 a = _mm_loadu_ps(c), b = _mm_loadu_ps(c + SMOOTH_LANES);
                __m128 d = _mm_loadu_ps(c + 2 * SMOOTH_LANES), e = _mm_loadu_ps(c + 3 * SMOOTH_LANES);
                _MM_TRANSPOSE4_PS(a, b, d, e);
                float* out = S + (i0 + k) * f.Wr + j0;
                _mm_storeu_ps(out, a);
                _mm_storeu_ps(out + f.Wr, b);
                _mm_storeu_ps(out + 2 * f.Wr, d);
                _mm_storeu_ps(out + 3 * f.Wr, e);
            }
    }
#endif
    for (std::size_t k = 0; k < rows; ++k) {
        float* out = S + (i0 + k) * f.Wr;
        for (std::size_t j = j0; j < f.Wr; ++j) out[j] = core[j * SMOOTH_LANES + k];
    }
}

// The products c * a and a * s of the column offsets a = x + 0.5 - W0 / 2
// from the whole frame's centre of the W cells of the rendered area's plane
// with one direction, which every row turned back to the plane uses.
struct ColumnTerms {
    std::vector<float> ca, as;

    ColumnTerms(const RayFrame& f, const FramePlane& fp, std::size_t W) : ca(W), as(W) {
        for (std::size_t x = 0; x < W; ++x) {
            const float a = float(fp.ox + x) + 0.5f - float(fp.W0) / 2.0f;
            ca[x] = f.c * a;
            as[x] = a * f.s;
        }
    }
};

// Adds row y of each of the P ray frames of one direction (frames[p], all
// Wr x Hr), turned back, times share into A[p] (W wide); the positions are
// the same for every frame. The first direction's pass (first) starts the
// sums from 0 rather than reading A: 0 + z is the sum it would form on a
// cleared plane.
template <std::size_t P>
void resample_from_ray(const float* const* frames, const FramePlane& fp, const RayFrame& f, const ColumnTerms& t,
                       std::size_t W, std::size_t y, float share, bool first, float* const* A) {
    const PlaneReader S(frames[0], f.Wr, f.Hr);
    const float b = float(fp.oy + y) + 0.5f - float(fp.H0) / 2.0f;
    const float jf = float(f.j0), if_ = float(f.i0);
    const float hwr = float(f.Wr0) / 2.0f, hhr = float(f.Hr0) / 2.0f;
    const float bs = b * f.s, bc = b * f.c;
    float* out[P];
    for (std::size_t p = 0; p < P; ++p) out[p] = A[p] + y * W;
    std::size_t x = 0;
    for (; x + SMOOTH_LANES <= W; x += SMOOTH_LANES) {
        float px[SMOOTH_LANES], py[SMOOTH_LANES], v[P][SMOOTH_LANES];
        float* vp[P];
        for (std::size_t p = 0; p < P; ++p) vp[p] = v[p];
        for (std::size_t k = 0; k < SMOOTH_LANES; ++k) {
            px[k] = (bs + t.ca[x + k] + hwr - 0.5f) - jf;
            py[k] = (bc - t.as[x + k] + hhr - 0.5f) - if_;
        }
        S.many_planes<P>(frames, px, py, vp);
        for (std::size_t p = 0; p < P; ++p) {
            float* o = out[p] + x;
            if (first)
                for (std::size_t k = 0; k < SMOOTH_LANES; ++k) o[k] = 0.0f + v[p][k] * share;
            else
                for (std::size_t k = 0; k < SMOOTH_LANES; ++k) o[k] += v[p][k] * share;
        }
    }
    for (std::size_t p = 0; p < P; ++p) {
        const PlaneReader R(frames[p], f.Wr, f.Hr);
        for (std::size_t xx = x; xx < W; ++xx) {
            const float z = R((bs + t.ca[xx] + hwr - 0.5f) - jf, (bc - t.as[xx] + hhr - 0.5f) - if_) * share;
            out[p][xx] = (first ? 0.0f : out[p][xx]) + z;
        }
    }
}

// The whole frame's plane and the rendered area's place in it. A view whose
// frame is smaller than the area (not a region of it) is taken as the area.
FramePlane frame_plane(const LowresGrid& g, const RenderView& view) {
    const std::size_t f = g.factor_x;
    const std::size_t ox = g.start_x / f, oy = g.start_y / f;
    const std::size_t fw = aligned_start(view.full_width), fh = aligned_start(view.full_height);
    const std::size_t W0 = std::max<std::size_t>((fw + f - 1) / f, ox + g.plane_width);
    const std::size_t H0 = std::max<std::size_t>((fh + f - 1) / f, oy + g.plane_height);
    return FramePlane{W0, H0, ox, oy};
}

// The lattice of direction (c, s) over the whole frame's plane, and the
// window of it that covers the rendered area's plane (W x H cells from
// (ox, oy)) with two cells to spare on every side: the lights lie inside the
// area's plane, every read of the turned-back pass falls in it, and the
// smoothings carry exact zeros over the lattice cells left out, so the
// window's values are those of the whole lattice. A whole render keeps the
// whole lattice.
RayFrame ray_window(float c, float s, const FramePlane& fp, std::size_t W, std::size_t H) {
    RayFrame fr{};
    fr.c = c;
    fr.s = s;
    fr.Wr0 = std::size_t(ceil_u32(std::fabs(c) * float(fp.W0) + std::fabs(s) * float(fp.H0))) + 2;
    fr.Hr0 = std::size_t(ceil_u32(std::fabs(s) * float(fp.W0) + std::fabs(c) * float(fp.H0))) + 2;
    fr.j0 = 0;
    fr.i0 = 0;
    fr.Wr = fr.Wr0;
    fr.Hr = fr.Hr0;
    if (!(fp.ox == 0 && fp.oy == 0 && fp.W0 == W && fp.H0 == H)) {
        // Lattice position (j, i) of plane point (x, y), for the corners of
        // the area's plane grown by one cell.
        double jlo = 1e300, jhi = -1e300, ilo = 1e300, ihi = -1e300;
        for (int corner = 0; corner < 4; ++corner) {
            const double x = (corner & 1) ? double(fp.ox + W) : double(fp.ox) - 1.0;
            const double y = (corner & 2) ? double(fp.oy + H) : double(fp.oy) - 1.0;
            const double X = x - double(fp.W0) / 2.0 + 0.5, Y = y - double(fp.H0) / 2.0 + 0.5;
            const double j = double(c) * X + double(s) * Y + double(fr.Wr0) / 2.0 - 0.5;
            const double i = double(c) * Y - double(s) * X + double(fr.Hr0) / 2.0 - 0.5;
            jlo = std::min(jlo, j);
            jhi = std::max(jhi, j);
            ilo = std::min(ilo, i);
            ihi = std::max(ihi, i);
        }
        auto clip = [](double v, std::size_t n) { return std::size_t(std::clamp(v, 0.0, double(n))); };
        fr.j0 = clip(std::floor(jlo) - 2.0, fr.Wr0);
        fr.i0 = clip(std::floor(ilo) - 2.0, fr.Hr0);
        fr.Wr = std::max<std::size_t>(clip(std::ceil(jhi) + 3.0, fr.Wr0), fr.j0 + 1) - fr.j0;
        fr.Hr = std::max<std::size_t>(clip(std::ceil(ihi) + 3.0, fr.Hr0), fr.i0 + 1) - fr.i0;
    }
    fr.blocks = (fr.Hr + SMOOTH_LANES - 1) / SMOOTH_LANES;
    return fr;
}

}  // namespace

float sample_plane_bilinear(std::span<const float> plane, std::size_t width, std::size_t height, float x,
                            float y) noexcept {
    return bilinear_read(plane.data(), int64_t(width), int64_t(height), x, y);
}

FilterSchema build_diffraction_schema() {
    using namespace schema;
    return filter("diffraction", 1, "dif")
        .add(lights_sources_group())
        .add(group("rays", "difGroup",
                   {
                       select("count", "difCount", {{"4", "difCount4"}, {"6", "difCount6"}, {"8", "difCount8"}}, "6")
                           .with_hint(),
                       slider("rotation", "difRotation", 0, 180, 1, 15, SliderUnit::Degrees, Wrap).with_hint(),
                       slider("length", "difLength", 1, 50, 1, 8, SliderUnit::Percent).with_hint(),
                       slider("thickness", "difThickness", 0.05, 0.5, 0.05, 0.1, SliderUnit::Percent).with_hint(),
                       slider("strength", "difStrength", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                       slider("dispersion", "difDispersion", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                   }));
}

uint32_t DiffractionFilter::factor(float L) const noexcept {
    const float T = thickness * L;
    const uint32_t fa = std::clamp<uint32_t>(sat_cast<uint32_t>(std::floor(0.25f * T)), 1, 32);
    const uint32_t fb = ceil_u32(L / 2048.0f);
    return std::max(fa, fb);
}

uint32_t DiffractionFilter::margin(float L) const {
    if (!(strength > 0.0f)) return 0;
    const uint64_t m = uint64_t(factor(L)) + ceil_u32(L * settings.size) +
                       ceil_u32((dispersion * 0.25f + 1.0f) * (length * L) * 4.0f);
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
}

Result<void, CoreError> DiffractionFilter::analyze(const RgbImage& image) {
    settings.cached_median = auto_headroom_estimate(image);
    return {};
}

// The median reads the image alone.
bool DiffractionFilter::adopt_analysis(Filter& earlier) noexcept {
    const auto* e = dynamic_cast<const DiffractionFilter*>(&earlier);
    if (e == nullptr) return false;
    settings.cached_median = e->settings.cached_median;
    return settings.cached_median.has_value();
}

Result<StageBox, CoreError> DiffractionFilter::prepare(const RgbImage& src, const RenderView& view) const {
    if (!(strength > 0.0f)) return make_stage<DiffractionIdentityStage>();
    const float L = view.long_edge;
    const uint32_t f = factor(L);
    // Cells and ray lattices are laid on the whole frame, so that a region
    // samples the lights where the whole render does.
    LowresGrid grid = LowresGrid::new_aligned(src.width(), src.height(), f, view.origin_x, view.origin_y);
    const std::size_t W = grid.plane_width, H = grid.plane_height, n = grid.cells();
    const FramePlane fp = frame_plane(grid, view);
    {
        std::vector<float> probe;
        KARVELO_TRY(try_reserve(probe, 8 * n));
    }
    Plane P = KARVELO_TRY(extract_lights(settings, src, grid, L));
    const float ff = float(f);
    const float sigma = thickness * L / ff;
    lights_blur_rows(P, W, sigma);
    KARVELO_TRY(lights_blur_cols(P, W, H, sigma));

    const uint32_t lines = std::max<uint32_t>(count / 2, 1);
    const float share = strength / float(lines);
    const float span = L * length;
    const float lens[3] = {std::max((1.0f + 0.25f * dispersion) * span / ff, 0.5f), std::max(span / ff, 0.5f),
                           std::max((1.0f - 0.25f * dispersion) * span / ff, 0.5f)};
    // Channels of equal length (all three without dispersion) get the same
    // light: one plane and one pass serve them.
    RayPlanes rays;
    std::vector<float> uniq;
    for (std::size_t ch = 0; ch < 3; ++ch) {
        const auto it = std::find(uniq.begin(), uniq.end(), lens[ch]);
        rays.plane_of[ch] = uint8_t(it - uniq.begin());
        if (it == uniq.end()) uniq.push_back(lens[ch]);
    }
    for (std::size_t u = 0; u < uniq.size(); ++u) rays.planes.push_back(KARVELO_TRY(make_unset_plane(n)));
    std::vector<float> x_core, x_tail;
    for (const float l : uniq) {
        x_core.push_back(std::exp(-1.0f / (l * 0.15f)));
        x_tail.push_back(std::exp(-1.0f / l));
    }

    constexpr float PI = 3.14159265f;
    std::vector<RayFrame> frames;
    std::size_t largest = 0;
    for (uint32_t k = 0; k < lines; ++k) {
        const float theta = float(k) * PI / float(lines) + rotation;
        const float c = std::cos(theta), s = std::sin(theta);
        const RayFrame fr = ray_window(c, s, fp, W, H);
        frames.push_back(fr);
        largest = std::max(largest, fr.Wr * fr.Hr);
    }
    // One smoothed frame per length, reused by every direction: each tile
    // of a direction is resampled once and smoothed for every length, and
    // one pass turns all the lengths' frames back.
    const std::size_t lengths = uniq.size();
    std::vector<UnsetPlane> frames_of;
    for (std::size_t u = 0; u < lengths; ++u) frames_of.push_back(KARVELO_TRY(make_unset_plane(largest)));
    float* smoothed[3] = {};
    float* ray_planes[3] = {};
    for (std::size_t u = 0; u < lengths; ++u) {
        smoothed[u] = frames_of[u].data();
        ray_planes[u] = rays.planes[u].data();
    }
    const PlaneReader lights(P.data(), W, H);
    for (const RayFrame& fr : frames) {
        const bool first = &fr == &frames.front();
        const ColumnTerms terms(fr, fp, W);
        par::for_range(fr.blocks, scratch_grain(fr.blocks), [&](std::size_t b, std::size_t e) {
            const std::size_t cells = fr.Wr * SMOOTH_LANES;
            UnsetPlane tile(cells), core(cells), tail(cells);
            for (std::size_t q = b; q < e; ++q) {
                resample_to_ray(lights, fp, fr, q, tile.data());
                for (std::size_t u = 0; u < lengths; ++u) {
                    exp_smooth_pair_tile(tile.data(), fr.Wr, x_core[u], x_tail[u], core.data(), tail.data());
                    store_ray_profile(core.data(), tail.data(), fr, q, smoothed[u]);
                }
            }
        });
        par::for_range(H, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t y = b; y < e; ++y) switch (lengths) {
                    case 1: resample_from_ray<1>(smoothed, fp, fr, terms, W, y, share, first, ray_planes); break;
                    case 2: resample_from_ray<2>(smoothed, fp, fr, terms, W, y, share, first, ray_planes); break;
                    default: resample_from_ray<3>(smoothed, fp, fr, terms, W, y, share, first, ray_planes); break;
                }
        });
    }
    return make_stage<DiffractionStage>(std::move(grid), std::move(rays));
}

const FilterSchema& DiffractionFactory::schema() const {
    static const FilterSchema s = build_diffraction_schema();
    return s;
}

Result<FilterBox, CoreError> DiffractionFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    auto f = std::make_unique<DiffractionFilter>();
    f->settings = read_lights_settings(s, params);
    const std::string_view c = param_select(s, params, "count");
    uint32_t count = 0;
    const auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), count);
    f->count = (ec == std::errc() && end == c.data() + c.size()) ? count : 6;
    f->rotation = static_cast<float>(param_number(s, params, "rotation")) * 0.017453292f;
    f->length = static_cast<float>(param_number(s, params, "length") / 100.0);
    f->thickness = static_cast<float>(param_number(s, params, "thickness") / 100.0);
    f->strength = static_cast<float>(param_number(s, params, "strength") / 100.0);
    f->dispersion = static_cast<float>(param_number(s, params, "dispersion") / 100.0);
    return FilterBox(std::move(f));
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(diffraction, karvelo::DiffractionFactory)
