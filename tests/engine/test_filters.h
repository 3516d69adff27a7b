// Small filters for the engine tests, reachable only through the factory
// table the tests hand to their Session (never the application registry).
//
//   "add":  a point filter adding "v" to every channel (saturating). With
//           "analyze": true it asks for analysis and records each analyze
//           call; "fail_create" / "fail_analyze" make those steps fail.
//           With "adopt": true a new "add" may take over the analysis of
//           an analysed one whose "tag", "analyze", "fail_analyze" and
//           "adopt" are equal ("v" only shapes the stage).
//   "halo": each output pixel is the mean of the source over a cross of
//           radius margin = max(1, long_edge * "k") pixels (clamped to the
//           image), plus a term that depends on the whole-frame position;
//           "band" selects the stage's band_rows; with "throw_row" the
//           stage runs out of memory (std::bad_alloc) on that row, or with
//           "throw_fault": true throws a std::logic_error there instead.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include "core/filter.h"
#include "core/params.h"
#include "core/registry.h"

namespace karvelo::test {

struct AnalyzeEvent {
    std::string tag;  // the "tag" parameter of the analysed filter
    uint32_t width, height;
    uint64_t sum;     // sum of all bytes of the analysed image
};

// What the test filters saw; reset by each test.
struct Probe {
    int creates = 0;
    int adoptions = 0;
    std::vector<AnalyzeEvent> analyses;
    std::vector<RenderView> views;  // halo prepares
    void reset() { *this = Probe{}; }
};
inline Probe probe;
// Rows the halo stages rendered (from any thread).
inline std::atomic<uint64_t> halo_rows{0};

inline uint64_t byte_sum(const RgbImage& img) {
    uint64_t s = 0;
    for (uint8_t b : img.bytes()) s += b;
    return s;
}

inline FilterSchema empty_schema(const char* id) {
    FilterSchema s;
    s.id = id;
    return s;
}

class AddFilter final : public Filter {
public:
    AddFilter(int v, bool analysis, bool fail_analyze, std::string tag, bool adopt = false)
        : v_(v), analysis_(analysis), fail_analyze_(fail_analyze), adopt_(adopt), tag_(std::move(tag)) {}
    void row_op(PixelSlice src, PixelSliceMut dst) const override {
        auto add = [&](uint8_t c) { return uint8_t(std::clamp(int(c) + v_, 0, 255)); };
        for (std::size_t i = 0; i < src.size(); ++i) dst[i] = Rgb{add(src[i].r), add(src[i].g), add(src[i].b)};
    }
    Result<void, CoreError> analyze(const RgbImage& image) override {
        probe.analyses.push_back({tag_, image.width(), image.height(), byte_sum(image)});
        if (fail_analyze_) return err(CoreError(ParamError{"fail_analyze", "analysis failed"}));
        analysed_ = true;
        return {};
    }
    bool needs_analysis() const override { return analysis_; }
    std::span<const std::string_view> analysis_params() const override {
        static constexpr std::string_view ids[] = {"tag", "analyze", "fail_analyze", "adopt"};
        return ids;
    }
    bool adopt_analysis(Filter& earlier) noexcept override {
        const auto* e = dynamic_cast<const AddFilter*>(&earlier);
        if (!adopt_ || e == nullptr || !e->analysed_) return false;
        analysed_ = true;
        probe.adoptions += 1;
        return true;
    }
    Result<StageBox, CoreError> prepare(const RgbImage&, const RenderView&) const override {
        return point_stage(*this);
    }

private:
    int v_;
    bool analysis_, fail_analyze_, adopt_;
    bool analysed_ = false;
    std::string tag_;
};

class AddFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "add"; }
    const FilterSchema& schema() const override {
        static const FilterSchema s = empty_schema("add");
        return s;
    }
    Result<FilterBox, CoreError> create(const ParamMap& p) const override {
        probe.creates += 1;
        if (p.value("throw_create", false)) throw std::bad_alloc();
        if (p.value("fail_create", false)) return err(CoreError(ParamError{"fail_create", "creation failed"}));
        return make_filter<AddFilter>(p.value("v", 0), p.value("analyze", false), p.value("fail_analyze", false),
                                      p.value("tag", std::string()), p.value("adopt", false));
    }
};

class HaloStage final : public Stage {
public:
    HaloStage(const RgbImage& src, uint32_t radius, uint32_t band, const RenderView& view, int64_t throw_row,
              bool throw_fault)
        : src_(src), r_(radius), band_(band), view_(view), throw_row_(throw_row), throw_fault_(throw_fault) {}
    void stage_row(uint32_t y, PixelSlice, PixelSliceMut dst) const override {
        halo_rows.fetch_add(1, std::memory_order_relaxed);
        if (int64_t(y) == throw_row_) {
            if (throw_fault_) throw std::logic_error("halo fault");
            throw std::bad_alloc();
        }
        const int w = int(src_.width()), h = int(src_.height()), r = int(r_);
        for (int x = 0; x < w; ++x) {
            uint32_t s[3] = {0, 0, 0}, n = 0;
            auto take = [&](int xx, int yy) {
                if (xx < 0 || yy < 0 || xx >= w || yy >= h) return;
                const Rgb p = src_.at(uint32_t(xx), uint32_t(yy));
                s[0] += p.r, s[1] += p.g, s[2] += p.b, n += 1;
            };
            take(x, int(y));
            for (int d = 1; d <= r; ++d) {
                take(x - d, int(y)), take(x + d, int(y)), take(x, int(y) - d), take(x, int(y) + d);
            }
            // Whole-frame position, so a misplaced region shows.
            const int pos = (int(std::floor(float(x) + view_.origin_x)) * 3 +
                             int(std::floor(float(y) + view_.origin_y)) * 7) % 11;
            auto code = [&](uint32_t v) { return uint8_t(std::min<uint32_t>(255, v / n + uint32_t(pos))); };
            dst[std::size_t(x)] = Rgb{code(s[0]), code(s[1]), code(s[2])};
        }
    }
    uint32_t band_rows() const override { return band_; }

private:
    const RgbImage& src_;
    uint32_t r_, band_;
    RenderView view_;
    int64_t throw_row_;
    bool throw_fault_;
};

class HaloFilter final : public Filter {
public:
    HaloFilter(float k, uint32_t band, int64_t throw_row = -1, bool throw_fault = false)
        : k_(k), band_(band), throw_row_(throw_row), throw_fault_(throw_fault) {}
    void row_op(PixelSlice src, PixelSliceMut dst) const override { copy_row(src, dst); }
    uint32_t margin(float long_edge) const override {
        return std::max<uint32_t>(1, uint32_t(long_edge * k_));
    }
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override {
        probe.views.push_back(view);
        return make_stage<HaloStage>(src, margin(view.long_edge), band_, view, throw_row_, throw_fault_);
    }

private:
    float k_;
    uint32_t band_;
    int64_t throw_row_;
    bool throw_fault_;
};

class HaloFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "halo"; }
    const FilterSchema& schema() const override {
        static const FilterSchema s = empty_schema("halo");
        return s;
    }
    Result<FilterBox, CoreError> create(const ParamMap& p) const override {
        probe.creates += 1;
        return make_filter<HaloFilter>(p.value("k", 0.01f), p.value("band", 1u), p.value("throw_row", int64_t(-1)),
                                   p.value("throw_fault", false));
    }
};

inline const AddFactory add_factory;
inline const HaloFactory halo_factory;
inline const FilterFactory* const test_factories[] = {&add_factory, &halo_factory};

}  // namespace karvelo::test
