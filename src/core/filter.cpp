/*
 * Carries out one filter pass. apply_filter makes an uninitialised destination of the source's
 * size, possibly from a pool. apply_filter_into checks that the sizes match, asks the filter for a
 * Stage, then hands it to run_stage_into. run_stage_into spreads rows or bands of rows over the
 * parallel helpers. Stages without their own band code fall back on default_stage_band, which cuts
 * a band into rows. FusedPointStage chains several per-pixel filters on one row. A std::bad_alloc
 * from prepare or from the pass becomes OutOfMemory{0} rather than escaping.
 */
#include "core/filter.h"

#include <exception>

#include "core/parallel.h"

namespace karvelo {

// dst is walked one row-sized piece at a time, and piece k is fed source row first_row + k. For a
// width of 100 and a 16-row band (1600 pixels) that makes 16 stage_row calls. When dst is not a
// whole number of rows, the last piece is the shorter remainder.
void default_stage_band(const Stage& stage, uint32_t first_row, const RgbImage& src, PixelSliceMut dst) {
    const std::size_t width = src.width();
    std::size_t done = 0;
    for (uint32_t k = 0; done < dst.size(); ++k) {
        const std::size_t n = std::min(width, dst.size() - done);
        stage.stage_row(first_row + k, src.row(first_row + k), dst.subspan(done, n));
        done += n;
    }
}

Result<StageBox, CoreError> prepare_stage(const Filter& filter, const RgbImage& src, const RenderView& view) {
    try {
        return filter.prepare(src, view);
    } catch (const std::bad_alloc&) {
        return err(OutOfMemory{0});
    }
}

void FusedPointStage::stage_row(uint32_t, PixelSlice src_row, PixelSliceMut dst_row) const {
    // One scratch row per thread, kept between calls; row_op never gets
    // overlapping slices. The passes alternate between dst_row and the
    // scratch row so that the last one lands in dst_row.
    thread_local std::vector<Rgb> scratch;
    const std::size_t n = filters_.size();
    if (n == 0) {
        copy_row(src_row, dst_row);
        return;
    }
    if (n > 1 && scratch.size() < dst_row.size()) scratch.resize(dst_row.size());
    const PixelSliceMut tmp(scratch.data(), n > 1 ? dst_row.size() : 0);
    // The parity of the filter count picks the first target so that the alternation ends in
    // dst_row. Three filters write dst, scratch, dst. Two write scratch, then dst. One writes dst
    // only, and the scratch view then has length 0.
    PixelSliceMut into = n % 2 == 1 ? dst_row : tmp;
    filters_[0]->row_op(src_row, into);
    for (std::size_t k = 1; k < n; ++k) {
        // The next target is whichever of the two rows was not just written, found by comparing
        // data pointers.
        PixelSliceMut next = into.data() == dst_row.data() ? tmp : dst_row;
        filters_[k]->row_op(into, next);
        into = next;
    }
}

Result<RgbImage, CoreError> apply_filter(const Filter& filter, const RgbImage& src, const RenderView& view,
                                         BufferPool* pool) {
    // Every destination row is written by the pass, so the buffer is not
    // cleared first: the pass's workers make the first touch of its pages.
    RgbImage dst = KARVELO_TRY(RgbImage::create_uninit(src.width(), src.height(), pool));
    auto done = apply_filter_into(filter, src, dst, view);
    if (!done) {
        // On failure the unused destination buffer is handed back through recycle with the pool as
        // passed, before the error is returned.
        recycle(pool, std::move(dst));
        return err(std::move(done).error());
    }
    return dst;
}

Result<void, CoreError> run_stage_into(const Stage& s, const RgbImage& src, RgbImage& dst) {
    try {
        // A band_rows of 0 is raised to 1, so both 0 and 1 take the per-row path.
        const uint32_t n = std::max<uint32_t>(s.band_rows(), 1);
        if (n == 1) {
            par::for_range(src.height(), 1, [&](std::size_t b, std::size_t e) {
                for (std::size_t y = b; y < e; ++y) {
                    const auto row = static_cast<uint32_t>(y);
                    s.stage_row(row, src.row(row), dst.row_mut(row));
                }
            });
        } else {
            // Chunks are measured in pixels, so n rows of width pixels each. Chunk i is passed to
            // stage_band as starting at row i * n, which holds while every chunk but the last is
            // exactly n whole rows.
            const std::size_t chunk = std::size_t(n) * src.width();
            par::for_chunks(dst.pixels_mut(), chunk, [&](std::size_t i, PixelSliceMut band) {
                s.stage_band(static_cast<uint32_t>(i * n), src, band);
            });
        }
    } catch (const std::bad_alloc&) {
        return err(OutOfMemory{0});
    }
    return {};
}

Result<void, CoreError> apply_filter_into(const Filter& filter, const RgbImage& src, RgbImage& dst,
                                          const RenderView& view) {
    if (src.width() != dst.width() || src.height() != dst.height())
        return err(SizeMismatch{src.width(), src.height(), dst.width(), dst.height()});
    // A prepare error, including the OutOfMemory made by prepare_stage, returns here before any
    // destination row is written.
    StageBox stage = KARVELO_TRY(prepare_stage(filter, src, view));
    KARVELO_TRY(run_stage_into(*stage, src, dst));
    stage.reset();
    return {};
}

}  // namespace karvelo
