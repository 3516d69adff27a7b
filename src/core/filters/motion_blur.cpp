#include "core/filters/motion_blur.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/colour.h"
#include "core/cpu.h"
#include "core/numeric.h"

namespace karvelo {

namespace {

FilterSchema build_motion_blur_schema() {
    using namespace schema;
    return filter("motion_blur", 1, "mbl")
        .add(group("blur", "mblGroup",
                   {
                       select("mode", "mblMode", {{"radial", "mblRadial"}, {"linear", "mblLinear"}}, "radial")
                           .with_hint(),
                       select("kind", "mblKind", {{"zoom", "mblZoom"}, {"spin", "mblSpin"}}, "zoom")
                           .with_hint()
                           .shown_if("mode", "radial"),
                       slider("amount", "mblAmount", 0, 100, 1, 30, SliderUnit::Percent).with_hint(),
                       slider("angle", "mblAngle", 0, 180, 1, 0, SliderUnit::Degrees)
                           .with_hint()
                           .shown_if("mode", "linear"),
                       slider("center_x", "mblCenterX", -50, 50, 1, 0, SliderUnit::Percent, Signed)
                           .with_hint("mblCenterHint")
                           .shown_if("mode", "radial"),
                       slider("center_y", "mblCenterY", -50, 50, 1, 0, SliderUnit::Percent, Signed)
                           .with_hint("mblCenterHint")
                           .shown_if("mode", "radial"),
                   }));
}

// Widens [lo, hi] to v; a NaN leaves both as they are.
inline void widen(float v, float& lo, float& hi) noexcept {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
}

// The output byte of one channel from its sum over n samples.
inline uint8_t motion_blur_encode(float sum, float factor) noexcept { return linear_to_srgb8(sum * factor); }

}  // namespace

const std::array<float, 17>& motion_blur_offsets() noexcept {
    static const std::array<float, 17> offsets = [] {
        std::array<float, 17> o{};
        for (int i = 0; i <= 16; ++i) o[std::size_t(i)] = float(i) * 0.0625f - 0.5f;
        return o;
    }();
    return offsets;
}

Bounds MotionBlurFilter::source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const {
    using Tag = MotionPath::Tag;
    if (motion_.tag == Tag::None) return area;
    const float x0 = float(area.x0), y0 = float(area.y0), x1 = float(area.x1), y1 = float(area.y1);
    const float w = x1 - x0, h = y1 - y0;
    float min_x = x0, max_x = x1, min_y = y0, max_y = y1;
    static constexpr float ends[2] = {-0.5f, 0.5f};
    const float* fracs = ends;
    std::size_t nfracs = 2;
    if (motion_.tag == Tag::Spin) {
        fracs = motion_blur_offsets().data();
        nfracs = motion_blur_offsets().size();
    }
    const float cx = full_width * (center_x_ + 0.5f);
    const float cy = full_height * (center_y_ + 0.5f);
    const float seg = long_edge * motion_.length_frac();
    for (int k = 0; k <= 32; ++k) {
        const float t = float(k) * 0.03125f;
        const float pts[4][2] = {{x0 + t * w, y0}, {x0 + t * w, y1}, {x0, y0 + t * h}, {x1, y0 + t * h}};
        for (const auto& p : pts) {
            for (std::size_t i = 0; i < nfracs; ++i) {
                const float s = fracs[i];
                float qx = 0.0f, qy = 0.0f;
                switch (motion_.tag) {
                    case Tag::Linear: {
                        const float b = s * seg;
                        qx = p[0] + b * motion_.dir_x();
                        qy = p[1] + b * motion_.dir_y();
                        break;
                    }
                    case Tag::Zoom: {
                        const float g = 1.0f + s * motion_.zoom_frac();
                        qx = cx + (p[0] - cx) * g;
                        qy = cy + (p[1] - cy) * g;
                        break;
                    }
                    default: {
                        const float a = s * motion_.spin_angle();
                        const float ca = std::cos(a), sa = std::sin(a);
                        const float dx = p[0] - cx, dy = p[1] - cy;
                        qx = cx + (dx * ca - dy * sa);
                        qy = cy + (dy * ca + dx * sa);
                        break;
                    }
                }
                widen(qx, min_x, max_x);
                widen(qy, min_y, max_y);
            }
        }
    }
    const float pad = std::max(max_x - min_x, max_y - min_y) * 0.02f + 2.0f;
    return Bounds{double(min_x - pad), double(min_y - pad), double(max_x + pad), double(max_y + pad)};
}

Result<StageBox, CoreError> MotionBlurFilter::prepare(const RgbImage&, const RenderView& view) const {
    if (motion_.tag == MotionPath::Tag::None) return make_stage<MotionBlurIdentityStage>();
    const float fcx = view.full_width * (center_x_ + 0.5f);
    const float fcy = view.full_height * (center_y_ + 0.5f);
    const float length = motion_.tag == MotionPath::Tag::Linear ? view.long_edge * motion_.length_frac() : 0.0f;
    return make_stage<MotionBlurStage>(motion_, fcx, fcy, length, view.origin_x, view.origin_y, spin_steps_);
}

namespace {

using Tag = MotionPath::Tag;

// Output columns are walked in strips this wide, every row of the band per
// strip, so that the source pixels the strip's paths cross stay in cache from
// one row to the next (a long path spans over a hundred source rows).
constexpr uint32_t STRIP_COLUMNS = 128;

// Entry n (n - 1) / 2 + m: float(m) / float(n), for 1 <= n <= 128 and m < n
// (the path fraction of sample m before the shift, computed once).
const float* sample_fractions(uint32_t n) noexcept {
    static constexpr std::size_t N = MOTION_BLUR_MAX_SAMPLES;
    static const std::array<float, N * (N + 1) / 2> table = [] {
        std::array<float, N * (N + 1) / 2> t{};
        for (uint32_t k = 1; k <= N; ++k)
            for (uint32_t m = 0; m < k; ++m) t[std::size_t(k) * (k - 1) / 2 + m] = float(m) / float(k);
        return t;
    }();
    return table.data() + std::size_t(n) * (n - 1) / 2;
}

// What the stage's pixels share.
struct PathSetup {
    float cx, cy;          // the centre, whole-frame render pixels
    float origin_x, origin_y;
    float max_x, max_y;    // the last source column and row
    float length_px;       // linear
    float dir_x, dir_y;    // linear
    float amount;          // zoom_frac or spin_angle
    const MotionSpinSteps* steps;
    const float* lin;
};

// One output row.
struct RowSetup {
    float py, dy;
    uint32_t hash;
    const Rgb* src;  // the same row of the source
};

// A pixel's sample count (0: the pixel is copied) and the shift of its path
// fractions.
struct PixelStart {
    uint32_t n;
    float shift;
};

template <Tag T>
inline PixelStart pixel_start(const PathSetup& c, const RowSetup& row, float px, float dx) noexcept {
    float r;
    if constexpr (T == Tag::Linear)
        r = c.length_px;
    else
        r = std::sqrt(dx * dx + row.dy * row.dy) * c.amount;
    const uint32_t u = sat_cast<uint32_t>(std::ceil(r / 1.5f));
    if (u < 2) return {0, 0.0f};
    const uint32_t n = std::min(u, MOTION_BLUR_MAX_SAMPLES);
    const float nf = float(n);
    const uint32_t q = sat_cast<uint32_t>(px) * 0x9E3779B9u;
    const float j = float(hash_u32(q ^ row.hash)) * 2.3283064e-10f;  // 2^-32
    return {n, j / nf - 0.5f};
}

// The spin's first offset: (dx, dy) turned by the angle of the first sample.
inline std::array<float, 2> spin_start(const PathSetup& c, float dx, float dy, float shift) noexcept {
    const float a0 = shift * c.amount;
    const float c0 = std::cos(a0), s0 = std::sin(a0);
    return {dx * c0 - dy * s0, dy * c0 + dx * s0};
}

inline Rgb encode_sums(float sr, float sg, float sb, uint32_t n) noexcept {
    const float inv = 1.0f / float(n);
    return Rgb{motion_blur_encode(sr, inv), motion_blur_encode(sg, inv), motion_blur_encode(sb, inv)};
}

// Eight neighbouring output pixels of a row are rendered together. First
// their sample positions are computed in vector lanes, one pixel per lane,
// each lane doing the float operations of the per-pixel formula in the same
// order (contraction is off), so every lane has the bits of the scalar code;
// a lane past its own sample count computes positions that are never read.
// The positions are finite, so the clamp and the truncating conversion give
// the pixel the scalar code reads. Then each pixel's samples are summed in
// order, two pixels at a time so that the additions overlap.
constexpr uint32_t LANES = 8;

// The vectors never cross a call, so the vector calling convention of a
// build without AVX never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

using fv = float __attribute__((vector_size(4 * LANES)));
using iv = int32_t __attribute__((vector_size(4 * LANES)));
using uv = uint32_t __attribute__((vector_size(4 * LANES)));

// Adds the linear values of the source pixel at byte offset `at` to s.
[[gnu::always_inline]] inline void add_sample(const uint8_t* base, const float* lin, uint32_t at,
                                              float (&s)[3]) noexcept {
    const uint8_t* p = base + at;
    s[0] += lin[p[0]];
    s[1] += lin[p[1]];
    s[2] += lin[p[2]];
}

// Pixels i0 .. i0 + count - 1 (count <= LANES) of a row.
template <Tag T>
[[gnu::always_inline]] inline void blur_group(const PathSetup& c, const RgbImage& src, const RowSetup& row,
                                              uint32_t i0, uint32_t count, Rgb* out) noexcept {
    alignas(32) uint32_t n[LANES];
    alignas(32) float nf[LANES], shift[LANES], pa[LANES], pb[LANES], cd[LANES], sd[LANES];
    uint32_t nmax = 0, nmin = MOTION_BLUR_MAX_SAMPLES;
    for (uint32_t l = 0; l < LANES; ++l) {
        const float px = (float(i0 + l) + c.origin_x) + 0.5f;
        const float dx = px - c.cx;
        PixelStart s = pixel_start<T>(c, row, px, dx);
        if (l >= count) s.n = 0;  // past the row's end
        // A copied lane traces a two-sample path that is never read.
        const uint32_t k = s.n == 0 ? 2 : s.n;
        n[l] = s.n;
        nf[l] = float(k);
        shift[l] = s.shift;
        nmax = std::max(nmax, s.n);
        nmin = std::min(nmin, s.n);
        pa[l] = T == Tag::Linear ? px : dx;
        pb[l] = 0.0f;
        cd[l] = (*c.steps)[k][0];
        sd[l] = (*c.steps)[k][1];
        if constexpr (T == Tag::Spin) {
            const auto fg = spin_start(c, dx, row.dy, s.shift);
            pa[l] = fg[0];
            pb[l] = fg[1];
        }
    }
    const uint8_t* base = src.data();
    // at[m * LANES + l]: the byte offset of sample m of lane l in the source.
    static_assert(uint64_t(MAX_IMAGE_SIDE) * MAX_IMAGE_SIDE * 3 <= std::numeric_limits<uint32_t>::max());
    alignas(32) uint32_t at[MOTION_BLUR_MAX_SAMPLES * LANES];
    {
        fv a, b, vnf, vshift, vcd, vsd;
        std::memcpy(&a, pa, sizeof a);
        std::memcpy(&b, pb, sizeof b);
        std::memcpy(&vnf, nf, sizeof vnf);
        std::memcpy(&vshift, shift, sizeof vshift);
        std::memcpy(&vcd, cd, sizeof vcd);
        std::memcpy(&vsd, sd, sizeof vsd);
        // Lanes that all take nmax samples read their fractions from the
        // table; otherwise each lane divides (the same quotient).
        const bool uniform = nmin == nmax;
        const float* fr = sample_fractions(std::max(nmax, 1u));
        const fv zero{}, max_x = zero + c.max_x, max_y = zero + c.max_y;
        const uv stride = uv{} + uint32_t(src.stride());
        for (uint32_t m = 0; m < nmax; ++m) {
            fv sx, sy;
            if constexpr (T == Tag::Spin) {
                sx = c.cx + a;
                sy = c.cy + b;
                const fv f2 = a * vcd - b * vsd;
                const fv g2 = b * vcd + a * vsd;
                a = f2;
                b = g2;
            } else {
                const fv q = uniform ? fv{} + fr[m] : float(m) / vnf;
                if constexpr (T == Tag::Linear) {
                    const fv bb = (q + vshift) * c.length_px;
                    sx = a + c.dir_x * bb;
                    sy = row.py + c.dir_y * bb;
                } else {
                    const fv bb = (q + vshift) * c.amount + 1.0f;
                    sx = c.cx + a * bb;
                    sy = c.cy + row.dy * bb;
                }
            }
            // std::clamp(s - origin, 0, max), lane by lane; below 2^31 after
            // it, so the signed conversion truncates alike.
            fv lx = sx - c.origin_x, ly = sy - c.origin_y;
            lx = lx < zero ? zero : lx;
            lx = max_x < lx ? max_x : lx;
            ly = ly < zero ? zero : ly;
            ly = max_y < ly ? max_y : ly;
            const uv ix = uv(__builtin_convertvector(lx, iv));
            const uv iy = uv(__builtin_convertvector(ly, iv));
            const uv off = iy * stride + ix * 3u;
            std::memcpy(at + std::size_t(m) * LANES, &off, sizeof off);
        }
    }
    for (uint32_t l = 0; l < LANES; l += 2) {
        const uint32_t na = n[l], nb = n[l + 1], both = std::min(na, nb);
        float sa[3] = {0.0f, 0.0f, 0.0f}, sb[3] = {0.0f, 0.0f, 0.0f};
        const uint32_t* o = at + l;
        uint32_t m = 0;
        for (; m < both; ++m, o += LANES) {
            add_sample(base, c.lin, o[0], sa);
            add_sample(base, c.lin, o[1], sb);
        }
        for (uint32_t k = m; k < na; ++k) add_sample(base, c.lin, at[k * LANES + l], sa);
        for (uint32_t k = m; k < nb; ++k) add_sample(base, c.lin, at[k * LANES + l + 1], sb);
        if (l < count) out[i0 + l] = na == 0 ? row.src[i0 + l] : encode_sums(sa[0], sa[1], sa[2], na);
        if (l + 1 < count) out[i0 + l + 1] = nb == 0 ? row.src[i0 + l + 1] : encode_sums(sb[0], sb[1], sb[2], nb);
    }
}

template <Tag T>
void blur_group_plain(const PathSetup& c, const RgbImage& src, const RowSetup& row, uint32_t i0, uint32_t count,
                      Rgb* out) noexcept {
    blur_group<T>(c, src, row, i0, count, out);
}

#if KARVELO_AVX2_BUILDS
template <Tag T>
KARVELO_TARGET_AVX2 void blur_group_avx2(const PathSetup& c, const RgbImage& src, const RowSetup& row, uint32_t i0,
                                         uint32_t count, Rgb* out) noexcept {
    blur_group<T>(c, src, row, i0, count, out);
}
#endif

template <Tag T>
using GroupFn = void (*)(const PathSetup&, const RgbImage&, const RowSetup&, uint32_t, uint32_t, Rgb*) noexcept;

template <Tag T>
GroupFn<T> pick_group() noexcept {
#if KARVELO_AVX2_BUILDS
    if (cpu::avx2(cpu::Kernel::MotionBlur)) return &blur_group_avx2<T>;
#endif
    return &blur_group_plain<T>;
}

template <Tag T>
void render_band(const PathSetup& c, uint32_t first_row, const RgbImage& src, PixelSliceMut dst) noexcept {
    const GroupFn<T> group = pick_group<T>();
    const uint32_t w = src.width();
    const std::size_t rows = dst.size() / w;
    for (uint32_t x0 = 0; x0 < w; x0 += STRIP_COLUMNS) {
        const uint32_t x1 = x0 + std::min(STRIP_COLUMNS, w - x0);
        for (std::size_t k = 0; k < rows; ++k) {
            const uint32_t y = first_row + uint32_t(k);
            RowSetup row;
            row.py = (float(y) + c.origin_y) + 0.5f;
            row.dy = row.py - c.cy;
            row.hash = hash_u32(sat_cast<uint32_t>(row.py));
            row.src = src.row(y).data();
            Rgb* out = dst.data() + k * w;
            for (uint32_t i = x0; i < x1; i += LANES) group(c, src, row, i, std::min(LANES, x1 - i), out);
        }
    }
}

}  // namespace

MotionBlurFilter::MotionBlurFilter(MotionPath motion, float center_x, float center_y) noexcept
    : motion_(motion), center_x_(center_x), center_y_(center_y) {
    if (motion_.tag != MotionPath::Tag::Spin) return;
    for (uint32_t n = 2; n <= MOTION_BLUR_MAX_SAMPLES; ++n) {
        const float step = motion_.spin_angle() / float(n);
        const float cd = std::cos(step), sd = std::sin(step);
        spin_steps_[n] = {cd, sd};
    }
}

void MotionBlurStage::stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
    PathSetup c;
    c.cx = frame_centre_x_;
    c.cy = frame_centre_y_;
    c.origin_x = origin_x_;
    c.origin_y = origin_y_;
    c.max_x = float(src.width() - 1);
    c.max_y = float(src.height() - 1);
    c.length_px = length_px_;
    c.dir_x = motion_.dir_x();
    c.dir_y = motion_.dir_y();
    c.amount = motion_.a;
    c.steps = &spin_steps_;
    c.lin = srgb_to_linear_table().data();
    switch (motion_.tag) {
        case Tag::Linear: render_band<Tag::Linear>(c, first_row, src, dst); break;
        case Tag::Zoom: render_band<Tag::Zoom>(c, first_row, src, dst); break;
        case Tag::Spin: render_band<Tag::Spin>(c, first_row, src, dst); break;
        default: break;
    }
}

const FilterSchema& MotionBlurFactory::schema() const {
    static const FilterSchema s = build_motion_blur_schema();
    return s;
}

Result<FilterBox, CoreError> MotionBlurFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const float a = float(std::clamp(param_number(s, params, "amount") / 100.0, 0.0, 1.0));
    MotionPath motion = MotionPath::none();
    if (a != 0.0f) {
        if (param_select(s, params, "mode") == "linear") {
            const float theta = float(param_number(s, params, "angle")) * 0.017453292f;
            motion = MotionPath::linear(std::cos(theta), -std::sin(theta), a * 0.1f);
        } else if (param_select(s, params, "kind") == "spin") {
            motion = MotionPath::spin(a * 0.5235988f);
        } else {
            motion = MotionPath::zoom(a * 0.4f);
        }
    }
    const float cx = float(std::clamp(param_number(s, params, "center_x") / 100.0, -0.5, 0.5));
    const float cy = float(std::clamp(param_number(s, params, "center_y") / 100.0, -0.5, 0.5));
    return make_filter<MotionBlurFilter>(motion, cx, cy);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(motion_blur, MotionBlurFactory)
