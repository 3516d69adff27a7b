/*
 * Measures a frame once and bakes a white balance and a levels stretch into one 256-code table per
 * channel. The measure holds per-channel code histograms of every pixel and, for the chosen
 * balance mode, a weighted linear mean of a sparse grid of samples. levels_lut turns the mean into
 * per-channel gains, finds the black and white points as histogram quantiles after those gains,
 * and blends the stretch by strength. analyze stores both the measure and the table.
 * adopt_analysis takes an earlier filter's measure and rebuilds the table with this filter's
 * settings, and prepare measures the source only when no table is stored. Parallel sums are split
 * into fixed chunks and combined in order, so the results do not depend on the worker count.
 */
#include "core/filters/auto_levels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/colour.h"
#include "core/numeric.h"
#include "core/parallel.h"

namespace karvelo {

namespace {

// The sample stride is ceil(sqrt(pixels / 2^20)). Example: 24,000,000 pixels give sqrt(22.9) → s =
// 5, starting at 2.
constexpr double SAMPLE_BUDGET = 1.0 / 1048576.0;  // 2^-20: at most about 2^20 samples
// A sample counts for the balance only when every channel lies in 8..250.
constexpr uint8_t UNCLIPPED_LO = 8;
constexpr uint8_t UNCLIPPED_HI = 250;
constexpr std::size_t STAT_CHUNK = 4096;
constexpr std::size_t LUMA_BINS = 4096;
constexpr std::size_t HIST_ROWS = 32;  // rows per partial channel histogram

using ChannelHist = std::array<uint64_t, 768>;
using Means = std::optional<std::array<float, 3>>;
using Gains = std::array<float, 3>;

FilterSchema build_auto_levels_schema() {
    using namespace schema;
    return filter("auto_levels", 1, "aut")
        .add(group("balance", "autBalanceGroup",
                   {
                       select("balance", "autBalance",
                              {{"neutral", "autNeutral"},
                               {"gray_world", "autGrayWorld"},
                               {"bright", "autBright"},
                               {"off", "autOff"}},
                              "neutral")
                           .with_hint(),
                       slider("balance_strength", "autStrength", 0, 100, 1, 100, SliderUnit::Percent)
                           .with_hint("autBalanceStrengthHint"),
                   }))
        .add(group("levels", "autLevelsGroup",
                   {
                       select("levels", "autLevels",
                              {{"luma", "autLuma"}, {"channels", "autChannels"}, {"off", "autOff"}}, "luma")
                           .with_hint(),
                       slider("clip", "autClip", 0, 2, 0.05, 0.1, SliderUnit::Percent).with_hint(),
                       slider("levels_strength", "autStrength", 0, 100, 1, 100, SliderUnit::Percent)
                           .with_hint("autLevelsStrengthHint"),
                   }));
}

// Partial histograms of 32 rows each are summed in block order; integer counts make the total
// exact.
ChannelHist channel_histograms(const RgbImage& img) {
    const std::size_t blocks = (std::size_t(img.height()) + HIST_ROWS - 1) / HIST_ROWS;
    const auto parts = par::map(blocks, [&](std::size_t b) {
        ChannelHist h{};
        const uint32_t y1 = uint32_t(std::min<std::size_t>((b + 1) * HIST_ROWS, img.height()));
        for (uint32_t y = uint32_t(b * HIST_ROWS); y < y1; ++y)
            for (const Rgb p : img.row(y)) {
                ++h[p.r];
                ++h[256u + p.g];
                ++h[512u + p.b];
            }
        return h;
    });
    ChannelHist total{};
    for (const auto& h : parts)
        for (std::size_t i = 0; i < total.size(); ++i) total[i] += h[i];
    return total;
}

// Every s-th pixel of every s-th row, starting at s / 2, in row-major order.
std::vector<Rgb> gather_samples(const RgbImage& img) {
    // The product is taken in 64 bits so that large frames cannot overflow 32.
    const double n = double(uint64_t(img.width()) * img.height());
    const uint64_t s = std::max<uint64_t>(sat_cast<uint64_t>(std::ceil(std::sqrt(n * SAMPLE_BUDGET))), 1);
    const uint64_t start = s / 2;
    // Example: height 10, s = 5 and start 2 give (10 − 2 + 4)/5 = 2 rows, namely 2 and 7.
    const uint64_t rows = img.height() > start ? (img.height() - start + s - 1) / s : 0;
    const auto per_row = par::map(std::size_t(rows), [&](std::size_t k) {
        const PixelSlice row = img.row(uint32_t(start + k * s));
        std::vector<Rgb> out;
        for (uint64_t x = start; x < img.width(); x += s) out.push_back(row[std::size_t(x)]);
        return out;
    });
    std::vector<Rgb> samples;
    std::size_t total = 0;
    for (const auto& r : per_row) total += r.size();
    samples.reserve(total);
    for (const auto& r : per_row) samples.insert(samples.end(), r.begin(), r.end());
    return samples;
}

inline bool unclipped(Rgb p) {
    auto in = [](uint8_t c) { return c >= UNCLIPPED_LO && c <= UNCLIPPED_HI; };
    return in(p.r) && in(p.g) && in(p.b);
}

inline float luma_linear(const std::array<float, 3>& c) { return (0.2126f * c[0] + 0.7152f * c[1]) + 0.0722f * c[2]; }

// Weighted linear means: per 4096-sample chunk in sample order, then the
// chunks in order, so the sums never depend on the worker count.
template <class Weight>
std::array<double, 4> weighted_sums(const std::vector<Rgb>& samples, Weight weight) {
    const std::size_t chunks = (samples.size() + STAT_CHUNK - 1) / STAT_CHUNK;
    const auto parts = par::map(chunks, [&](std::size_t c) {
        std::array<double, 4> s{0.0, 0.0, 0.0, 0.0};
        const std::size_t end = std::min(samples.size(), (c + 1) * STAT_CHUNK);
        for (std::size_t i = c * STAT_CHUNK; i < end; ++i) {
            const Rgb p = samples[i];
            if (!unclipped(p)) continue;
            const auto lin = srgb8_to_linear(p);
            const float w = weight(lin);
            // Samples with zero weight add nothing, not even to the weight sum.
            if (w == 0.0f) continue;
            s[0] += double(w * lin[0]);
            s[1] += double(w * lin[1]);
            s[2] += double(w * lin[2]);
            s[3] += double(w);
        }
        return s;
    });
    std::array<double, 4> total{0.0, 0.0, 0.0, 0.0};
    for (const auto& p : parts)
        for (int k = 0; k < 4; ++k) total[std::size_t(k)] += p[std::size_t(k)];
    return total;
}

// The luma threshold of the brightest 1 % of the unclipped samples, or
// nothing when there are none.
std::optional<float> bright_threshold(const std::vector<Rgb>& samples) {
    using LumaHist = std::vector<uint64_t>;
    const std::size_t chunks = (samples.size() + STAT_CHUNK - 1) / STAT_CHUNK;
    const auto parts = par::map(chunks, [&](std::size_t c) {
        LumaHist h(LUMA_BINS, 0);
        const std::size_t end = std::min(samples.size(), (c + 1) * STAT_CHUNK);
        for (std::size_t i = c * STAT_CHUNK; i < end; ++i) {
            if (!unclipped(samples[i])) continue;
            const float y = luma_linear(srgb8_to_linear(samples[i]));
            // Luma 1.0 would index bin 4096, so it is clamped into the last bin.
            ++h[std::min<std::size_t>(sat_cast<std::size_t>(y * 4096.0f), LUMA_BINS - 1)];
        }
        return h;
    });
    LumaHist hist(LUMA_BINS, 0);
    uint64_t total = 0;
    for (const auto& p : parts)
        for (std::size_t i = 0; i < LUMA_BINS; ++i) {
            hist[i] += p[i];
            total += p[i];
        }
    if (total == 0) return std::nullopt;
    // z = ceil(1 % of the samples), at least 1. Example: 1000 unclipped samples give z = 10.
    const uint64_t z = std::max<uint64_t>(sat_cast<uint64_t>(std::ceil(double(total) * 0.01)), 1);
    uint64_t run = 0;
    std::size_t bin = 0;
    // Walks down from the top bin until the run reaches z; the threshold is that bin's lower edge.
    for (std::size_t b = LUMA_BINS; b-- > 0;) {
        run += hist[b];
        if (run >= z) {
            bin = b;
            break;
        }
    }
    return float(bin) / 4096.0f;
}

// The linear mean colour the balance aims to neutralise, or nothing when
// the channels are to be left alone.
Means balance_means(const RgbImage& img, BalanceMode mode) {
    // An empty mean means the gains stay at 1.
    const Means unit;
    if (mode == BalanceMode::Off) return unit;
    const std::vector<Rgb> samples = gather_samples(img);
    std::array<double, 4> sums{};
    switch (mode) {
        case BalanceMode::GrayWorld:
            sums = weighted_sums(samples, [](const std::array<float, 3>&) { return 1.0f; });
            break;
        case BalanceMode::Neutral: {
            // Weight exp(−chroma²/0.025²): an Oklab chroma of 0.025 weighs e^−1 ≈ 0.37, so
            // near-grey samples dominate the mean.
            const float scale = 0.025f * 0.025f;
            sums = weighted_sums(samples, [scale](const std::array<float, 3>& c) {
                const Oklab lab = linear_srgb_to_oklab(c[0], c[1], c[2]);
                return std::exp(-(lab.a * lab.a + lab.b * lab.b) / scale);
            });
            break;
        }
        case BalanceMode::Bright: {
            const auto t = bright_threshold(samples);
            if (!t) return unit;
            const float thr = *t;
            sums = weighted_sums(samples,
                                 [thr](const std::array<float, 3>& c) { return luma_linear(c) >= thr ? 1.0f : 0.0f; });
            break;
        }
        case BalanceMode::Off:
            break;
    }
    // With no weight at all, or with any channel mean at 1e-6 or below, the balance is skipped and
    // no division by zero follows.
    if (!(sums[3] > 0.0)) return unit;
    const std::array<float, 3> mean{float(sums[0] / sums[3]), float(sums[1] / sums[3]), float(sums[2] / sums[3])};
    for (float m : mean)
        if (!(m > 1e-6f)) return unit;
    return mean;
}

// Each gain is (Y/m_c)^strength, which moves the mean towards a grey of its own luminance.
// Example: a mean of (0.3, 0.2, 0.1) has Y ≈ 0.214, giving gains of 0.71, 1.07 and 2.14 at
// strength 1. Strength 0 gives 1.
Gains balance_gains(const Means& mean, float strength) noexcept {
    if (!mean) return Gains{1.0f, 1.0f, 1.0f};
    const auto& m = *mean;
    const float y = (0.2126f * m[0] + 0.7152f * m[1]) + 0.0722f * m[2];
    return Gains{std::pow(y / m[0], strength), std::pow(y / m[1], strength), std::pow(y / m[2], strength)};
}

// Code k of channel c after the gain, on the 0..255 scale, not rounded.
inline float gain_code_to_srgb8(float gain, uint32_t k) {
    // Linear code times the gain, clamped to 0..255. Values in between are linearly interpolated
    // in an 8192-step table, reading entries up to index 8192.
    const float a = srgb_to_linear_table()[k] * gain;
    if (!(a > 0.0f)) return 0.0f;
    if (a >= 1.0f) return 255.0f;
    const auto& t = linear_to_srgb_table();
    const float s = a * 8192.0f;
    const uint32_t i = std::min<uint32_t>(uint32_t(s), 8191u);
    return t[i] + (t[i + 1] - t[i]) * (s - float(i));
}

// The balanced value of the histogram quantile q, per channel.
std::array<float, 3> levels_points(const ChannelHist& hist, double q, const Gains& gains) {
    std::array<float, 3> out{};
    for (std::size_t c = 0; c < 3; ++c) {
        uint64_t nc = 0;
        for (std::size_t i = 0; i < 256; ++i) nc += hist[c * 256 + i];
        uint32_t bin;
        // An empty histogram occurs only for an empty image; low quantiles then map to 0 and high
        // ones to 255.
        if (nc == 0) {
            bin = q < 0.5 ? 0 : 255;
        } else {
            // Rank of the quantile, clamped to 1..nc. The 1e-9 stops a product such as 1000·0.001
            // from rounding up to 2 through float error.
            const uint64_t target =
                std::clamp<uint64_t>(sat_cast<uint64_t>(std::ceil(double(nc) * q - 1e-9)), 1, nc);
            bin = 255;
            uint64_t run = 0;
            for (uint32_t i = 0; i < 256; ++i) {
                run += hist[c * 256 + i];
                if (run >= target) {
                    bin = i;
                    break;
                }
            }
        }
        // The point is taken after the gain, so black and white sit on the balanced scale that the
        // table stretches.
        out[c] = gain_code_to_srgb8(gains[c], bin);
    }
    return out;
}

}  // namespace

AutoLevelsFilter::AutoLevelsFilter(BalanceMode balance, float balance_strength, LevelsMode levels, double clip,
                                   float levels_strength)
    : clip_(clip),
      balance_strength_(balance_strength),
      levels_strength_(levels_strength),
      levels_mode_(levels),
      balance_mode_(balance) {}

LevelsMeasure AutoLevelsFilter::measure(const RgbImage& image) const {
    LevelsMeasure m;
    m.hist = channel_histograms(image);
    m.mean = balance_means(image, balance_mode_);
    return m;
}

LevelsLut AutoLevelsFilter::compute_levels_lut(const RgbImage& image) const { return levels_lut(measure(image)); }

LevelsLut AutoLevelsFilter::levels_lut(const LevelsMeasure& m) const noexcept {
    const ChannelHist& hist = m.hist;
    const Gains gains = balance_gains(m.mean, balance_strength_);
    std::array<float, 3> black{0.0f, 0.0f, 0.0f}, white{255.0f, 255.0f, 255.0f};
    if (levels_mode_ != LevelsMode::Off) {
        const auto b3 = levels_points(hist, clip_, gains);
        const auto w3 = levels_points(hist, 1.0 - clip_, gains);
        if (levels_mode_ == LevelsMode::Channels) {
            black = b3;
            white = w3;
        } else {
            black.fill(std::min({b3[0], b3[1], b3[2]}));
            white.fill(std::max({w3[0], w3[1], w3[2]}));
        }
    }
    LevelsLut lut{};
    for (std::size_t c = 0; c < 3; ++c) {
        // The range is floored at 8 codes, which bounds the stretch at about 32× and avoids a
        // division by zero.
        const float range = std::max(white[c] - black[c], 8.0f);
        for (uint32_t k = 0; k < 256; ++k) {
            const float v = gain_code_to_srgb8(gains[c], k);
            const float stretched = (v - black[c]) / range * 255.0f;
            // Blends the balanced value v with its stretch. Example: black 20, v = 20 and strength
            // 0.5 give a stretch of 0 and (0 − 20)·0.5 + 20 = 10. Strength 0 keeps only the
            // balance.
            lut[c * 256 + k] = scale255_to_code((stretched - v) * levels_strength_ + v);
        }
    }
    return lut;
}

Result<void, CoreError> AutoLevelsFilter::analyze(const RgbImage& image) {
    LevelsMeasure m = measure(image);
    // The table is built before the measure is moved into the member.
    lut_ = levels_lut(m);
    measured_ = std::move(m);
    return {};
}

// Only the balance mode decides what is measured; the strengths and the
// levels settings turn the measure into the tables.
std::span<const std::string_view> AutoLevelsFilter::analysis_params() const {
    static constexpr std::string_view ids[] = {"balance"};
    return ids;
}

bool AutoLevelsFilter::adopt_analysis(Filter& earlier) noexcept {
    auto* e = dynamic_cast<AutoLevelsFilter*>(&earlier);
    if (e == nullptr || !e->measured_) return false;
    // The measure is moved out, so the same earlier filter cannot hand it over twice. Clip,
    // strengths and levels mode are this filter's own.
    measured_ = std::exchange(e->measured_, std::nullopt);
    lut_ = levels_lut(*measured_);
    return true;
}

namespace {
inline void apply_lut(const LevelsLut& t, PixelSlice src, PixelSliceMut dst) {
    const std::size_t n = std::min(src.size(), dst.size());
    // The G and B tables start at 256 and 512, matching the histogram layout.
    for (std::size_t i = 0; i < n; ++i) dst[i] = Rgb{t[src[i].r], t[256u + src[i].g], t[512u + src[i].b]};
}
}  // namespace

void AutoLevelsFilter::row_op(PixelSlice src, PixelSliceMut dst) const {
    // Without an analysis, the row is copied unchanged.
    if (lut_)
        apply_lut(*lut_, src, dst);
    else
        copy_row(src, dst);
}

Result<StageBox, CoreError> AutoLevelsFilter::prepare(const RgbImage& src, const RenderView&) const {
    // The stage points into lut_, so the filter must stay alive and its table unchanged while the
    // stage is used.
    if (lut_) return make_stage<AutoLevelsStage>(&*lut_);
    // Without a stored table, the given source is measured and the stage owns the result.
    return make_stage<AutoLevelsStage>(compute_levels_lut(src));
}

void AutoLevelsStage::stage_row(uint32_t, PixelSlice src, PixelSliceMut dst) const { apply_lut(*table_, src, dst); }

const FilterSchema& AutoLevelsFactory::schema() const {
    static const FilterSchema s = build_auto_levels_schema();
    return s;
}

Result<FilterBox, CoreError> AutoLevelsFactory::create(const ParamMap& params) const {
    const FilterSchema& s = schema();
    const std::string_view b = param_select(s, params, "balance");
    // Unknown selections fall back to Neutral and Luma.
    const BalanceMode balance = b == "gray_world" ? BalanceMode::GrayWorld
                                : b == "bright"   ? BalanceMode::Bright
                                : b == "off"      ? BalanceMode::Off
                                                  : BalanceMode::Neutral;
    const float balance_strength = std::clamp(float(param_number(s, params, "balance_strength") / 100.0), 0.0f, 1.0f);
    const std::string_view l = param_select(s, params, "levels");
    const LevelsMode levels = l == "channels" ? LevelsMode::Channels : l == "off" ? LevelsMode::Off : LevelsMode::Luma;
    // Clip is kept within 0..2 %, as a fraction.
    const double clip = std::min(0.02, std::max(0.0, param_number(s, params, "clip") / 100.0));
    const float levels_strength = std::clamp(float(param_number(s, params, "levels_strength") / 100.0), 0.0f, 1.0f);
    return make_filter<AutoLevelsFilter>(balance, balance_strength, levels, clip, levels_strength);
}

}  // namespace karvelo

KARVELO_DEFINE_FACTORY(auto_levels, AutoLevelsFactory)
