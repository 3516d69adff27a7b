// Pixel sort: in every row, runs of pixels within a brightness range are cut
// into hashed segments and each segment is sorted by a key, smearing the
// frame into horizontal streaks. Runs depend on whole rows, so the filter
// reads whole rows of source.
#pragma once

#include "core/registry.h"

namespace karvelo {

uint8_t pixel_sort_luma(Rgb p) noexcept;
uint8_t pixel_sort_hue(Rgb p) noexcept;
uint8_t pixel_sort_saturation(Rgb p) noexcept;

class PixelSortFilter final : public Filter {
public:
    PixelSortFilter(float length, uint8_t low, uint8_t high, uint8_t key, bool descending) noexcept
        : length_(length), low_(low), high_(high), key_(key), descending_(descending) {}

    void row_op(PixelSlice src, PixelSliceMut dst) const override;
    Bounds source_rect(const Bounds& area, float long_edge, float full_width, float full_height) const override;
    Result<StageBox, CoreError> prepare(const RgbImage& src, const RenderView& view) const override;

    bool active() const noexcept { return length_ > 0.0f && low_ <= high_; }
    float length() const noexcept { return length_; }
    uint8_t low() const noexcept { return low_; }
    uint8_t high() const noexcept { return high_; }
    uint8_t key() const noexcept { return key_; }
    bool descending() const noexcept { return descending_; }

private:
    float length_;
    uint8_t low_, high_, key_;
    bool descending_;
};

class PixelSortStage final : public Stage {
public:
    PixelSortStage(const PixelSortFilter& filter, uint64_t max_segment, const RenderView& view) noexcept
        : filter_(filter), max_segment_(max_segment), origin_x_(view.origin_x), origin_y_(view.origin_y) {}
    void stage_row(uint32_t y, PixelSlice src_row, PixelSliceMut dst_row) const override;

    uint64_t max_segment() const noexcept { return max_segment_; }

private:
    void sort_segment(PixelSlice src, PixelSliceMut dst) const;

    const PixelSortFilter& filter_;
    uint64_t max_segment_;
    float origin_x_, origin_y_;
};

class PixelSortFactory final : public FilterFactory {
public:
    std::string_view id() const override { return "pixel_sort"; }
    const FilterSchema& schema() const override;
    Result<FilterBox, CoreError> create(const ParamMap& params) const override;
};

}  // namespace karvelo
