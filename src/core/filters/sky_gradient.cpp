// sky_gradient: background subtraction for night skies. Cell medians make the
// background insensitive to stars; the bilinear blend is done on reciprocals
// and inverted; a luma ramp protects pixels clearly darker than the sky.
#include "core/filters/sky_gradient.h"

#include <algorithm>
#include <cmath>

#include "core/alloc.h"
#include "core/blur.h"
#include "core/colour.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

// Smallest cell side in pixels. The fit uses max(round(scale * L), 8), so a 40 px long side at
// scale 0.15 gives round(6) = 6, which is raised to 8. analyze also divides the width by this
// value to size its allocation guard.
constexpr uint32_t MIN_CELL = 8;
// Background medians are raised to at least this value before taking the reciprocal, so an
// all-black cell stores 1e5 instead of infinity.
constexpr float BG_FLOOR = 1e-5f;

// Interpolated median of one channel's histogram, decoded to linear light.
float histogram_median_linear(const uint32_t* count) {
    // Finds where the running count reaches half the total, then interpolates inside that bin,
    // treating code k as spanning k - 0.5 to k + 0.5. With 10 counts at code 20 and 10 at code 21,
    // half is 10; at k = 20, below is 0 and m = 20 + 10/10 - 0.5 = 20.5.
    uint64_t total = 0;
    for (int k = 0; k < 256; ++k) total += count[k];
    // An empty histogram gives a background of 0, which the fit later floors to BG_FLOOR.
    if (total == 0) return 0.0f;
    const float half = float(total) * 0.5f;
    uint64_t below = 0;
    float m = 0.0f;
    for (int k = 0; k < 256; ++k) {
        // Empty bins are skipped, so the division below never divides by a zero count.
        if (count[k] > 0 && float(below + count[k]) >= half) {
            m = float(k) + (half - float(below)) / float(count[k]) - 0.5f;
            break;
        }
        below += count[k];
    }
    // Interpolation at code 0 can go as low as -0.5, so the value is clamped to 0..1 before the
    // piecewise sRGB decode.
    m = std::min(std::max(m, 0.0f) / 255.0f, 1.0f);
    return m <= 0.04045f ? m / 12.92f : std::pow((m + 0.055f) / 1.055f, 2.4f);
}

// Per-render stage. It either borrows the filter's analysed model or owns one fitted on the render
// source, and maps each view pixel onto that model's cell grid.
class SkyGradientStage final : public Stage {
public:
    SkyGradientStage(const SkyGradientFilter& f, std::optional<SkyBackground> own, const RgbImage& src,
                     const RenderView& view)
        : filter_(f), own_(std::move(own)), model_(own_ ? *own_ : *f.model) {
        // Converts view pixels to analysed-image pixels. For a model long side of 4000 and a view
        // long edge of 1000, ratio is 4, and view column 10 at origin 0 maps to (10 + 0.5) * 4 =
        // 42.
        ratio_ = model_.long_side / view.long_edge;
        origin_y_ = view.origin_y;
        spans_.resize(src.width());
        // Column spans depend only on x, so they are computed once here instead of in every row.
        for (uint32_t x = 0; x < src.width(); ++x)
            spans_[x] = locate_between_centres(model_.centers_x, ((float(x) + view.origin_x) + 0.5f) * ratio_);
    }

    void stage_row(uint32_t y, PixelSlice src, PixelSliceMut dst) const override {
        const SkyBackground& m = model_;
        const TileSpan rs = locate_between_centres(m.centers_y, ((float(y) + origin_y_) + 0.5f) * ratio_);
        const std::size_t row0 = rs.i0 * m.tiles_x, row1 = rs.i1 * m.tiles_x;
        const float* planes[3] = {m.inv_r.data(), m.inv_g.data(), m.inv_b.data()};
        const auto& lin = srgb_to_linear_table();
        const float strength = filter_.strength;
        const bool neutral = filter_.neutral;
        const std::size_t n = std::min(src.size(), dst.size());
        for (std::size_t x = 0; x < n; ++x) {
            const TileSpan& cs = spans_[x];
            float bg[3], e[3];
            for (int c = 0; c < 3; ++c) {
                const float* P = planes[c];
                // The bilinear blend is done on reciprocals and then inverted, so darker cells
                // weigh more. For backgrounds 0.1 and 0.4 (reciprocals 10 and 2.5) at t = 0.5, the
                // blend is 6.25, giving 0.16 instead of 0.25.
                const float a = P[row0 + cs.i0] + (P[row0 + cs.i1] - P[row0 + cs.i0]) * cs.t;
                const float b = P[row1 + cs.i0] + (P[row1 + cs.i1] - P[row1 + cs.i0]) * cs.t;
                bg[c] = 1.0f / (a + (b - a) * rs.t);
                // Only the part of the background above the reference is removed. Channels at or
                // below the reference get zero.
                const float d = bg[c] - m.ref_rgb[std::size_t(c)];
                e[c] = d > 0.0f ? d : 0.0f;
            }
            const float bg_y = 0.0722f * bg[2] + (0.7152f * bg[1] + 0.2126f * bg[0]);
            // In neutral mode the reference's chroma is added as well, scaled by the local
            // background luma over the reference luma. The subtraction then also pulls out the
            // reference's colour cast; the scale is 1 when ref_luma is not positive.
            if (neutral) {
                const float w = m.ref_luma <= 0.0f ? 1.0f : clamp01(bg_y / m.ref_luma);
                for (int c = 0; c < 3; ++c) e[c] = e[c] + w * m.ref_chroma[std::size_t(c)];
            }
            const Rgb p = src[x];
            // Nothing to remove: the pixel is copied exactly, with no linear round trip.
            if (e[0] == 0.0f && e[1] == 0.0f && e[2] == 0.0f) {
                dst[x] = p;
                continue;
            }
            const float r = lin[p.r], g = lin[p.g], b = lin[p.b];
            const float Y = 0.0722f * b + (0.7152f * g + 0.2126f * r);
            // Protection ramp against D, the larger of the local and reference background luma. q
            // = (Y/D - 0.5) / 0.3 is put through smoothstep, so Y below 0.5 D is left alone and Y
            // above 0.8 D gets the full amount. For Y/D = 0.65, q = 0.5 and k = 0.5.
            const float D = std::max(bg_y, m.ref_luma);
            float k = 1.0f;
            if (D > 0.0f) {
                const float q = clamp01((Y / D - 0.5f) / 0.3f);
                k = (3.0f - 2.0f * q) * (q * q);
            }
            k = k * strength;
            // The negated test also sends a NaN k to the copy path.
            if (!(k > 0.0f)) {
                dst[x] = p;
                continue;
            }
            // The excess is subtracted in linear light and re-encoded to 8-bit.
            dst[x] = Rgb{linear_to_srgb8(r - e[0] * k), linear_to_srgb8(g - e[1] * k), linear_to_srgb8(b - e[2] * k)};
        }
    }

private:
    // A reference, so the filter must outlive the stage.
    const SkyGradientFilter& filter_;
    std::optional<SkyBackground> own_;
    const SkyBackground& model_;
    std::vector<TileSpan> spans_;
    float ratio_ = 1.0f;
    float origin_y_ = 0.0f;
};

using SkyGradientIdentityStage = IdentityStage<SkyGradientFilter>;

}  // namespace

// Returns the bracketing cells and the fraction between their centres. With centres {4, 12, 20}
// and v = 14, upper_bound gives 2, so i0 = 1 and t = (14 - 12) / 8 = 0.25. At or before the first
// centre (or for NaN), and at or past the last, it clamps with t = 0.
TileSpan locate_between_centres(const std::vector<float>& centres, float v) noexcept {
    const std::size_t n = centres.size();
    if (n == 0 || !(v > centres[0])) return TileSpan{0, 0, 0.0f};
    if (v >= centres[n - 1]) return TileSpan{n - 1, n - 1, 0.0f};
    const std::size_t i1 = std::size_t(std::upper_bound(centres.begin(), centres.end(), v) - centres.begin());
    const std::size_t i0 = i1 - 1;
    return TileSpan{i0, i1, (v - centres[i0]) / (centres[i1] - centres[i0])};
}

Result<SkyBackground, CoreError> fit_sky_background(float scale, bool reference_top, const RgbImage& image,
                                                    uint32_t band_rows) {
    const uint32_t w = image.width(), h = image.height();
    const float L = float(std::max(w, h));
    // For a 1000x600 image at scale 0.15: L = 1000, the cell side is 150, nx = 7 and ny = 4. The
    // last cell column spans 900..1000.
    const uint32_t c = sat_cast<uint32_t>(round_half_away(scale * L));
    const uint32_t H = std::max(c, MIN_CELL);
    const std::size_t nx = (w + H - 1) / H, ny = (h + H - 1) / H;

    SkyBackground m;
    m.centers_x.resize(nx);
    m.centers_y.resize(ny);
    // Each centre is the midpoint of its cell clipped to the image, so the partial last cell's
    // centre is 950 and not 975.
    for (std::size_t i = 0; i < nx; ++i) m.centers_x[i] = float(uint32_t(i) * H + std::min<uint32_t>((uint32_t(i) + 1) * H, w)) * 0.5f;
    for (std::size_t j = 0; j < ny; ++j) m.centers_y[j] = float(uint32_t(j) * H + std::min<uint32_t>((uint32_t(j) + 1) * H, h)) * 0.5f;

    // 3 x 256 counters per cell, counted in bands of at most `band` rows of
    // a cell row so that every worker has a share even when there are few
    // cell rows; the bands' counts add up to the cell row's whatever the
    // split. Then each cell row's counts are reduced to linear medians.
    const uint32_t band = std::clamp<uint32_t>(band_rows, 1, H);
    // Work items are (cell row, band) pairs flattened into k, giving ny * bands independent
    // counts.
    const std::size_t bands = (H + band - 1) / band;
    const auto counted = par::map(ny * bands, [&](std::size_t k) {
        const std::size_t j = k / bands, b = k % bands;
        const uint32_t row_end = std::min<uint32_t>(uint32_t(j) * H + H, h);
        // In the last cell row, bands past the image bottom give y0 == y1 and return an empty
        // vector. The merge adds over part.size(), so these contribute nothing.
        const uint32_t y0 = std::min<uint32_t>(uint32_t(j) * H + uint32_t(b) * band, row_end);
        const uint32_t y1 = std::min<uint32_t>(y0 + band, row_end);
        std::vector<uint32_t> hist;
        if (y0 == y1) return hist;
        hist.assign(nx * 768, 0);
        for (uint32_t y = y0; y < y1; ++y) {
            const PixelSlice row = image.row(y);
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t* cell = hist.data() + std::size_t(x / H) * 768;
                ++cell[row[x].r];
                ++cell[256 + row[x].g];
                ++cell[512 + row[x].b];
            }
        }
        return hist;
    });
    // Adds each cell row's band counts, then takes the per-channel linear median of every cell.
    const auto rows = par::map(ny, [&](std::size_t j) {
        std::vector<uint32_t> hist(nx * 768, 0);
        for (std::size_t b = 0; b < bands; ++b) {
            const std::vector<uint32_t>& part = counted[j * bands + b];
            for (std::size_t i = 0; i < part.size(); ++i) hist[i] += part[i];
        }
        std::vector<float> med(nx * 3);
        for (std::size_t i = 0; i < nx; ++i)
            for (std::size_t ch = 0; ch < 3; ++ch) med[i * 3 + ch] = histogram_median_linear(hist.data() + i * 768 + ch * 256);
        return med;
    });
    std::vector<float>* planes[3] = {&m.inv_r, &m.inv_g, &m.inv_b};
    for (std::size_t ch = 0; ch < 3; ++ch) {
        std::vector<float>& p = *planes[ch];
        // KARVELO_TRY returns the allocation failure from the function.
        p = KARVELO_TRY(try_make_vector<float>(nx * ny));
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i) p[j * nx + i] = rows[j][i * 3 + ch];
        // Smooths the medians across neighbouring cells with a sigma of half a cell.
        KARVELO_TRY(gaussian_blur_plane(p, uint32_t(nx), uint32_t(ny), 0.5f));
    }

    // With reference_top only the first nx entries, the top cell row, are candidates. The planes
    // still hold backgrounds here (the reciprocal is taken below), so the lowest luma is the
    // darkest cell.
    const std::size_t candidates = reference_top ? nx : nx * ny;
    std::size_t best = 0;
    float best_y = 0.0f;
    for (std::size_t i = 0; i < candidates; ++i) {
        const float y = (0.2126f * m.inv_r[i] + 0.7152f * m.inv_g[i]) + 0.0722f * m.inv_b[i];
        // The first cell seeds the search; total_less gives a strict order even for unusual float
        // values.
        if (i == 0 || total_less(y, best_y)) {
            best = i;
            best_y = y;
        }
    }
    m.ref_rgb = {m.inv_r[best], m.inv_g[best], m.inv_b[best]};
    m.ref_luma = 0.0722f * m.ref_rgb[2] + (0.7152f * m.ref_rgb[1] + 0.2126f * m.ref_rgb[0]);
    for (std::size_t ch = 0; ch < 3; ++ch) m.ref_chroma[ch] = m.ref_rgb[ch] - m.ref_luma;
    for (std::size_t ch = 0; ch < 3; ++ch)
        for (float& v : *planes[ch]) v = 1.0f / std::max(v, BG_FLOOR);
    m.tiles_x = nx;
    m.long_side = L;
    return m;
}

FilterSchema build_sky_gradient_schema() {
    using namespace schema;
    return filter("sky_gradient", 1, "sky")
        .add(group("background", "skyGroup",
                   {
                       slider("strength", "skyStrength", 0, 100, 1, 100, SliderUnit::Percent).with_hint(),
                       slider("scale", "skyScale", 3, 25, 1, 15, SliderUnit::Percent).with_hint(),
                       select("reference", "skyRef",
                              {SelectOption{"top", "skyRefTop"}, SelectOption{"darkest", "skyRefDark"}}, "top")
                           .with_hint(),
                       checkbox("neutral", "skyNeutral", false).with_hint(),
                   }));
}

// Percent parameters become fractions, so 100 gives a strength of 1.0.
SkyGradientFilter::SkyGradientFilter(double strength_, double scale_, bool reference_top_, bool neutral_)
    : strength(static_cast<float>(strength_ / 100.0)),
      scale(static_cast<float>(scale_ / 100.0)),
      reference_top(reference_top_),
      neutral(neutral_) {}

// The direct row path only copies; the subtraction needs the model and the view, which only the
// stage has.
void SkyGradientFilter::row_op(PixelSlice src, PixelSliceMut dst) const { copy_row(src, dst); }

Result<void, CoreError> SkyGradientFilter::analyze(const RgbImage& image) {
    // The per-row histograms are plain allocations: report their failure as
    // a value like every other working buffer.
    const uint64_t hist_bytes = uint64_t(image.width()) / MIN_CELL * 768 * 4;
    return guard_alloc(hist_bytes, [&]() -> Result<void, CoreError> {
        model = KARVELO_TRY(fit_sky_background(scale, reference_top, image));
        return {};
    });
}

// The model depends on the cell size and the reference; strength and
// neutral only shape the stage.
std::span<const std::string_view> SkyGradientFilter::analysis_params() const {
    static constexpr std::string_view ids[] = {"scale", "reference"};
    return ids;
}

// Takes the earlier filter's model and leaves that one empty. It returns false when the earlier
// filter is of another type or had no model.
bool SkyGradientFilter::adopt_analysis(Filter& earlier) noexcept {
    auto* e = dynamic_cast<SkyGradientFilter*>(&earlier);
    if (e == nullptr) return false;
    model = std::exchange(e->model, std::nullopt);
    return model.has_value();
}

Result<StageBox, CoreError> SkyGradientFilter::prepare(const RgbImage& src, const RenderView& view) const {
    // A zero or NaN strength needs no model, so no fit is done.
    if (!(strength > 0.0f)) return make_stage<SkyGradientIdentityStage>();
    return guard_alloc(uint64_t(src.width()) * sizeof(TileSpan), [&]() -> Result<StageBox, CoreError> {
        std::optional<SkyBackground> own;
        // Without a model from analyze or adopt_analysis, one is fitted on the render source. Its
        // long_side then refers to that source.
        if (!model) own = KARVELO_TRY(fit_sky_background(scale, reference_top, src));
        return make_stage<SkyGradientStage>(*this, std::move(own), src, view);
    });
}

const FilterSchema& SkyGradientFactory::schema() const {
    static const FilterSchema s = build_sky_gradient_schema();
    return s;
}

Result<FilterBox, CoreError> SkyGradientFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const double strength = param_number(s, params, "strength");
    const double scale = param_number(s, params, "scale");
    // Any reference value other than "top" selects the darkest cell.
    const bool top = param_select(s, params, "reference") == "top";
    const bool neutral = param_bool(s, params, "neutral");
    return make_filter<SkyGradientFilter>(strength, scale, top, neutral);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(sky_gradient, karvelo::SkyGradientFactory)
