#include "engine/session.h"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "core/numeric.h"
#include "engine/export_rows.h"
#include "engine/wipe.h"
#include "formats/exif_read.h"
#include "formats/jpeg_decode.h"
#include "formats/jpeg_write.h"
#include "formats/resample.h"

namespace karvelo {

std::string_view tier_name(Tier t) noexcept { return t == Tier::Fit ? "fit" : "draft"; }
std::string_view which_name(Which w) noexcept { return w == Which::Result ? "result" : "source"; }

namespace {

struct Message {
    std::string operator()(const NoImage&) const { return "no image is open"; }
    std::string operator()(const CoreError& e) const { return e.message(); }
    std::string operator()(const FormatError& e) const { return e.message(); }
    std::string operator()(const ChainTooLong& e) const {
        return "a chain holds at most " + std::to_string(e.max) + " filters, got " + std::to_string(e.got);
    }
};

EngineError out_of_memory() { return EngineError(CoreError(OutOfMemory{0})); }

// The free heap an export leaves for the next renders, at the least.
constexpr std::size_t EXPORT_HEAP_KEPT = std::size_t(8) << 20;

// Guards a broken internal invariant: valid use never gets here. The command
// layer reports the text as the command's error.
[[noreturn]] void invariant_broken(const char* what) { throw std::logic_error(what); }

// Whether two parameter maps hold equal values (or both none) for every
// listed id.
bool same_values(const ParamMap& a, const ParamMap& b, std::span<const std::string_view> ids) {
    for (const std::string_view id : ids) {
        const std::string key(id);
        const bool in_a = a.is_object() && a.contains(key), in_b = b.is_object() && b.contains(key);
        if (in_a != in_b) return false;
        if (in_a && !params_equal(a.at(key), b.at(key))) return false;
    }
    return true;
}

RenderView whole_view(uint32_t w, uint32_t h) noexcept {
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    return RenderView{std::max(fw, fh), 0.0f, 0.0f, fw, fh};
}

// The image through every entry of a non-empty chain, with runs of point
// filters fused.
Result<RgbImage, EngineError> render_through(std::span<const ChainEntry> chain, const RgbImage& image,
                                             const RenderView& view, PointKinds& kinds, BufferPool* pool) {
    ChainPlan plan = KARVELO_TRY(ChainPlan::build(chain, image, view, kinds, pool));
    return KARVELO_TRY(plan.render());
}

bool out_of_memory_error(const EngineError& e) {
    const CoreError* core = e.as<CoreError>();
    if (core == nullptr) {
        const FormatError* f = e.as<FormatError>();
        const auto* wrapped = f != nullptr ? f->as<FormatError::Core>() : nullptr;
        core = wrapped != nullptr ? &wrapped->error : nullptr;
    }
    return core != nullptr && core->kind() == CoreError::Kind::OutOfMemory;
}

}  // namespace

std::string EngineError::message() const { return std::visit(Message{}, v_); }

template <class T>
Result<T, EngineError> Session::released_on_oom(Result<T, EngineError> r) noexcept {
    if (!r && out_of_memory_error(r.error())) {
        pool_.clear();
        plane_pool::clear();
    }
    return r;
}

Session::Session() : Session(FilterRegistry::all()) {}
Session::Session(FactoryTable factories) : factories_(factories) {}
Session::~Session() = default;

// ---- photo ---------------------------------------------------------------------

Result<ImageInfo, EngineError> Session::open(std::span<const uint8_t> bytes, std::string name) {
    return open(formats::JpegInput(bytes), std::move(name));
}

Result<ImageInfo, EngineError> Session::open(const formats::JpegInput& input, std::string name) {
    return released_on_oom(open_photo(input, std::move(name)));
}

Result<ImageInfo, EngineError> Session::open_photo(const formats::JpegInput& input, std::string name) {
    try {
        // Decode and check the new file completely before touching the open one.
        auto decoded_r = formats::decode_jpeg(input, &pool_);
        if (!decoded_r) return err(EngineError(std::move(decoded_r).error()));
        formats::DecodedJpeg decoded = std::move(decoded_r).value();

        ImageInfo info;
        info.name = std::move(name);
        info.width = decoded.image.width();
        info.height = decoded.image.height();
        info.bytes = input.size();
        if (decoded.metadata.exif) {
            formats::ExifSummary s = formats::read_exif_summary(*decoded.metadata.exif);
            info.make = std::move(s.make);
            info.model = std::move(s.model);
            info.taken_at = std::move(s.taken_at);
        }
        info.has_exif = decoded.metadata.exif.has_value();
        info.has_icc = decoded.metadata.icc.has_value();
        info.orientation = decoded.orientation;
        ImageInfo answer = info;
        std::vector<bool> dirty(chain_.size(), true);

        // From here on nothing throws: the new photo replaces the old one.
        drop_photo();
        ++photo_serial_;
        source_.emplace(std::move(decoded.image));
        metadata_ = std::move(decoded.metadata);
        info_.emplace(std::move(info));

        // The chain is kept across photos and analysed again for this one. A
        // failure leaves the photo open and empties the chain, whose entries
        // would otherwise render with analyses of the photo before; the next
        // set_chain builds and analyses it afresh.
        auto analysed = analyze_chain(dirty);
        if (!analysed) {
            chain_.clear();
            return err(std::move(analysed).error());
        }
        ++revision_;
        return answer;
    } catch (const std::bad_alloc&) {
        return err(out_of_memory());
    }
}

void Session::drop_photo() noexcept {
    source_.reset();
    metadata_ = JpegMetadata{};
    info_.reset();
    tiers_.reset();
    analysis_proxy_.reset();
    pool_.clear();
    ++revision_;
}

void Session::close() noexcept {
    drop_photo();
    plane_pool::clear();
    release_free_heap();
}

void Session::release_memory() noexcept {
    pool_.clear();
    plane_pool::clear();
    release_free_heap();
}

std::size_t Session::preview_buffer_limit() const noexcept {
    const uint64_t edge = std::min<uint64_t>(preview_edge_, MAX_IMAGE_SIDE);
    return static_cast<std::size_t>(2 * edge * edge * 3);
}

uint64_t Session::set_preview_edge(uint32_t edge) noexcept {
    const uint32_t e = edge < MIN_PREVIEW_EDGE + 1 ? MIN_PREVIEW_EDGE : edge;
    if (e == preview_edge_ && tiers_) return revision_;
    preview_edge_ = e;
    tiers_.reset();
    ++revision_;
    return revision_;
}

// ---- chain -------------------------------------------------------------------

Result<uint64_t, EngineError> Session::set_chain(std::vector<ChainStep> steps) {
    const std::size_t n = steps.size();
    if (n > MAX_CHAIN_LEN) return err(EngineError(ChainTooLong{MAX_CHAIN_LEN, n}));
    try {
        auto same = [&](std::size_t i) {
            return i < chain_.size() && steps[i].id == chain_[i].id && params_equal(steps[i].params, chain_[i].params);
        };
        bool unchanged = n == chain_.size();
        for (std::size_t i = 0; unchanged && i < n; ++i) unchanged = same(i);
        if (unchanged) return revision_;

        // Plan: keep or create each position. Nothing in the session changes
        // until every new filter exists.
        std::vector<FilterBox> created(n);
        std::vector<std::string_view> ids(n);
        std::vector<bool> keep(n, false);
        std::vector<Handover> handovers(n, Handover::Nothing);
        for (std::size_t i = 0; i < n; ++i) {
            if (same(i)) {
                keep[i] = true;
                continue;
            }
            const FilterFactory* factory = nullptr;
            for (const FilterFactory* f : factories_) {
                if (f != nullptr && f->id() == steps[i].id) {
                    factory = f;
                    break;
                }
            }
            if (factory == nullptr) return err(EngineError(CoreError(UnknownFilter{steps[i].id})));
            auto made = factory->create(steps[i].params);
            if (!made) return err(EngineError(std::move(made).error()));
            created[i] = std::move(made).value();
            ids[i] = factory->id();
            handovers[i] = handover(i, steps, *created[i]);
        }
        for (std::size_t i = 0; i < n; ++i)
            if (keep[i] && !chain_[i].filter) invariant_broken("kept step exists");

        std::vector<ChainEntry> next;
        next.reserve(n);
        std::vector<bool> dirty(n, false);

        // Commit: moves only, nothing below throws.
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (keep[i]) {
                next.push_back(std::move(chain_[i]));
                dirty[i] = changed;
            } else {
                std::optional<AnalysisStamp> analysed;
                if (handovers[i] == Handover::Analysis && created[i]->adopt_analysis(*chain_[i].filter))
                    analysed = std::exchange(chain_[i].analysed, std::nullopt);
                else if (handovers[i] == Handover::ImageMeasures && created[i]->needs_analysis())
                    created[i]->adopt_image_measures(*chain_[i].filter);  // used by its analysis below
                dirty[i] = !analysed;
                next.push_back(
                    ChainEntry{ids[i], std::move(created[i]), std::move(steps[i].params), std::move(analysed)});
                changed = true;
            }
        }
        chain_ = std::move(next);  // drops the entries that were not kept

        Result<void, EngineError> analysed;
        try {
            analysed = analyze_chain(dirty);
        } catch (...) {
            // A broken invariant inside a filter: leave no half-analysed chain.
            chain_.clear();
            ++revision_;
            throw;
        }
        ++revision_;
        if (!analysed) {
            chain_.clear();
            return err(std::move(analysed).error());
        }
        return revision_;
    } catch (const std::bad_alloc&) {
        return err(out_of_memory());
    }
}

Result<void, EngineError> Session::ensure_proxy() {
    if (analysis_proxy_) return {};
    const auto [pw, ph] = analysis_proxy_size(source_->width(), source_->height());
    RgbImage proxy = KARVELO_TRY(formats::resize_rgb8(*source_, pw, ph, true));
    analysis_proxy_.emplace(std::move(proxy));
    return {};
}

std::pair<uint32_t, uint32_t> Session::analysed_size(std::size_t i) const noexcept {
    const uint32_t w = source_->width(), h = source_->height();
    return i == 0 ? std::pair{w, h} : analysis_proxy_size(w, h);
}

// The one place that decides whether an analysis is handed on: the old
// entry's analysis must have been made from the input the new entry would
// be analysed on now (the same photo, the same analysed size, the same steps
// before it), and is handed on whole only when the parameters the analysis
// reads have the same values as well.
Session::Handover Session::handover(std::size_t i, std::span<const ChainStep> steps, const Filter& filter) const {
    if (!source_ || i >= chain_.size() || chain_[i].id != steps[i].id || !chain_[i].analysed) return Handover::Nothing;
    const AnalysisStamp& made = *chain_[i].analysed;
    const auto [w, h] = analysed_size(i);
    if (made.photo != photo_serial_ || made.width != w || made.height != h || made.upstream.size() != i)
        return Handover::Nothing;
    for (std::size_t j = 0; j < i; ++j) {
        if (made.upstream[j].id != steps[j].id || !params_equal(made.upstream[j].params, steps[j].params))
            return Handover::Nothing;
    }
    return same_values(steps[i].params, made.values, filter.analysis_params()) ? Handover::Analysis
                                                                              : Handover::ImageMeasures;
}

Result<void, EngineError> Session::analyze_chain(const std::vector<bool>& dirty) {
    try {
        auto is_dirty = [&](std::size_t k) { return k >= dirty.size() || dirty[k]; };
        // A dirty entry's analysis no longer fits its input: it is made again
        // below, or the entry keeps none to hand on.
        for (std::size_t k = 0; k < chain_.size(); ++k)
            if (is_dirty(k)) chain_[k].analysed.reset();
        if (!source_ || chain_.empty()) return {};

        // Entry k analysed on `image`: stamped with what it was made from.
        auto analyse = [&](std::size_t k, const RgbImage& image) -> Result<void, EngineError> {
            ChainEntry& e = chain_[k];
            KARVELO_TRY(e.filter->analyze(image));
            AnalysisStamp made{photo_serial_, image.width(), image.height(), {}, ParamMap::object()};
            made.upstream.reserve(k);
            for (std::size_t j = 0; j < k; ++j)
                made.upstream.push_back(ChainStep{std::string(chain_[j].id), chain_[j].params});
            for (const std::string_view id : e.filter->analysis_params()) {
                const std::string key(id);
                if (e.params.is_object() && e.params.contains(key)) made.values[key] = e.params.at(key);
            }
            e.analysed.emplace(std::move(made));
            return {};
        };

        if (is_dirty(0) && chain_[0].filter->needs_analysis()) KARVELO_TRY(analyse(0, *source_));
        if (chain_.size() < 2) return {};

        std::size_t last = 0;
        for (std::size_t k = chain_.size() - 1; k >= 1; --k) {
            if (is_dirty(k) && chain_[k].filter->needs_analysis()) {
                last = k;
                break;
            }
        }
        if (last == 0) return {};

        KARVELO_TRY(ensure_proxy());
        if (!analysis_proxy_) invariant_broken("just built");
        const RgbImage& proxy = *analysis_proxy_;
        const RenderView view = whole_view(proxy.width(), proxy.height());

        // Later entries are analysed on the earlier entries' output at proxy size.
        std::optional<RgbImage> owned;
        const RgbImage* current = &proxy;
        for (std::size_t k = 0; k <= last; ++k) {
            Filter& f = *chain_[k].filter;
            if (k >= 1 && is_dirty(k) && f.needs_analysis()) KARVELO_TRY(analyse(k, *current));
            if (k < last) {
                RgbImage next = KARVELO_TRY(apply_filter(f, *current, view, &pool_));
                if (owned) recycle(&pool_, std::move(*owned));
                owned.reset();
                owned.emplace(std::move(next));
                current = &*owned;
            }
        }
        if (owned) recycle(&pool_, std::move(*owned));
        return {};
    } catch (const std::bad_alloc&) {
        return err(out_of_memory());
    }
}

// ---- renders -----------------------------------------------------------------

Result<void, EngineError> Session::ensure_tiers() {
    if (tiers_ && tiers_->edge == preview_edge_) return {};
    const TierSizes t = tier_sizes(source_->width(), source_->height(), preview_edge_);
    RgbImage fit = KARVELO_TRY(formats::resize_rgb8(*source_, t.fit_w, t.fit_h, true));
    RgbImage draft = KARVELO_TRY(formats::resize_rgb8(fit, t.draft_w, t.draft_h, false));
    tiers_.reset();
    tiers_.emplace(PreviewTiers{std::move(fit), std::move(draft), preview_edge_});
    return {};
}

Result<RgbImage, EngineError> Session::render_base(bool result, bool fit) {
    if (!source_) return err(EngineError(NoImage{}));
    return released_on_oom(render_base_image(result, fit));
}

Result<RgbImage, EngineError> Session::render_base_image(bool result, bool fit) {
    try {
        KARVELO_TRY(ensure_tiers());
        if (!tiers_) invariant_broken("just built");
        // The chain reads the tier itself; only its result is a new image.
        const RgbImage& tier = fit ? tiers_->fit : tiers_->draft;
        const RenderView view = whole_view(tier.width(), tier.height());
        auto render = [&]() -> Result<RgbImage, EngineError> {
            if (!result || chain_.empty()) return KARVELO_TRY(tier.try_clone());
            return render_through(chain_, tier, view, point_kinds_, &pool_);
        };
        RgbImage out = KARVELO_TRY(render());
        if (result) {
            histogram_ = KARVELO_TRY(compute_histogram(out));  // before any mark is painted
            KARVELO_TRY(apply_clip_marks(out.bytes_mut(), show_clipped_highlights_, show_clipped_shadows_));
        }
        return out;
    } catch (const std::bad_alloc&) {
        return err(out_of_memory());
    }
}

Result<RgbImage, EngineError> Session::render_region(Rect rect, uint32_t out_w, uint32_t out_h, bool result) {
    if (!source_) return err(EngineError(NoImage{}));
    const RgbImage& src = *source_;
    const uint32_t W = src.width(), H = src.height();
    if (rect.w == 0 || rect.h == 0 || uint64_t(rect.x) + rect.w > W || uint64_t(rect.y) + rect.h > H)
        return err(EngineError(CoreError(RectOutside{rect.x, rect.y, rect.w, rect.h, W, H})));
    return released_on_oom(render_region_image(rect, out_w, out_h, result));
}

Result<RgbImage, EngineError> Session::render_region_image(Rect rect, uint32_t out_w, uint32_t out_h, bool result) {
    const RgbImage& src = *source_;
    const uint32_t W = src.width(), H = src.height();
    try {
        const RegionFrame f = region_frame(rect, out_w, out_h, W, H);
        const bool apply = result && !chain_.empty();

        // The area the first filter must read so that the last one can
        // produce the wanted area.
        Bounds area{f.wanted.x0, f.wanted.y0, f.wanted.x1, f.wanted.y1};
        if (result) {
            for (auto it = chain_.rbegin(); it != chain_.rend(); ++it)
                area = it->filter->source_rect(area, f.long_edge, f.full_width, f.full_height);
        }
        const Margins m = region_margins(f.wanted, Area{area.x0, area.y0, area.x1, area.y1}, f.scale);

        // The chain over the rectangle grown by the margins, resampled
        // straight from the photo onto the grid of the whole photo at this
        // scale, so the kernels also read the photo around the rectangle.
        const RegionCut c = region_cut(rect, m, f, W, H);
        const formats::GridAxis gx{rect.w, f.out_w, c.x.first, c.x.count, c.x.phase};
        const formats::GridAxis gy{rect.h, f.out_h, c.y.first, c.y.count, c.y.phase};
        const bool whole_window = c.x.count == f.out_w && c.y.count == f.out_h;
        auto render = [&]() -> Result<RgbImage, EngineError> {
            RgbImage scaled = KARVELO_TRY(formats::resize_rgb8_window(src, gx, gy, true));
            if (!apply) return scaled;
            const RenderView view{f.long_edge, c.origin_x, c.origin_y, f.full_width, f.full_height};
            auto through = render_through(chain_, scaled, view, point_kinds_, &pool_);
            recycle(&pool_, std::move(scaled));
            RgbImage rendered = KARVELO_TRY(std::move(through));
            if (whole_window) return rendered;
            auto cut = rendered.crop(Rect{c.x.cut, c.y.cut, f.out_w, f.out_h});
            recycle(&pool_, std::move(rendered));
            if (!cut) return err(EngineError(std::move(cut).error()));
            return std::move(cut).value();
        };
        RgbImage out = KARVELO_TRY(render());
        if (result) KARVELO_TRY(apply_clip_marks(out.bytes_mut(), show_clipped_highlights_, show_clipped_shadows_));
        return out;
    } catch (const std::bad_alloc&) {
        return err(out_of_memory());
    }
}

// ---- export ------------------------------------------------------------------

Result<LargeBuffer, EngineError> Session::export_jpeg(const ExportOptions& options, bool compare, float at) {
    if (!source_) return err(EngineError(NoImage{}));
    // However the export ends, the buffers it needed beyond those of
    // previews go back to the system, and so does the heap its stages used
    // once more of it is free than a quarter of the image's bytes (at least
    // 8 MiB; below that the next renders reuse it).
    struct Trim {
        Session& s;
        std::size_t keep;
        ~Trim() {
            s.pool_.release_larger_than(s.preview_buffer_limit());
            plane_pool::release_larger_than(s.preview_buffer_limit());
            release_free_heap(keep);
        }
    } trim{*this, std::max(source_->byte_size() / 4, EXPORT_HEAP_KEPT)};
    return released_on_oom(export_file(options, compare, at));
}

Result<LargeBuffer, EngineError> Session::export_file(const ExportOptions& options, bool compare, float at) {
    try {
        const RgbImage& src = *source_;
        const uint32_t W = src.width(), H = src.height();

        // Everything of a known size is reserved before any rendering, so an
        // export that cannot get its memory fails at once: the encoder's
        // output, the full-size intermediates and the two smallest bands.
        LargeBuffer output = KARVELO_TRY(LargeBuffer::allocate(formats::export_output_guess(W, H), Fill::Unspecified));
        const std::size_t frame = src.byte_size();
        const std::size_t band = std::size_t(std::min<uint32_t>(H, export_band_height(1, 1))) * W * 3;
        std::array<std::size_t, 4> sizes{};
        std::size_t n = 0;
        for (std::size_t i = ChainPlan::intermediates_needed(chain_, point_kinds_); i > 0; --i) sizes[n++] = frame;
        if (!chain_.empty()) {
            sizes[n++] = band;
            if (H > export_band_height(1, 1)) sizes[n++] = band;
        }
        KARVELO_TRY(pool_.hold(std::span<const std::size_t>(sizes.data(), n)));

        auto render = KARVELO_TRY(ExportRender::prepare(chain_, src, point_kinds_, &pool_));
        ExportRowProducer& producer = render->producer();

        auto encode = [&]() -> Result<LargeBuffer, FormatError> {
            if (compare) {
                CompareRowSource rows =
                    KARVELO_TRY(CompareRowSource::create(producer, src, wipe_geometry(W, H, at)));
                return formats::encode_export_jpeg(W, H, rows, options, metadata_, std::move(output));
            }
            ExportRowSource rows(producer);
            return formats::encode_export_jpeg(W, H, rows, options, metadata_, std::move(output));
        };
        Result<LargeBuffer, FormatError> encoded = encode();
        // A stage that broke an invariant in a band job: reported as such.
        if (std::exception_ptr fault = producer.fault()) std::rethrow_exception(fault);
        if (!encoded) return err(EngineError(std::move(encoded).error()));
        return std::move(encoded).value();
    } catch (const std::bad_alloc&) {
        return err(out_of_memory());
    }
}

}  // namespace karvelo
