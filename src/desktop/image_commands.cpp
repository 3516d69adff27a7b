/*
 * Registers the image commands on a dispatcher: each parses its arguments when called and returns
 * a Body holding the work. Every Body takes the session mutex for its session work and releases it
 * before writing files or publishing renders. Opening a photo clears the slot map while holding
 * the session mutex, and closing one clears it just after; either way the slot map's generation
 * advances, so a render that read an older generation has its store refused. Opening also makes a
 * thumbnail under the lock and caches it once the lock is released. Renders are encoded to JPEG
 * and published under a slot name built from the tier and side.
 */
#include "desktop/image_commands.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/numeric.h"
#include "desktop/config.h"
#include "desktop/fileio.h"
#include "desktop/protocol.h"
#include "formats/jpeg_decode.h"
#include "formats/preview_encode.h"
#include "formats/resample.h"

namespace karvelo::desktop {
namespace {

// Both separators count, so paths written with either slash are split the same way.
bool is_sep(char c) { return c == '/' || c == '\\'; }

// The span views bytes inside the session's metadata, so it must be used while the session mutex
// is held; every caller here passes it straight to an encoder under that lock.
std::optional<std::span<const uint8_t>> icc_of(const Session& s) {
    if (!s.has_image() || !s.metadata().icc) return std::nullopt;
    return std::span<const uint8_t>(*s.metadata().icc);
}

// A file that could not be read while it was decoded is named as when it
// cannot be opened; every other failure is the engine's own message.
std::string open_error_text(const EngineError& e, const std::string& path) {
    if (const auto* f = e.as<formats::FormatError>()) {
        // A read failure inside the decoder comes back as "read <shown path>: <io message>", the
        // same form as a failed open.
        if (const auto* io = f->as<formats::FormatError::Io>()) return "read " + shown_path(path) + ": " + io->message;
    }
    return e.message();
}

OrderedJson opt_text(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

// The reply to a render: the slot and version let the page fetch the stored JPEG; hist is null
// when no histogram was taken.
OrderedJson render_result_json(const std::string& slot, uint64_t version, uint32_t w, uint32_t h,
                               const std::optional<Histogram>& hist) {
    OrderedJson j = OrderedJson::object();
    j["slot"] = slot;
    j["version"] = version;
    j["width"] = w;
    j["height"] = h;
    j["hist"] = hist ? histogram_json(*hist) : OrderedJson(nullptr);
    return j;
}

// Publishes a render: the version is taken with no lock held, then the bytes
// are stored unless the map was emptied since the render began.
Reply publish(const AppState& st, const std::string& slot, uint64_t generation, formats::Bytes jpeg, uint32_t w,
              uint32_t h, const std::optional<Histogram>& hist) {
    // fetch_add returns the old value, so the first version is 1 and each render gets a distinct,
    // larger number; if renders holding versions 5 and 6 finish in the order 6, 5, the store of 5
    // is refused as older.
    const uint64_t version = st.render_seq->fetch_add(1) + 1;
    // The store is refused when the generation read before rendering is stale, so a render begun
    // before an open never shows in the new photo's slots.
    st.slots->store(slot, version, std::make_shared<const Bytes>(std::move(jpeg)), generation);
    return Reply::success(render_result_json(slot, version, w, h, hist));
}

}  // namespace

// Examples: "/a/b.jpg//" gives "b.jpg"; "a/b/." drops the "." and gives "b"; ".", "..", "/" and
// "C:" are returned whole.
std::string photo_name(std::string_view path) {
    std::string_view t = path;
    for (;;) {
        while (!t.empty() && is_sep(t.back())) t.remove_suffix(1);
        if (t.empty()) return std::string(path);
        std::size_t sep = std::string_view::npos;
        // Scans from the end; the i-- > 0 test visits size-1 down to 0 without wrapping the
        // unsigned index.
        for (std::size_t i = t.size(); i-- > 0;) {
            if (is_sep(t[i])) {
                sep = i;
                break;
            }
        }
        std::string_view comp = sep == std::string_view::npos ? t : t.substr(sep + 1);
        if (comp == ".") {
            if (sep == std::string_view::npos) return std::string(path);
            // A trailing "." is dropped and the loop runs again, first trimming the separators
            // that preceded it.
            t = t.substr(0, sep);
            continue;
        }
        // ".." names a parent, not a file, so the whole path is used.
        if (comp == "..") return std::string(path);
        // A drive alone ("C:") names no file.
        if (sep == std::string_view::npos && comp.size() == 2 && comp[1] == ':') return std::string(path);
        return std::string(comp);
    }
}

// The scale factor comes from the longer side, so that side comes out at THUMB_MAX_SIDE and the
// other keeps the aspect ratio; photos already within the limit keep their size.
Size2 thumb_size(uint32_t w, uint32_t h) {
    const uint32_t m = std::max(w, h);
    if (m <= THUMB_MAX_SIDE) return {w, h};
    const double s = static_cast<double>(THUMB_MAX_SIDE) / static_cast<double>(m);
    auto side = [&](uint32_t v) {
        uint32_t r = sat_cast<uint32_t>(round_half_away(static_cast<double>(v) * s));
        // A very thin strip whose short side would round to 0 keeps at least 1 pixel.
        return std::max<uint32_t>(r, 1);
    };
    return {side(w), side(h)};
}

// Insertion order is the key order OrderedJson emits; absent text facts become null.
OrderedJson image_info_json(const ImageInfo& info) {
    OrderedJson j = OrderedJson::object();
    j["name"] = info.name;
    j["width"] = info.width;
    j["height"] = info.height;
    j["bytes"] = info.bytes;
    j["make"] = opt_text(info.make);
    j["model"] = opt_text(info.model);
    j["takenAt"] = opt_text(info.taken_at);
    j["hasExif"] = info.has_exif;
    j["hasIcc"] = info.has_icc;
    j["orientation"] = info.orientation;
    return j;
}

OrderedJson histogram_json(const Histogram& h) {
    OrderedJson j = OrderedJson::object();
    j["r"] = h.r;
    j["g"] = h.g;
    j["b"] = h.b;
    j["luma"] = h.luma;
    j["over"] = h.over;
    j["under"] = h.under;
    j["total"] = h.total;
    return j;
}

void add_image_commands(Dispatcher& d, AppState state, std::optional<PrivateFolder> thumb_dir) {
    // Argument errors are answered before any Body exists, so a bad call never touches the
    // session.
    d.add_async("open_image", [state, thumb_dir](const ArgReader& a) -> Result<Body, std::string> {
        auto path = a.absolute_path("path");
        if (!path.ok()) return err(path.error());
        return Body([state, thumb_dir, path = std::move(path).value()]() -> Reply {
            // The decoder reads the file in pieces; it is never held whole.
            auto file = open_regular_file(path);
            // Opening the file happens before the session lock is taken, so a missing file fails
            // without waiting on a render.
            if (!file.ok()) return Reply::failure(file.error());
            // The input reads through the descriptor of `file`, which stays open until the Body
            // returns, so it outlives the decode.
            const auto input = formats::JpegInput::file(file.value().fd(), file.value().size());
            std::optional<formats::Bytes> thumb;
            OrderedJson info;
            {
                std::unique_lock lock(state.session->mutex);
                Session& s = state.session->session;
                std::optional<Result<ImageInfo, EngineError>> opened;
                // The address of the current source pixels is kept so that, after open, a
                // different address shows the photo was replaced; a failed open can leave the old
                // photo in place.
                const void* before = s.has_image() ? static_cast<const void*>(s.source()->data()) : nullptr;
                try {
                    // Any exception from the decoder becomes a failure reply; the unique_lock
                    // releases the session on that return.
                    opened.emplace(s.open(input, photo_name(path)));
                } catch (...) {
                    return Reply::failure("decoder panicked on this file");
                }
                const bool replaced = s.has_image() && static_cast<const void*>(s.source()->data()) != before;
                // The path is recorded only when the photo changed, so current_image never pairs
                // the old photo with the new path.
                if (replaced) state.session->path = path;
                std::optional<std::string> chain_error;
                if (!opened->ok()) {
                    // A failed decode leaves the photo before it open: a plain failure.
                    if (!replaced || !s.info()) return Reply::failure(open_error_text(opened->error(), path));
                    // Only the kept chain failed to analyse the new photo, which is open now: the
                    // page is told about that photo together with the error, so both sides agree.
                    chain_error = opened->error().message();
                }
                // When only the chain failed, the facts come from the session's info for the new
                // photo, since the open result holds just the error.
                info = image_info_json(opened->ok() ? opened->value() : *s.info());
                info["chainError"] = chain_error ? OrderedJson(*chain_error) : OrderedJson(nullptr);
                // Cleared while the session is still held: a render that read the generation
                // before this point has its store refused. A plain failure returned above, so the
                // old photo's slots survive it.
                state.slots->clear();
                // Resize or encode failures leave no thumbnail; the open still succeeds.
                if (s.source()) {
                    const RgbImage& src = *s.source();
                    const Size2 ts = thumb_size(src.width(), src.height());
                    auto small = formats::resize_rgb8(src, ts.w, ts.h, false);
                    if (small.ok()) {
                        auto jpeg = formats::encode_rgb_jpeg(small.value(), THUMB_QUALITY, icc_of(s));
                        if (jpeg.ok()) thumb = std::move(jpeg).value();
                    }
                }
            }
            // The store result is discarded, so a cache that cannot be written never fails the
            // open; it runs after the lock so disk work does not hold up renders.
            if (thumb && thumb_dir) (void)store_thumb(*thumb_dir, path, *thumb);
            return Reply::success(std::move(info));
        });
    });

    d.add_async("close_image", [state](const ArgReader&) -> Result<Body, std::string> {
        return Body([state]() -> Reply {
            {
                std::lock_guard lock(state.session->mutex);
                // The session is closed first and the slots cleared after the lock is released; a
                // render published in between is wiped by the clear, one published later is
                // refused by the generation.
                state.session->session.close();
                state.session->path.reset();
            }
            state.slots->clear();
            return Reply::success(nullptr);
        });
    });

    // The photo the session holds: its path and facts, or null. A page that
    // starts while a photo is open (its web process had to be started again)
    // shows that photo.
    d.add_async("current_image", [state](const ArgReader&) -> Result<Body, std::string> {
        return Body([state]() -> Reply {
            std::lock_guard lock(state.session->mutex);
            const Session& s = state.session->session;
            // A photo without info is answered as no photo.
            if (!s.has_image() || !s.info()) return Reply::success(nullptr);
            OrderedJson j = OrderedJson::object();
            j["path"] = opt_text(state.session->path);
            const OrderedJson info = image_info_json(*s.info());
            // The image facts are copied in after "path", so "path" is the first key.
            for (const auto& [key, value] : info.items()) j[key] = value;
            return Reply::success(std::move(j));
        });
    });

    d.add_async("set_preview_size", [state](const ArgReader& a) -> Result<Body, std::string> {
        auto edge = a.u32("edge");
        if (!edge.ok()) return err(edge.error());
        return Body([state, edge = edge.value()]() -> Reply {
            std::lock_guard lock(state.session->mutex);
            // The reply is whatever set_preview_edge returns; no range is checked on the edge
            // here.
            return Reply::success(state.session->session.set_preview_edge(edge));
        });
    });

    d.add_async("render_base", [state](const ArgReader& a) -> Result<Body, std::string> {
        auto steps = a.steps("steps");
        if (!steps.ok()) return err(steps.error());
        auto which = a.variant("which", {"source", "result"});
        if (!which.ok()) return err(which.error());
        auto tier = a.variant("tier", {"draft", "fit"});
        if (!tier.ok()) return err(tier.error());
        auto marks = a.u8("marks");
        if (!marks.ok()) return err(marks.error());
        // A variant is the index of the matched name: "result" (1) selects Result, anything else
        // Source; likewise "fit" selects Fit.
        const Which w = which.value() == 1 ? Which::Result : Which::Source;
        const Tier t = tier.value() == 1 ? Tier::Fit : Tier::Draft;
        // mutable lets the captured steps be moved into the chain.
        return Body([state, steps = std::move(steps).value(), w, t, marks = marks.value()]() mutable -> Reply {
            formats::Bytes jpeg;
            uint32_t width = 0, height = 0;
            std::optional<Histogram> hist;
            uint64_t generation = 0;
            {
                std::lock_guard lock(state.session->mutex);
                Session& s = state.session->session;
                // Read under the session lock, before the chain is set, so an open that clears
                // while holding the lock is either fully before this read or makes the later store
                // stale.
                generation = state.slots->generation();
                s.set_mark_bits(marks);
                std::vector<ChainStep> chain;
                chain.reserve(steps.size());
                for (StepIn& step : steps) chain.push_back(ChainStep{std::move(step.filter), std::move(step.params)});
                // The chain is replaced on every render; a rejected chain fails before any
                // rendering.
                auto set = s.set_chain(std::move(chain));
                if (!set.ok()) return Reply::failure(set.error().message());
                auto image = s.render_base(w, t);
                if (!image.ok()) return Reply::failure(image.error().message());
                // Fit renders use quality 92, drafts 85.
                auto encoded = formats::encode_rgb_jpeg(image.value(), t == Tier::Fit ? 92 : 85, icc_of(s));
                if (!encoded.ok()) return Reply::failure(encoded.error().message());
                jpeg = std::move(encoded).value();
                width = image.value().width();
                height = image.value().height();
                // Only a result render carries a histogram, and only when the session has one.
                if (w == Which::Result && s.histogram()) hist = *s.histogram();
            }
            std::string slot = std::string(tier_name(t)) + "_" + std::string(which_name(w));
            // The slot name is the tier name, "_", then the side name; publishing happens after
            // the session lock is released.
            return publish(state, slot, generation, std::move(jpeg), width, height, hist);
        });
    });

    d.add_async("render_region", [state](const ArgReader& a) -> Result<Body, std::string> {
        auto rect = a.rect("rect");
        if (!rect.ok()) return err(rect.error());
        auto out_w = a.u32("outW");
        if (!out_w.ok()) return err(out_w.error());
        auto out_h = a.u32("outH");
        if (!out_h.ok()) return err(out_h.error());
        auto which = a.variant("which", {"source", "result"});
        if (!which.ok()) return err(which.error());
        auto marks = a.u8("marks");
        if (!marks.ok()) return err(marks.error());
        const Which w = which.value() == 1 ? Which::Result : Which::Source;
        return Body([state, rect = rect.value(), ow = out_w.value(), oh = out_h.value(), w,
                     marks = marks.value()]() -> Reply {
            formats::Bytes jpeg;
            uint32_t width = 0, height = 0;
            uint64_t generation = 0;
            {
                std::lock_guard lock(state.session->mutex);
                Session& s = state.session->session;
                generation = state.slots->generation();
                s.set_mark_bits(marks);
                auto image = s.render_region(rect, ow, oh, w);
                if (!image.ok()) return Reply::failure(image.error().message());
                // Regions are always encoded at quality 92 and published without a histogram under
                // "region_" plus the side name.
                auto encoded = formats::encode_rgb_jpeg(image.value(), 92, icc_of(s));
                if (!encoded.ok()) return Reply::failure(encoded.error().message());
                jpeg = std::move(encoded).value();
                width = image.value().width();
                height = image.value().height();
            }
            return publish(state, "region_" + std::string(which_name(w)), generation, std::move(jpeg), width, height,
                           std::nullopt);
        });
    });

    // Captures the dispatcher by reference; it is called only below, while `d` is still in scope.
    // The compare variant additionally requires an "at" float.
    auto add_export = [&d, state](const char* name, bool compare) {
        d.add_async(name, [state, compare](const ArgReader& a) -> Result<Body, std::string> {
            auto path = a.absolute_path("path");
            if (!path.ok()) return err(path.error());
            auto quality = a.u8("quality");
            if (!quality.ok()) return err(quality.error());
            float at = 0.0f;
            if (compare) {
                auto v = a.f32("at");
                if (!v.ok()) return err(v.error());
                at = v.value();
            }
            return Body([state, compare, at, path = std::move(path).value(), q = quality.value()]() -> Reply {
                // The reported time covers waiting for the session, the export and the file write.
                const auto start = std::chrono::steady_clock::now();
                ExportOptions options;
                options.software = std::string(APP_TITLE);
                options.keep_metadata = true;
                // The u8 argument is clamped into 1..100, so 0 becomes 1 and 255 becomes 100.
                options.quality = static_cast<uint8_t>(std::clamp<int>(q, 1, 100));
                LargeBuffer jpeg;
                {
                    std::lock_guard lock(state.session->mutex);
                    auto r = state.session->session.export_jpeg(options, compare, at);
                    if (!r.ok()) return Reply::failure(r.error().message());
                    // The export is produced under the lock; writing it to disk happens after the
                    // lock is released.
                    jpeg = std::move(r).value();
                }
                auto written = write_file_replacing(path, jpeg);
                if (!written.ok()) return Reply::failure(written.error());
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                OrderedJson j = OrderedJson::object();
                j["bytes"] = static_cast<uint64_t>(jpeg.size());
                // A negative count is reported as 0.
                j["ms"] = static_cast<uint64_t>(ms < 0 ? 0 : ms);
                return Reply::success(std::move(j));
            });
        });
    };
    add_export("export_jpeg", false);
    add_export("export_compare_jpeg", true);
}

}  // namespace karvelo::desktop
