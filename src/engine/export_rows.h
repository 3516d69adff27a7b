// Full-size export rendering: every chain segment but the last is applied to
// the whole photo, the last one is prepared as a stage and rendered band by
// band while the JPEG writer pulls rows, so its output never exists at full
// size. Rendering the next band overlaps the encoding of the current one.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/alloc.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/image.h"
#include "core/result.h"
#include "engine/chain_plan.h"
#include "engine/wipe.h"
#include "formats/jpeg_write.h"

namespace karvelo {

struct ChainEntry;
class EngineError;

// Rows per band: at least 256, a whole multiple of the stage's band_rows, and
// for band stages at least band_rows x workers.
uint32_t export_band_height(uint32_t band_rows, std::size_t workers) noexcept;

// Renders rows first_row, first_row + 1, ... of the stage's output into band
// (whole rows of image's width), in parallel: chunks of band_rows rows through
// stage_band, or single rows through stage_row.
void render_band(const Stage& stage, const RgbImage& image, uint32_t first_row, PixelSliceMut band);

// Produces the export's rows on demand from two band buffers: while the
// encoder takes the rows of one band, the work pool renders the next band
// into the other. Used from one thread (the encoder's), never re-entrantly.
class ExportRowProducer {
public:
    // stage may be null (an empty chain: rows are copied from image). The
    // band buffers come from `pool` when given and go back to it when the
    // producer is dropped; a buffer that cannot be reserved is OutOfMemory.
    // stage, image and pool must outlive the producer.
    static Result<ExportRowProducer, CoreError> create(const Stage* stage, const RgbImage& image,
                                                       BufferPool* pool = nullptr);
    ExportRowProducer(ExportRowProducer&&) noexcept;
    ExportRowProducer& operator=(ExportRowProducer&&) = delete;
    ~ExportRowProducer();

    // Writes row y of the export into out (width pixels). A failure while
    // rendering a band is returned as OutOfMemory{0}; the band is then
    // rendered again for the next row asked for. Rows asked from the top down
    // render each band once, the next one always ahead.
    Result<void, CoreError> rows(uint32_t y, PixelSliceMut out) noexcept;
    // The first exception other than std::bad_alloc that a stage threw while
    // rendering a band for rows() (null when none did): a broken invariant
    // that the caller rethrows once it is out of the encoder.
    std::exception_ptr fault() const noexcept { return fault_; }

    uint32_t width() const noexcept { return image_->width(); }
    uint32_t height() const noexcept { return image_->height(); }
    uint32_t band_height() const noexcept { return band_height_; }

private:
    struct Bands;
    ExportRowProducer(const Stage* stage, const RgbImage& image, uint32_t band_height, std::unique_ptr<Bands> bands,
                      BufferPool* pool) noexcept;

    const Stage* stage_;
    const RgbImage* image_;
    uint32_t band_height_;
    std::unique_ptr<Bands> bands_;  // stable while a band renders in the background
    BufferPool* pool_;
    std::exception_ptr fault_;
};

// Everything one export needs: the chain rendered up to its last segment (a
// filter, or a fused run of point filters) and the row producer over that
// segment's stage.
class ExportRender {
public:
    // Renders the chain's earlier segments at full size and prepares the
    // last. Intermediates and band buffers come from (and go back to) pool.
    static Result<std::unique_ptr<ExportRender>, EngineError> prepare(std::span<const ChainEntry> chain,
                                                                     const RgbImage& source, PointKinds& kinds,
                                                                     BufferPool* pool = nullptr);
    ExportRender(const ExportRender&) = delete;
    ExportRender& operator=(const ExportRender&) = delete;

    ExportRowProducer& producer() noexcept { return *producer_; }
    // The stage the rows come from (null for an empty chain).
    const Stage* stage() const noexcept { return plan_.stage(); }

private:
    explicit ExportRender(ChainPlan plan) noexcept : plan_(std::move(plan)) {}
    ChainPlan plan_;
    std::optional<ExportRowProducer> producer_;
};

// Rows of the plain export.
class ExportRowSource final : public formats::RowSource {
public:
    explicit ExportRowSource(ExportRowProducer& producer) noexcept : producer_(producer) {}
    Result<void, CoreError> fill_row(uint32_t y, std::span<Rgb> out) override { return producer_.rows(y, out); }

private:
    ExportRowProducer& producer_;
};

// Rows of the before/after export: the unfiltered source left of split_x,
// the rendered row from split_x on, joined by compose_wipe_row.
class CompareRowSource final : public formats::RowSource {
public:
    static Result<CompareRowSource, CoreError> create(ExportRowProducer& producer, const RgbImage& source,
                                                      WipeGeometry geometry);
    Result<void, CoreError> fill_row(uint32_t y, std::span<Rgb> out) override;

private:
    CompareRowSource(ExportRowProducer& producer, const RgbImage& source, WipeGeometry g, std::vector<Rgb> buf)
        : producer_(&producer), source_(&source), geometry_(g), rendered_(std::move(buf)) {}

    ExportRowProducer* producer_;
    const RgbImage* source_;
    WipeGeometry geometry_;
    std::vector<Rgb> rendered_;
};

}  // namespace karvelo
