// The editing session: the open photo with its metadata, the built filter
// chain, the cached preview tiers, the analysis copy and the last histogram.
// One Session exists per process; its owner serialises every call (one mutex),
// so the session itself takes no locks.
//
// Every operation is exception-safe: a failure (an allocation failure becomes
// OutOfMemory) leaves the session as it was before the call, or in the state
// the operation documents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/alloc.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/image.h"
#include "core/params.h"
#include "core/registry.h"
#include "core/result.h"
#include "formats/jpeg_common.h"
#include "formats/jpeg_decode.h"
#include "formats/jpeg_write.h"
#include "engine/chain_plan.h"     // PointKinds
#include "engine/geometry.h"      // tier sizes, ANALYSIS_MAX_SIDE, region geometry
#include "engine/histogram.h"     // Histogram, compute_histogram, apply_clip_marks, mark bits
#include "engine/param_equal.h"   // params_equal

namespace karvelo {

using formats::ExportOptions;
using formats::FormatError;
using formats::JpegMetadata;

inline constexpr std::size_t MAX_CHAIN_LEN = 8;
inline constexpr uint32_t DEFAULT_PREVIEW_EDGE = 1600;
inline constexpr uint32_t MIN_PREVIEW_EDGE = 64;

// Which preview tier a base render starts from.
enum class Tier { Draft, Fit };
// Whether a render applies the chain.
enum class Which { Source, Result };

// Wire names: "draft"/"fit", "source"/"result".
std::string_view tier_name(Tier t) noexcept;
std::string_view which_name(Which w) noexcept;

// ---- errors -----------------------------------------------------------------

struct NoImage {};
struct ChainTooLong {
    uint64_t max;
    uint64_t got;
};

// Messages: "no image is open"; the CoreError's or FormatError's own message;
// "a chain holds at most {max} filters, got {got}".
class EngineError {
public:
    enum class Kind { NoImage, Core, Format, ChainTooLong };
    using Variant = std::variant<NoImage, CoreError, FormatError, ChainTooLong>;

    EngineError(NoImage v) : v_(v) {}
    EngineError(CoreError v) : v_(std::move(v)) {}
    EngineError(FormatError v) : v_(std::move(v)) {}
    EngineError(ChainTooLong v) : v_(v) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    const Variant& variant() const noexcept { return v_; }
    template <class V>
    const V* as() const noexcept { return std::get_if<V>(&v_); }
    std::string message() const;

private:
    Variant v_;
};

// ---- plain data ---------------------------------------------------------------

// The facts about the open photo (result of Session::open).
struct ImageInfo {
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t bytes = 0;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> taken_at;  // wire key "takenAt"
    bool has_exif = false;                // "hasExif"
    bool has_icc = false;                 // "hasIcc"
    uint8_t orientation = 1;
};

// One requested step of a chain.
struct ChainStep {
    std::string id;
    ParamMap params;
};

// What an entry's analysis was made from: the photo (each open photo is a
// new one), the size of the image analysed (the photo itself for the first
// entry, the analysis copy for later ones), the steps before the entry, and
// the entry's values of the parameters its analysis reads.
struct AnalysisStamp {
    uint64_t photo = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<ChainStep> upstream;
    ParamMap values;  // an object holding only those of the analysis parameters that were given
};

// One built step of the chain.
struct ChainEntry {
    std::string_view id;             // the factory's own id (static text)
    std::unique_ptr<Filter> filter;  // built by the factory
    ParamMap params;                 // what it was built from
    // Present exactly while the filter holds an analysis (its own, or one it
    // took over) of that input; only such an analysis is ever handed on.
    std::optional<AnalysisStamp> analysed;
};

struct PreviewTiers {
    RgbImage fit;
    RgbImage draft;
    uint32_t edge = 0;  // the preview edge they were built for
};

// ---- the session ----------------------------------------------------------------

class Session {
public:
    // Factories the chain is built from, searched in order by id. The default
    // is the application's filter registry.
    using FactoryTable = std::span<const FilterFactory* const>;

    Session();
    explicit Session(FactoryTable factories);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Decodes the whole file first; only a photo that decoded replaces the
    // open one (a failed decode keeps the previous photo open). Then the chain
    // is analysed for the new photo; if that fails the new photo stays open,
    // the chain is emptied and the error is returned.
    Result<ImageInfo, EngineError> open(std::span<const uint8_t> bytes, std::string name);
    // The same for a file read in pieces by the decoder, never held whole.
    Result<ImageInfo, EngineError> open(const formats::JpegInput& input, std::string name);
    // Drops the photo and everything derived from it; keeps the chain, the
    // histogram, the preview edge and the mark flags. Every pooled buffer and
    // float plane is released and the heap's free memory goes back to the
    // system.
    void close() noexcept;
    // Releases every pooled buffer and float plane and gives the heap's free memory back to
    // the system, keeping the photo, its tiers and the chain (for a session
    // that has been idle for a while).
    void release_memory() noexcept;
    // Stores max(64, edge); drops the tiers when that changes anything.
    uint64_t set_preview_edge(uint32_t edge) noexcept;
    // Builds the chain, reusing unchanged entries by position. More than 8
    // steps, an unknown id or a failing factory keep the old chain; a failing
    // analysis empties it. Returns the revision.
    Result<uint64_t, EngineError> set_chain(std::vector<ChainStep> steps);

    // The whole photo at preview size. For a result render the histogram is
    // stored, then the clipping marks are painted.
    Result<RgbImage, EngineError> render_base(bool result, bool fit);
    Result<RgbImage, EngineError> render_base(Which which, Tier tier) {
        return render_base(which == Which::Result, tier == Tier::Fit);
    }
    // A rectangle of the full-size photo at (at most) out_w x out_h.
    Result<RgbImage, EngineError> render_region(Rect rect, uint32_t out_w, uint32_t out_h, bool result);
    Result<RgbImage, EngineError> render_region(Rect rect, uint32_t out_w, uint32_t out_h, Which which) {
        return render_region(rect, out_w, out_h, which == Which::Result);
    }
    // The full-size result (or before/after split at `at` of the width when
    // `compare`) as JPEG file bytes. The session is not changed (but for the
    // buffers it keeps for reuse). The output buffer, the full-size
    // intermediates and the bands are reserved before anything is rendered,
    // so a lack of memory for them is OutOfMemory at once. Afterwards the
    // pooled buffers and float planes larger than previews need are released
    // (the planes are pooled process-wide, core/plane_pool.h), and the heap's
    // free memory goes back to the system.
    Result<LargeBuffer, EngineError> export_jpeg(const ExportOptions& options, bool compare, float at);

    // Clipping-mark flags, set by every render command before rendering.
    void set_clip_marks(bool highlights, bool shadows) noexcept {
        show_clipped_highlights_ = highlights;
        show_clipped_shadows_ = shadows;
    }
    void set_mark_bits(uint8_t bits) noexcept {
        set_clip_marks((bits & MARK_HIGHLIGHTS) != 0, (bits & MARK_SHADOWS) != 0);
    }
    bool show_clipped_highlights() const noexcept { return show_clipped_highlights_; }
    bool show_clipped_shadows() const noexcept { return show_clipped_shadows_; }

    bool has_image() const noexcept { return source_.has_value(); }
    const std::optional<RgbImage>& source() const noexcept { return source_; }
    const JpegMetadata& metadata() const noexcept { return metadata_; }
    const std::optional<ImageInfo>& info() const noexcept { return info_; }
    const std::optional<Histogram>& histogram() const noexcept { return histogram_; }
    const std::vector<ChainEntry>& chain() const noexcept { return chain_; }
    const std::optional<PreviewTiers>& tiers() const noexcept { return tiers_; }
    const std::optional<RgbImage>& analysis_proxy() const noexcept { return analysis_proxy_; }
    uint64_t revision() const noexcept { return revision_; }
    uint32_t preview_edge() const noexcept { return preview_edge_; }
    // The freed image-sized buffers kept for the next intermediate, export
    // band or decode, within the pool's byte budget; released on close and
    // whenever an operation runs out of memory, and down to those previews
    // need after an export.
    BufferPool& buffer_pool() noexcept { return pool_; }
    // The largest pooled buffer or plane kept after an export: twice the pixel bytes
    // of a square of the preview edge.
    std::size_t preview_buffer_limit() const noexcept;

private:
    template <class T>
    Result<T, EngineError> released_on_oom(Result<T, EngineError> r) noexcept;
    void drop_photo() noexcept;
    Result<ImageInfo, EngineError> open_photo(const formats::JpegInput& input, std::string name);
    Result<RgbImage, EngineError> render_base_image(bool result, bool fit);
    Result<RgbImage, EngineError> render_region_image(Rect rect, uint32_t out_w, uint32_t out_h, bool result);
    Result<LargeBuffer, EngineError> export_file(const ExportOptions& options, bool compare, float at);
    Result<void, EngineError> analyze_chain(const std::vector<bool>& dirty);
    // What a new entry at position i, built as `filter` from steps[i], may
    // take over from the entry the chain holds there now.
    enum class Handover { Nothing, ImageMeasures, Analysis };
    Handover handover(std::size_t i, std::span<const ChainStep> steps, const Filter& filter) const;
    // The size of the image entry i is analysed on: the photo for the first
    // entry, the analysis copy for the others.
    std::pair<uint32_t, uint32_t> analysed_size(std::size_t i) const noexcept;
    Result<void, EngineError> ensure_tiers();
    Result<void, EngineError> ensure_proxy();

    FactoryTable factories_;
    std::vector<ChainEntry> chain_;
    std::optional<RgbImage> source_;
    JpegMetadata metadata_;
    std::optional<ImageInfo> info_;
    std::optional<PreviewTiers> tiers_;
    std::optional<RgbImage> analysis_proxy_;
    std::optional<Histogram> histogram_;
    BufferPool pool_;
    PointKinds point_kinds_;
    uint64_t revision_ = 0;
    uint64_t photo_serial_ = 0;  // counts the photos opened; stamps analyses
    uint32_t preview_edge_ = DEFAULT_PREVIEW_EDGE;
    bool show_clipped_highlights_ = false;
    bool show_clipped_shadows_ = false;
};

}  // namespace karvelo
