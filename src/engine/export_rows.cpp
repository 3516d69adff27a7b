#include "engine/export_rows.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "core/alloc.h"
#include "core/background.h"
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

struct ExportRowProducer::Bands {
    struct Slot {
        LargeBuffer buffer;             // band_height rows (empty when unused)
        std::optional<uint32_t> start;  // first row of the band it holds or is receiving
        bool failed = false;            // the stage failed in that band
        std::exception_ptr fault;       // what it threw, unless it ran out of memory
    };
    Slot slot[2];
    int cur = 0;               // the slot rows are served from
    par::Background ahead;     // renders the next band into the other slot
};

namespace {

// Renders the n rows from `first` on into buffer; false when the stage
// failed on the way, with what it threw (other than std::bad_alloc) in fault.
// Nothing escapes: this runs as a background job as well.
bool render_rows(const Stage& stage, const RgbImage& image, uint32_t first, uint32_t n, LargeBuffer& buffer,
                 std::exception_ptr& fault) noexcept {
    try {
        render_band(stage, image, first, as_pixels(buffer.span()).first(std::size_t(n) * image.width()));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (...) {
        fault = std::current_exception();
        return false;
    }
    return true;
}

}  // namespace

ExportRowProducer::ExportRowProducer(const Stage* stage, const RgbImage& image, uint32_t band_height,
                                     std::unique_ptr<Bands> bands, BufferPool* pool) noexcept
    : stage_(stage), image_(&image), band_height_(band_height), bands_(std::move(bands)), pool_(pool) {}

ExportRowProducer::ExportRowProducer(ExportRowProducer&&) noexcept = default;

ExportRowProducer::~ExportRowProducer() {
    if (!bands_) return;
    bands_->ahead.wait();
    if (pool_ != nullptr)
        for (auto& slot : bands_->slot) pool_->give(std::move(slot.buffer));
}

Result<ExportRowProducer, CoreError> ExportRowProducer::create(const Stage* stage, const RgbImage& image,
                                                               BufferPool* pool) {
    if (stage == nullptr) return ExportRowProducer(nullptr, image, 0, nullptr, pool);
    const uint32_t bh = export_band_height(stage->band_rows(), par::worker_count());
    const std::size_t bytes = std::size_t(std::min(image.height(), bh)) * image.width() * 3;
    auto bands = std::make_unique<Bands>();
    // Every row of a band is rendered before it is read: no clearing.
    bands->slot[0].buffer = KARVELO_TRY(take_buffer(pool, bytes, Fill::Unspecified));
    if (image.height() > bh) bands->slot[1].buffer = KARVELO_TRY(take_buffer(pool, bytes, Fill::Unspecified));
    return ExportRowProducer(stage, image, bh, std::move(bands), pool);
}

Result<void, CoreError> ExportRowProducer::rows(uint32_t y, PixelSliceMut out) noexcept {
    const uint32_t w = image_->width(), h = image_->height();
    const std::size_t n_out = std::min<std::size_t>(out.size(), w);
    if (stage_ == nullptr) {
        std::memcpy(out.data(), image_->row(y).data(), n_out * sizeof(Rgb));
        return {};
    }
    Bands& s = *bands_;
    const uint32_t b = y - y % band_height_;
    if (s.slot[s.cur].start != b) {
        Bands::Slot& other = s.slot[1 - s.cur];
        s.ahead.wait();
        if (!other.buffer.empty() && other.start == b) {
            s.cur = 1 - s.cur;
        } else {
            Bands::Slot& c = s.slot[s.cur];
            c.start = b;
            c.failed = !render_rows(*stage_, *image_, b, std::min(band_height_, h - b), c.buffer, c.fault);
        }
    }
    Bands::Slot& c = s.slot[s.cur];
    if (c.failed) {
        c.start.reset();
        if (c.fault && !fault_) fault_ = c.fault;
        c.fault = nullptr;
        return err(OutOfMemory{0});
    }
    // The next band is rendered while the encoder takes this one's rows. The
    // job writes only the other slot's pixels and its failed flag, which are
    // read after waiting for it.
    Bands::Slot& other = s.slot[1 - s.cur];
    const uint64_t next = uint64_t(b) + band_height_;
    if (!other.buffer.empty() && !s.ahead.running() && next < h && other.start != next) {
        const auto first = static_cast<uint32_t>(next);
        other.start = first;
        other.failed = false;
        other.fault = nullptr;
        try {
            s.ahead.start([stage = stage_, image = image_, first, n = std::min(band_height_, h - first), &other] {
                other.failed = !render_rows(*stage, *image, first, n, other.buffer, other.fault);
            });
        } catch (...) {
            other.start.reset();  // no job started: rendered when asked for instead
        }
    }
    std::memcpy(out.data(), c.buffer.data() + std::size_t(y - b) * w * sizeof(Rgb), n_out * sizeof(Rgb));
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
