#include "engine/export_rows.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/alloc.h"
#include "core/parallel.h"
#include "engine/session.h"

namespace karvelo {

uint32_t export_band_height(uint32_t band_rows, std::size_t workers) noexcept {
    const uint64_t g = std::max<uint32_t>(1, band_rows);
    uint64_t d = 256;
    if (band_rows >= 2) {
        d = g * std::max<uint64_t>(1, workers);
        if (d <= 256) d = 256;
    }
    const uint64_t h = g * ((d + g - 1) / g);
    return static_cast<uint32_t>(std::min<uint64_t>(h, 0xFFFFFFFFu));
}

void render_band(const Stage& stage, const RgbImage& image, uint32_t first_row, PixelSliceMut band) {
    const std::size_t w = image.width();
    if (w == 0 || band.empty()) return;
    const uint32_t r = stage.band_rows();
    if (r > 1) {
        par::for_chunks(band, std::size_t(r) * w, [&](std::size_t k, PixelSliceMut chunk) {
            stage.stage_band(first_row + static_cast<uint32_t>(k) * r, image, chunk);
        });
    } else {
        const std::size_t rows = band.size() / w;
        par::for_range(rows, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t k = b; k < e; ++k) {
                const uint32_t y = first_row + static_cast<uint32_t>(k);
                stage.stage_row(y, image.row(y), band.subspan(k * w, w));
            }
        });
    }
}

Result<ExportRowProducer, CoreError> ExportRowProducer::create(const Stage* stage, const RgbImage& image,
                                                               BufferPool* pool) {
    if (stage == nullptr) return ExportRowProducer(nullptr, image, 0, {}, pool);
    const uint32_t bh = export_band_height(stage->band_rows(), par::worker_count());
    const std::size_t rows = std::min(image.height(), bh);
    auto band = KARVELO_TRY(take_buffer(pool, rows * image.width() * 3, Fill::Unspecified));
    return ExportRowProducer(stage, image, bh, std::move(band), pool);
}

Result<void, CoreError> ExportRowProducer::rows(uint32_t y, PixelSliceMut out) noexcept {
    const uint32_t w = image_->width();
    const std::size_t n_out = std::min<std::size_t>(out.size(), w);
    if (stage_ == nullptr) {
        std::memcpy(out.data(), image_->row(y).data(), n_out * sizeof(Rgb));
        return {};
    }
    const uint32_t b = y - y % band_height_;
    if (band_start_ != b) {
        band_start_.reset();
        const uint32_t n = std::min(band_height_, image_->height() - b);
        try {
            render_band(*stage_, *image_, b, as_pixels(band_.span()).first(std::size_t(n) * w));
        } catch (const std::bad_alloc&) {
            return err(OutOfMemory{0});
        }
        band_start_ = b;
    }
    std::memcpy(out.data(), band_.data() + std::size_t(y - b) * w * sizeof(Rgb), n_out * sizeof(Rgb));
    return {};
}

Result<std::unique_ptr<ExportRender>, EngineError> ExportRender::prepare(std::span<const ChainEntry> chain,
                                                                        const RgbImage& source, PointKinds& kinds,
                                                                        BufferPool* pool) {
    ChainPlan plan = KARVELO_TRY(ChainPlan::build(chain, source, RenderView::whole(source), kinds, pool));
    std::unique_ptr<ExportRender> r(new ExportRender(std::move(plan)));
    r->producer_.emplace(KARVELO_TRY(ExportRowProducer::create(r->plan_.stage(), r->plan_.image(), pool)));
    return r;
}

Result<CompareRowSource, CoreError> CompareRowSource::create(ExportRowProducer& producer, const RgbImage& source,
                                                             WipeGeometry geometry) {
    auto buf = KARVELO_TRY(try_make_vector<Rgb>(source.width()));
    return CompareRowSource(producer, source, geometry, std::move(buf));
}

Result<void, CoreError> CompareRowSource::fill_row(uint32_t y, std::span<Rgb> out) {
    KARVELO_TRY(producer_->rows(y, rendered_));
    compose_wipe_row(source_->row(y), rendered_, out, geometry_.split_x, geometry_.line);
    return {};
}

}  // namespace karvelo
