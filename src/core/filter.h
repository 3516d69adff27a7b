// The filter contracts and the banded application of one filter.
//
// A Filter is built once from its parameters (by its factory) and then used
// read-only by any number of passes, from many threads at once. For each pass
// the framework asks it to prepare a Stage, which holds what the filter
// precomputed for this source image and this render geometry, and lets the
// stage fill the destination in parallel, row by row or band by band.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "core/result.h"

namespace karvelo {

// The geometry of one render, at render scale: the whole image's long side
// and size, and the top-left of the rendered area within the whole image.
struct RenderView {
    float long_edge = 0.0f;
    float origin_x = 0.0f;
    float origin_y = 0.0f;
    float full_width = 0.0f;
    float full_height = 0.0f;

    // A render of the whole image `img`: origin (0, 0), full size = its size.
    static RenderView whole(const RgbImage& img) noexcept {
        const float w = static_cast<float>(img.width());
        const float h = static_cast<float>(img.height());
        return RenderView{std::max(w, h), 0.0f, 0.0f, w, h};
    }
    friend bool operator==(const RenderView&, const RenderView&) = default;
};

// An area in render-scale pixels; x0, y0 inclusive, x1, y1 exclusive.
struct Bounds {
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

// A halo per axis, in pixels.
struct MarginXY {
    uint32_t x = 0;
    uint32_t y = 0;
    friend bool operator==(const MarginXY&, const MarginXY&) = default;
};

// The area grown by the halo on each side, not clamped to any image.
inline Bounds grow_bounds(const Bounds& area, MarginXY m) noexcept {
    const double mx = static_cast<double>(m.x);
    const double my = static_cast<double>(m.y);
    return Bounds{area.x0 - mx, area.y0 - my, area.x1 + mx, area.y1 + my};
}

// Copies the first min(len(src), len(dst)) pixels of src into dst.
inline void copy_row(PixelSlice src, PixelSliceMut dst) noexcept {
    std::copy_n(src.begin(), std::min(src.size(), dst.size()), dst.begin());
}

// Rows per band of the stages that render whole bands.
inline constexpr uint32_t BAND_ROWS_16 = 16;

class Stage;

// Renders a band row by row through stage_row: row first_row + k of the
// source into the k-th row-sized piece of dst.
void default_stage_band(const Stage& stage, uint32_t first_row, const RgbImage& src, PixelSliceMut dst);

// A per-pass object made by Filter::prepare; used for one pass over one
// source image, then dropped. Every operation is called from many threads at
// once and must not change the stage.
class Stage {
public:
    virtual ~Stage() = default;

    // Destination row y from source row y (both one row long).
    virtual void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const = 0;
    // Rows per parallel work item; 0 and 1 select the row path.
    virtual uint32_t band_rows() const { return 1; }
    // Destination rows first_row, first_row + 1, ... into dst (whole rows).
    // src is the whole source image of the pass.
    virtual void stage_band(uint32_t first_row, const RgbImage& src, PixelSliceMut dst) const {
        default_stage_band(*this, first_row, src, dst);
    }
};

using StageBox = std::unique_ptr<Stage>;

// The contract of a built, configured filter.
class Filter {
public:
    virtual ~Filter() = default;

    // Per-pixel filters do all their work here; others copy src to dst
    // (copy_row).
    virtual void row_op(PixelSlice src, PixelSliceMut dst) const = 0;
    // The halo in pixels read around each output pixel, at a render whose
    // whole-image long side is long_edge.
    virtual uint32_t margin(float long_edge) const {
        (void)long_edge;
        return 0;
    }
    virtual MarginXY margin_xy(float long_edge) const {
        const uint32_t m = margin(long_edge);
        return MarginXY{m, m};
    }
    // The input area needed for the output area `area`; by default the area
    // grown by margin_xy. Geometric filters replace it.
    virtual Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const {
        (void)full_width;
        (void)full_height;
        return grow_bounds(area, margin_xy(long_edge));
    }
    // Measures whole-frame statistics once, before rendering, when
    // needs_analysis answers true.
    virtual Result<void, CoreError> analyze(const RgbImage& image) {
        (void)image;
        return {};
    }
    virtual bool needs_analysis() const { return false; }
    // The parameters the analysis reads besides the image (ids of the
    // filter's schema); the others only shape the stages.
    virtual std::span<const std::string_view> analysis_params() const { return {}; }
    // Takes over what `earlier` measured. The caller has made sure that
    // `earlier` is of the same kind, holds an analysis made from the image
    // this one would be analysed on, and was built with the same values of
    // the analysis parameters; the filter only copies. True when this filter
    // is now exactly as if it had been analysed itself; false (nothing taken
    // that matters) when it cannot take over. `earlier` may be left without
    // its analysis.
    virtual bool adopt_analysis(Filter& earlier) noexcept {
        (void)earlier;
        return false;
    }
    // Takes over what `earlier` measured of the image alone, for this
    // filter's next analysis. The caller has made sure that `earlier` is of
    // the same kind and holds an analysis made from the image this one is
    // about to be analysed on, with other values of the analysis parameters
    // (so adopt_analysis does not apply). The next analysis uses it instead
    // of measuring the image again, and drops it either way.
    virtual void adopt_image_measures(const Filter& earlier) noexcept { (void)earlier; }
    // The stage of one pass over src.
    virtual Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const = 0;
};

using FilterBox = std::unique_ptr<Filter>;

// The stage of the per-pixel filters: forwards each row to the filter's
// row_op. It refers to the filter, which must outlive it.
class PointStage final : public Stage {
public:
    explicit PointStage(const Filter& filter) noexcept : filter_(filter) {}
    void stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const override {
        filter_.row_op(src_row, dst_row);
    }
    const Filter& filter() const noexcept { return filter_; }

private:
    const Filter& filter_;
};

// The filter behind a PointStage; null for every other stage.
inline const Filter* point_stage_filter(const Stage& stage) noexcept {
    const auto* p = dynamic_cast<const PointStage*>(&stage);
    return p != nullptr ? &p->filter() : nullptr;
}

// Consecutive per-pixel filters as one stage: each row goes through every
// filter's row_op in order, between the destination row and a scratch row of
// the calling thread, with no image between them. Gives exactly the bytes of
// one pass per filter. The filters must outlive it.
class FusedPointStage final : public Stage {
public:
    explicit FusedPointStage(std::vector<const Filter*> filters) noexcept : filters_(std::move(filters)) {}
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;
    std::span<const Filter* const> filters() const noexcept { return filters_; }

private:
    std::vector<const Filter*> filters_;
};

// What a point filter's prepare returns.
inline Result<StageBox, CoreError> point_stage(const Filter& filter) {
    return StageBox(std::make_unique<PointStage>(filter));
}

// A stage that copies every source row unchanged, for parameters that leave
// nothing to do. Each filter names its own:
//   using VignetteIdentityStage = IdentityStage<class VignetteFilter>;
template <class Owner>
class IdentityStage final : public Stage {
public:
    void stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const override { copy_row(src_row, dst_row); }
};

// Boxes a stage built from the arguments: return make_stage<VignetteStage>(...);
template <class S, class... A>
Result<StageBox, CoreError> make_stage(A&&... args) {
    return StageBox(std::make_unique<S>(std::forward<A>(args)...));
}

// Boxes a filter built from the arguments, for factories' create.
template <class F, class... A>
Result<FilterBox, CoreError> make_filter(A&&... args) {
    return FilterBox(std::make_unique<F>(std::forward<A>(args)...));
}

// Calls filter.prepare(src, view); a std::bad_alloc escaping from it becomes
// OutOfMemory (with 0 bytes, the size being unknown).
Result<StageBox, CoreError> prepare_stage(const Filter& filter, const RgbImage& src, const RenderView& view);

// Runs one filter over src into a new image of the same size, whose buffer
// comes from `pool` when given.
Result<RgbImage, CoreError> apply_filter(const Filter& filter, const RgbImage& src, const RenderView& view,
                                         BufferPool* pool = nullptr);

// One pass of a prepared stage over src into dst (of the same size, which
// the caller has checked): every destination row written once, in parallel
// rows or bands. A std::bad_alloc escaping from the stage is OutOfMemory{0}.
Result<void, CoreError> run_stage_into(const Stage& stage, const RgbImage& src, RgbImage& dst);

// The pass itself: SizeMismatch when the sizes differ (prepare is then never
// called), the prepare error unchanged, else every destination row written
// once, in parallel rows (band_rows 0 or 1) or bands of band_rows rows.
Result<void, CoreError> apply_filter_into(const Filter& filter, const RgbImage& src, RgbImage& dst,
                                          const RenderView& view);

}  // namespace karvelo
