// Reference renders made the plain way, one whole pass per filter with
// apply_filter and the export encoded from a finished image, to compare the
// session's fused, overlapped renders with.
#pragma once

#include <gtest/gtest.h>

#include "core/filter.h"
#include "engine/geometry.h"
#include "engine/session.h"
#include "engine/wipe.h"
#include "formats/jpeg_write.h"
#include "formats/resample.h"

namespace karvelo::test {

// Every entry of the session's chain in turn over img.
inline RgbImage each_filter(const Session& s, const RgbImage& img, const RenderView& view) {
    RgbImage cur = img.try_clone().value();
    for (const ChainEntry& e : s.chain()) cur = apply_filter(*e.filter, cur, view).value();
    return cur;
}

// The result render of a region: the window of the rectangle grown by the
// chain's margins is resampled, rendered and cut back.
inline RgbImage region_reference(const Session& s, Rect rect, uint32_t out_w, uint32_t out_h) {
    const RgbImage& src = *s.source();
    const uint32_t W = src.width(), H = src.height();
    const RegionFrame f = region_frame(rect, out_w, out_h, W, H);
    Bounds area{f.wanted.x0, f.wanted.y0, f.wanted.x1, f.wanted.y1};
    for (auto it = s.chain().rbegin(); it != s.chain().rend(); ++it)
        area = it->filter->source_rect(area, f.long_edge, f.full_width, f.full_height);
    const Margins m = region_margins(f.wanted, Area{area.x0, area.y0, area.x1, area.y1}, f.scale);
    const RegionCut c = region_cut(rect, m, f, W, H);
    const RgbImage scaled = formats::resize_rgb8_window(src, {rect.w, f.out_w, c.x.first, c.x.count, c.x.phase},
                                                        {rect.h, f.out_h, c.y.first, c.y.count, c.y.phase}, true)
                                .value();
    const RenderView view{f.long_edge, c.origin_x, c.origin_y, f.full_width, f.full_height};
    return each_filter(s, scaled, view).crop(Rect{c.x.cut, c.y.cut, f.out_w, f.out_h}).value();
}

// Rows of the before/after image over two finished images.
class WipeRows final : public formats::RowSource {
public:
    WipeRows(const RgbImage& source, const RgbImage& result, WipeGeometry g) : source_(source), result_(result), g_(g) {}
    Result<void, CoreError> fill_row(uint32_t y, std::span<Rgb> out) override {
        compose_wipe_row(source_.row(y), result_.row(y), out, g_.split_x, g_.line);
        return {};
    }

private:
    const RgbImage& source_;
    const RgbImage& result_;
    WipeGeometry g_;
};

// The export file encoded from the whole result image.
inline std::vector<uint8_t> export_reference(const Session& s, const formats::ExportOptions& o, bool compare,
                                             float at) {
    const RgbImage& src = *s.source();
    const RgbImage result = each_filter(s, src, RenderView::whole(src));
    formats::ImageRowSource plain(result);
    WipeRows wipe(src, result, wipe_geometry(src.width(), src.height(), at));
    formats::RowSource& rows = compare ? static_cast<formats::RowSource&>(wipe) : plain;
    auto r = formats::encode_export_jpeg(src.width(), src.height(), rows, o, s.metadata());
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::vector<uint8_t>(r->begin(), r->end()) : std::vector<uint8_t>{};
}

// The session's export file (empty when it failed).
inline std::vector<uint8_t> export_bytes(Session& s, const formats::ExportOptions& o, bool compare, float at) {
    auto r = s.export_jpeg(o, compare, at);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::vector<uint8_t>(r->begin(), r->end()) : std::vector<uint8_t>{};
}

}  // namespace karvelo::test
