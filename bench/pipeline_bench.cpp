// The editing session end to end on the busy 24-megapixel photo, each case at
// 8 workers and at 1, with the floors and a peer measured in the same run:
//   open        Session::open (decode, orientation, metadata; with
//               analysis=1 also the analysis copy for the chain's second
//               entry) plus the thumbnail, as the open command does it; the
//               preview tiers the first render builds are reported apart.
//               Against plain libjpeg-turbo decodes of the same file, into a
//               reused 16-row buffer ("vs_row_decode", the floor) and into
//               one fresh full-size buffer ("vs_full_decode"); with the peak
//               resident memory above the state before.
//   render      fit (quality 92) and draft (quality 85) renders of one point
//               filter and of a chain of three, each with its preview JPEG.
//   region      the chain of three over a 1:1 region of 1600 x 1000
//               (whole=0) or over the whole photo at 1600 wide (whole=1),
//               each with its preview JPEG; region_half: over a region of
//               3200 x 2000 at half size (1600 x 1000).
//   export      full-size export at quality 93 with 0, 1 and 3 point
//               filters (and the before/after compare with 3), against a
//               plain libjpeg-turbo encode of the source image at the same
//               quality and sampling ("vs_plain_encode"), with the peak
//               memory above the open session over the source image's bytes
//               ("peak_vs_source").
//   vs_peer     open + fit render (with its preview JPEG) + export, with no
//               filter and with the chain of three, against ImageMagick's
//               convert doing decode, Lanczos resize to 1600 and encode
//               ("peer_over_ours": how many times faster we are).
//   filter      every registered filter alone in the session, as the page
//               uses it, at 8 workers: a slider moved (set_chain, draft and
//               fit renders with their preview JPEGs), the filter chosen
//               (first draft and fit) and the full-size export at quality 90
//               (see BM_FilterSession).
// The chain of three: basic (hue 20, saturation 25), split_tone and
// cross_process at their defaults.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "engine/session.h"
#include "formats/jpeg_decode.h"
#include "formats/jpeg_write.h"
#include "formats/resample.h"
#include "plain_jpeg.h"

extern char** environ;

namespace karvelo::bench {
namespace {

using json = nlohmann::json;

constexpr uint8_t EXPORT_QUALITY = 93;
constexpr uint8_t FIT_QUALITY = 92;
constexpr uint8_t DRAFT_QUALITY = 85;
constexpr uint32_t THUMB_SIDE = 160;
constexpr uint8_t THUMB_QUALITY = 85;

std::vector<ChainStep> point_chain(int filters) {
    std::vector<ChainStep> all = {
        ChainStep{"basic", json{{"hue", 20}, {"saturation", 25}}},
        ChainStep{"split_tone", json::object()},
        ChainStep{"cross_process", json::object()},
    };
    all.resize(std::size_t(filters));
    return all;
}

// A session with the photo open, the chain built and the tiers in place,
// after one draft render of the result (as the page makes before anything
// else), which also tells the session which of its filters are point filters.
std::unique_ptr<Session> ready_session(std::vector<ChainStep> chain) {
    auto s = std::make_unique<Session>();
    if (!s->set_chain(std::move(chain)).ok()) return nullptr;
    if (!s->open(photo_jpeg(), "bench.jpg").ok()) return nullptr;
    if (!s->render_base(true, false).ok()) return nullptr;
    return s;
}

double plain_decode_ms() {
    const auto t0 = Clock::now();
    auto px = plain_decode(photo_jpeg());
    benchmark::DoNotOptimize(px.data());
    return ms_since(t0);
}

double plain_row_decode_ms() {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(plain_decode_rows(photo_jpeg()));
    return ms_since(t0);
}

// One open as the open command makes it: the session's own (decode,
// orientation, metadata; the analysis copy when the chain's second entry
// needs analysis) and the thumbnail; then the preview tiers that the first
// render builds.
struct OpenTimes {
    double open = 0, thumb = 0, tiers = 0;
};
OpenTimes open_once(Session& s) {
    OpenTimes t;
    auto t0 = Clock::now();
    if (!s.open(photo_jpeg(), "bench.jpg").ok()) std::abort();
    t.open = ms_since(t0);
    t0 = Clock::now();
    const RgbImage& src = *s.source();
    const uint32_t tw = THUMB_SIDE, th = std::max<uint32_t>(1, src.height() * THUMB_SIDE / src.width());
    auto small = formats::resize_rgb8(src, tw, th, false);
    if (!small.ok()) std::abort();
    auto jpeg = formats::encode_rgb_jpeg(small.value(), THUMB_QUALITY, std::nullopt);
    benchmark::DoNotOptimize(jpeg);
    t.thumb = ms_since(t0);
    t0 = Clock::now();
    if (!s.render_base(false, true).ok()) std::abort();
    t.tiers = ms_since(t0);
    return t;
}

// args: analysis (0: empty chain, as a new user opens a photo; 1: a chain
// whose second entry needs analysis), workers
void BM_Open(benchmark::State& state) {
    photo_jpeg();
    Workers workers(state, 1);
    Session s;
    // auto_levels second: its analysis runs on the analysis copy, so the copy is made.
    if (state.range(0) != 0 && !s.set_chain({point_chain(1)[0], ChainStep{"auto_levels", json::object()}}).ok())
        std::abort();
    double ours = 0, full = 0, rows = 0, decode = 0, open = 0, tiers = 0, thumb = 0, peak = 0;
    for (auto _ : state) {
        s.close();
        const double before = rss_mib();
        reset_peak_rss();
        const OpenTimes t = open_once(s);
        peak = std::max(peak, peak_rss_mib() - before);
        ours += t.open + t.thumb;
        open += t.open;
        thumb += t.thumb;
        tiers += t.tiers;
        auto t0 = Clock::now();
        auto d = formats::decode_jpeg(photo_jpeg());
        benchmark::DoNotOptimize(d);
        decode += ms_since(t0);
        full += plain_decode_ms();
        rows += plain_row_decode_ms();
        state.SetIterationTime(1e-3 * (t.open + t.thumb));
    }
    const double n = double(state.iterations());
    state.counters["session_open_ms"] = open / n;
    state.counters["decode_ms"] = decode / n;
    state.counters["thumb_ms"] = thumb / n;
    state.counters["tiers_ms"] = tiers / n;
    state.counters["row_decode_ms"] = rows / n;
    state.counters["full_decode_ms"] = full / n;
    state.counters["vs_row_decode"] = ours / rows;
    state.counters["vs_full_decode"] = ours / full;
    state.counters["peak_MiB"] = peak;
}

// args: filters (1 or 3), fit (1) or draft (0), workers
void BM_Render(benchmark::State& state) {
    static std::unique_ptr<Session> one = ready_session(point_chain(1));
    static std::unique_ptr<Session> three = ready_session(point_chain(3));
    Session& s = state.range(0) == 1 ? *one : *three;
    const bool fit = state.range(1) != 0;
    Workers workers(state, 2);
    double render = 0, encode = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto img = s.render_base(true, fit);
        if (!img.ok()) std::abort();
        render += ms_since(t0);
        t0 = Clock::now();
        auto jpeg = formats::encode_rgb_jpeg(img.value(), fit ? FIT_QUALITY : DRAFT_QUALITY, std::nullopt);
        benchmark::DoNotOptimize(jpeg);
        encode += ms_since(t0);
    }
    const double n = double(state.iterations());
    state.counters["render_ms"] = render / n;
    state.counters["jpeg_ms"] = encode / n;
}

// region_half: a region of 3200 x 2000 at 1600 x 1000.
enum class RegionCase { OneToOne, Whole, Half };

// args: whole (0: a 1:1 region of 1600 x 1000; 1: the whole photo at 1600
// wide), workers; region_half: workers
void BM_Region(benchmark::State& state, RegionCase c) {
    static std::unique_ptr<Session> s = ready_session(point_chain(3));
    if (c != RegionCase::Half) c = state.range(0) != 0 ? RegionCase::Whole : RegionCase::OneToOne;
    const Rect rect = c == RegionCase::Whole  ? Rect{0, 0, FULL_W, FULL_H}
                      : c == RegionCase::Half ? Rect{1400, 1000, 3200, 2000}
                                              : Rect{2000, 1500, 1600, 1000};
    const uint32_t out_w = 1600, out_h = c == RegionCase::Whole ? FULL_H * 1600 / FULL_W : 1000;
    Workers workers(state, c == RegionCase::Half ? 0 : 1);
    double render = 0, encode = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto img = s->render_region(rect, out_w, out_h, true);
        if (!img.ok()) std::abort();
        render += ms_since(t0);
        t0 = Clock::now();
        auto jpeg = formats::encode_rgb_jpeg(img.value(), FIT_QUALITY, std::nullopt);
        benchmark::DoNotOptimize(jpeg);
        encode += ms_since(t0);
    }
    const double n = double(state.iterations());
    state.counters["render_ms"] = render / n;
    state.counters["jpeg_ms"] = encode / n;
}

// args: filters (0, 1, 3), compare (0 or 1), workers
void BM_Export(benchmark::State& state) {
    const int filters = int(state.range(0));
    const bool compare = state.range(1) != 0;
    auto s = ready_session(point_chain(filters));
    if (!s) std::abort();
    Workers workers(state, 2);
    formats::ExportOptions options;
    options.software = "Karvelo bench";
    options.quality = EXPORT_QUALITY;
    const RgbImage& src = *s->source();
    const double source_mib = double(src.width()) * src.height() * 3 / (1024.0 * 1024.0);
    double ours = 0, plain = 0, peak = 0;
    for (auto _ : state) {
        const double before = rss_mib();
        reset_peak_rss();
        auto t0 = Clock::now();
        auto bytes = s->export_jpeg(options, compare, 0.5f);
        if (!bytes.ok()) std::abort();
        const double t = ms_since(t0);
        peak = std::max(peak, peak_rss_mib() - before);
        bytes = LargeBuffer{};
        ours += t;
        t0 = Clock::now();
        benchmark::DoNotOptimize(plain_encode(src, EXPORT_QUALITY, formats::export_subsamples_chroma(EXPORT_QUALITY)));
        plain += ms_since(t0);
        state.SetIterationTime(1e-3 * t);
    }
    state.counters["plain_encode_ms"] = plain / double(state.iterations());
    state.counters["vs_plain_encode"] = ours / plain;
    state.counters["peak_above_open_MiB"] = peak;
    state.counters["peak_vs_source"] = peak / source_mib;
}

// The sliders of a filter's schema (hue wheels count as sliders), each with
// two values a drag moves between: the setting the session starts from (the
// working parameters, else the default) and five steps from it.
struct SliderMove {
    std::string id;
    json from, to;
};
std::vector<SliderMove> slider_moves(const FilterFactory& f, const ParamMap& base) {
    std::vector<SliderMove> out;
    for (const ParamGroup& g : f.schema().groups)
        for (const ParamSchema& p : g.params) {
            double lo = 0, hi = 360, step = 1, def = 0;
            if (const SliderKind* k = p.slider()) {
                lo = k->min, hi = k->max, step = k->step, def = k->def;
            } else if (const HueKind* h = p.hue()) {
                def = h->def;
            } else {
                continue;
            }
            const double from = base.contains(p.id) ? base.at(p.id).get<double>() : def;
            const double to = from + 5 * step <= hi ? from + 5 * step : from - 5 * step;
            if (to < lo) continue;
            out.push_back(SliderMove{p.id, from, to});
        }
    return out;
}

// What the page waits for with one filter in the session, at 8 workers:
//   move=0: a slider moved: set_chain with the changed value, then the draft
//           render with its preview JPEG ("draft_ms"; the slowest slider's
//           mean in "worst_draft_ms", named in the label); then, as when the
//           pointer stops, set_chain again (unchanged) and the fit render
//           with its preview JPEG ("fit_ms"). Every slider in turn, each
//           moved there and back.
//   move=1: the filter chosen: set_chain from an empty chain, the draft
//           render with its JPEG ("choose_ms"), then the first fit render
//           with its JPEG ("first_fit_ms").
//   move=2: the full-size export at quality 90.
void BM_FilterSession(benchmark::State& state, std::string id) {
    const FilterFactory* factory = FilterRegistry::find(id);
    const ParamMap base = working_params(id);
    auto s = ready_session({ChainStep{id, base}});
    if (!s || factory == nullptr) {
        state.SkipWithError("the session could not be set up");
        return;
    }
    const int mode = int(state.range(0));
    Workers workers(state, 1);
    auto preview = [&](bool fit) {
        auto img = s->render_base(true, fit);
        if (!img.ok()) std::abort();
        benchmark::DoNotOptimize(formats::encode_rgb_jpeg(img.value(), fit ? FIT_QUALITY : DRAFT_QUALITY, std::nullopt));
    };
    auto set = [&](std::vector<ChainStep> chain) {
        if (!s->set_chain(std::move(chain)).ok()) std::abort();
    };
    if (mode == 0) {
        const std::vector<SliderMove> moves = slider_moves(*factory, base);
        if (moves.empty()) {
            state.SkipWithError("no slider");
            return;
        }
        ParamMap params = base;
        std::vector<double> per_slider(moves.size(), 0.0);
        std::vector<int> counts(moves.size(), 0);
        double draft = 0, fit = 0;
        std::size_t k = 0;
        for (auto _ : state) {
            const std::size_t i = k % moves.size();
            const bool there = (k / moves.size()) % 2 == 0;
            ++k;
            params[moves[i].id] = there ? moves[i].to : moves[i].from;
            auto t0 = Clock::now();
            set({ChainStep{id, params}});
            preview(false);
            const double d = ms_since(t0);
            t0 = Clock::now();
            set({ChainStep{id, params}});
            preview(true);
            fit += ms_since(t0);
            draft += d;
            per_slider[i] += d;
            counts[i] += 1;
        }
        const double n = double(state.iterations());
        std::size_t worst = 0;
        for (std::size_t i = 0; i < moves.size(); ++i)
            if (counts[i] > 0 && per_slider[i] / counts[i] > per_slider[worst] / std::max(counts[worst], 1)) worst = i;
        state.counters["draft_ms"] = draft / n;
        state.counters["worst_draft_ms"] = per_slider[worst] / std::max(counts[worst], 1);
        state.counters["fit_ms"] = fit / n;
        state.counters["sliders"] = double(moves.size());
        state.SetLabel(moves[worst].id);
    } else if (mode == 1) {
        double choose = 0, first = 0;
        for (auto _ : state) {
            set({});
            auto t0 = Clock::now();
            set({ChainStep{id, base}});
            preview(false);
            choose += ms_since(t0);
            t0 = Clock::now();
            preview(true);
            first += ms_since(t0);
        }
        const double n = double(state.iterations());
        state.counters["choose_ms"] = choose / n;
        state.counters["first_fit_ms"] = first / n;
    } else {
        formats::ExportOptions options;
        options.software = "Karvelo bench";
        options.quality = 90;
        double t = 0;
        for (auto _ : state) {
            auto t0 = Clock::now();
            auto bytes = s->export_jpeg(options, false, 0.5f);
            if (!bytes.ok()) std::abort();
            t += ms_since(t0);
        }
        state.counters["export_ms"] = t / double(state.iterations());
    }
}

// The peer: ImageMagick's convert as a child process with fixed arguments.
struct PeerFiles {
    std::filesystem::path dir, in, out;
};
const PeerFiles* peer_files() {
    static const std::unique_ptr<PeerFiles> files = []() -> std::unique_ptr<PeerFiles> {
        char tmpl[] = "/tmp/karvelo-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return nullptr;
        auto f = std::make_unique<PeerFiles>();
        f->dir = tmpl;
        f->in = f->dir / "source.jpg";
        f->out = f->dir / "fit.jpg";
        std::ofstream o(f->in, std::ios::binary);
        const auto& b = photo_jpeg();
        o.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        if (!o) return nullptr;
        return f;
    }();
    return files.get();
}

// Milliseconds of one run, or a negative value if it could not run.
double run_peer(const PeerFiles& f, int threads) {
    const std::string in = f.in.string(), out = f.out.string(), thr = std::to_string(threads);
    const char* argv[] = {"/usr/bin/convert", "-limit", "thread", thr.c_str(), in.c_str(), "-filter", "Lanczos",
                          "-resize", "1600x1600", "-quality", "92", out.c_str(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ms_since(t0);
}

// args: filters in our chain (0 or 3), workers (ours and the peer's thread limit)
void BM_VsPeer(benchmark::State& state) {
    const PeerFiles* f = peer_files();
    if (!f) {
        state.SkipWithError("cannot write the peer's input file");
        return;
    }
    Workers workers(state, 1);
    Session s;
    if (!s.set_chain(point_chain(int(state.range(0)))).ok()) std::abort();
    formats::ExportOptions options;
    options.quality = EXPORT_QUALITY;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!s.open(photo_jpeg(), "bench.jpg").ok()) std::abort();
        auto img = s.render_base(true, true);
        if (!img.ok()) std::abort();
        auto jpeg = formats::encode_rgb_jpeg(img.value(), FIT_QUALITY, std::nullopt);
        auto bytes = s.export_jpeg(options, false, 0.0f);
        if (!jpeg.ok() || !bytes.ok()) std::abort();
        const double t = ms_since(t0);
        const double p = run_peer(*f, int(workers.count));
        if (p < 0) {
            state.SkipWithError("convert did not run");
            return;
        }
        ours += t;
        peer += p;
        state.SetIterationTime(1e-3 * t);
    }
    state.counters["peer_ms"] = peer / double(state.iterations());
    state.counters["peer_over_ours"] = peer / ours;
}

// Plain libjpeg-turbo alone, for the table.
void BM_PlainDecode(benchmark::State& state) {
    photo_jpeg();
    for (auto _ : state) benchmark::DoNotOptimize(plain_decode(photo_jpeg()).data());
}
void BM_PlainDecodeRows(benchmark::State& state) {
    photo_jpeg();
    for (auto _ : state) benchmark::DoNotOptimize(plain_decode_rows(photo_jpeg()));
}
void BM_PlainEncode(benchmark::State& state) {
    const RgbImage& src = busy_image(FULL_W, FULL_H);
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_encode(src, EXPORT_QUALITY, formats::export_subsamples_chroma(EXPORT_QUALITY)));
}

const bool registered = [] {
    for (int analysis : {0, 1})
        for (int w : WORKER_COUNTS)
            benchmark::RegisterBenchmark("pipeline/open", BM_Open)
                ->ArgNames({"analysis", "workers"})->Args({analysis, w})->UseManualTime()->Iterations(4)
                ->Unit(benchmark::kMillisecond);
    for (int filters : {1, 3})
        for (int fit : {1, 0})
            for (int w : WORKER_COUNTS)
                benchmark::RegisterBenchmark("pipeline/render", BM_Render)
                    ->ArgNames({"filters", "fit", "workers"})->Args({filters, fit, w})->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
    for (int whole : {0, 1})
        for (int w : WORKER_COUNTS)
            benchmark::RegisterBenchmark("pipeline/region", BM_Region, RegionCase::OneToOne)
                ->ArgNames({"whole", "workers"})->Args({whole, w})->UseRealTime()->Unit(benchmark::kMillisecond);
    for (int w : WORKER_COUNTS)
        benchmark::RegisterBenchmark("pipeline/region_half", BM_Region, RegionCase::Half)
            ->ArgNames({"workers"})->Args({w})->UseRealTime()->Unit(benchmark::kMillisecond);
    for (int filters : {0, 1, 3})
        for (int w : WORKER_COUNTS)
            benchmark::RegisterBenchmark("pipeline/export", BM_Export)
                ->ArgNames({"filters", "compare", "workers"})->Args({filters, 0, w})->UseManualTime()
                ->Iterations(3)->Unit(benchmark::kMillisecond);
    for (int w : WORKER_COUNTS)
        benchmark::RegisterBenchmark("pipeline/export", BM_Export)
            ->ArgNames({"filters", "compare", "workers"})->Args({3, 1, w})->UseManualTime()->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    for (int filters : {0, 3})
        for (int w : WORKER_COUNTS)
            benchmark::RegisterBenchmark("pipeline/vs_peer", BM_VsPeer)
                ->ArgNames({"filters", "workers"})->Args({filters, w})->UseManualTime()->Iterations(3)
                ->Unit(benchmark::kMillisecond);
    for (const FilterFactory* f : FilterRegistry::all())
        for (int mode : {0, 1, 2}) {
            auto* b = benchmark::RegisterBenchmark(("pipeline/filter/" + std::string(f->id())).c_str(),
                                                   BM_FilterSession, std::string(f->id()));
            b->ArgNames({"move", "workers"})->Args({mode, 8})->UseRealTime()->Unit(benchmark::kMillisecond);
            // Every slider there and back, twice; five choices; two exports.
            const int sliders = int(slider_moves(*f, working_params(f->id())).size());
            b->Iterations(mode == 0 ? std::max(1, 4 * sliders) : mode == 1 ? 5 : 2);
        }
    benchmark::RegisterBenchmark("floor/plain_decode", BM_PlainDecode)->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("floor/plain_decode_rows", BM_PlainDecodeRows)->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("floor/plain_encode", BM_PlainEncode)->Iterations(5)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
}  // namespace karvelo::bench
