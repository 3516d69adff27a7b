// The memory probe: a scripted session on the application's own command
// threads. For six different 24-megapixel photos: open, five fit renders
// (each with its preview JPEG, a slider moving between them), an export with
// three neighbourhood filters, five more fit renders, close. Prints the resident
// size after each step and checks it against the targets:
//   - after each export: at most its size before the export plus the larger
//     of a quarter of the image's bytes and 8 MiB;
//   - after each close: within 40 MiB of the first close;
//   - over the six cycles: no growth beyond 10 MiB (last close against the
//     first).
// Finally it waits past the idle release and prints the size once more.
// Exit code 0 when every target is met, 1 otherwise.
//
//   build/release/bench/karvelo_memory_probe [--cycles N] [--width W --height H] [--fresh-threads]
//
// --fresh-threads runs every command on a thread started for it instead of
// the command pool's (the idle release then has no pool to run on).
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "busy_photo.h"
#include "core/alloc.h"
#include "core/colour.h"
#include "core/parallel.h"
#include "desktop/app_state.h"
#include "desktop/command_pool.h"
#include "formats/preview_encode.h"

namespace {

using namespace karvelo;
using namespace karvelo::desktop;

constexpr double MiB = 1024.0 * 1024.0;
constexpr std::chrono::seconds IDLE_AFTER{5};

double rss_mib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// Runs bodies on the command pool and waits, on the main loop, for each reply.
class Script {
public:
    Script() {
        cell_ = std::make_shared<SessionCell>();
        pool_ = CommandPool::create(8, nullptr, IDLE_AFTER, [cell = cell_] {
                    std::lock_guard lock(cell->mutex);
                    cell->session.release_memory();
                }).value();
    }
    ~Script() { pool_->shutdown(); }

    // Runs f(session) on the pool; false (with the text printed) when it failed.
    // Each command on a thread of its own, started for it (a pool may end
    // idle threads and start new ones; each new thread can get a heap arena
    // of its own).
    bool fresh_threads = false;

    template <class F>
    bool run(const char* what, F&& f) {
        if (fresh_threads) {
            std::string e;
            std::thread t([&] {
                std::lock_guard lock(cell_->mutex);
                e = f(cell_->session);
            });
            t.join();
            if (!e.empty()) std::fprintf(stderr, "%s failed: %s\n", what, e.c_str());
            return e.empty();
        }
        std::optional<Reply> answer;
        pool_->push(
            [this, &f]() -> Reply {
                std::lock_guard lock(cell_->mutex);
                std::string e = f(cell_->session);
                return e.empty() ? Reply::success(true) : Reply::failure(e);
            },
            [&](Reply r) { answer.emplace(std::move(r)); });
        while (!answer) g_main_context_iteration(nullptr, TRUE);
        if (!answer->ok) std::fprintf(stderr, "%s failed: %s\n", what, answer->error.c_str());
        return answer->ok;
    }

    // Lets the main loop run for `d` (the idle release can happen meanwhile).
    static void wait(std::chrono::milliseconds d) {
        bool done = false;
        GSource* t = g_timeout_source_new(guint(d.count()));
        g_source_set_callback(
            t, [](gpointer p) -> gboolean { return *static_cast<bool*>(p) = true, G_SOURCE_REMOVE; }, &done, nullptr);
        g_source_attach(t, nullptr);
        g_source_unref(t);
        while (!done) g_main_context_iteration(nullptr, TRUE);
    }

private:
    std::shared_ptr<SessionCell> cell_;
    std::unique_ptr<CommandPool> pool_;
};

std::vector<ChainStep> chain(int slider) {
    return {ChainStep{"local_contrast", ParamMap{{"amount", 40.0}, {"radius", 3.0}}},
            ChainStep{"halation_film", ParamMap::object()},
            ChainStep{"film", ParamMap{{"amount", 20 + slider}}}};
}

std::string fit_render(Session& s, int slider) {
    auto c = s.set_chain(chain(slider));
    if (!c) return c.error().message();
    auto img = s.render_base(true, true);
    if (!img) return img.error().message();
    auto jpeg = formats::encode_rgb_jpeg(*img, 92, std::nullopt);
    if (!jpeg) return jpeg.error().message();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t cycles = 6, width = 6000, height = 4000;
    bool fresh_threads = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fresh-threads") {
            fresh_threads = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const auto v = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        if (a == "--cycles") cycles = std::max(1u, v);
        if (a == "--width") width = v;
        if (a == "--height") height = v;
    }

    std::vector<formats::Bytes> photos;
    for (uint32_t i = 0; i < cycles; ++i)
        photos.push_back(formats::encode_rgb_jpeg(bench::busy_photo(width, height, i), 92, std::nullopt).value());
    const double image_mib = double(width) * height * 3 / MiB;
    const double export_allowance = std::max(image_mib / 4, 8.0);

    Script script;
    script.fresh_threads = fresh_threads;
    bool ok = true;
    std::vector<double> closes;
    release_free_heap();
    std::printf("photo %u x %u (%.1f MiB of pixels); at start %.1f MiB resident\n", width, height, image_mib,
                rss_mib());
    std::printf("%5s %10s %10s %10s %10s %10s   %s\n", "cycle", "open", "5 renders", "export", "5 renders", "close",
                "export growth (allowed)");
    for (uint32_t c = 0; c < cycles; ++c) {
        double at[5];
        int slider = 0;
        ok &= script.run("open", [&](Session& s) -> std::string {
            auto r = s.open(photos[c], "photo" + std::to_string(c) + ".jpg");
            return r ? std::string() : r.error().message();
        });
        at[0] = rss_mib();
        for (int k = 0; k < 5; ++k) ok &= script.run("render", [&](Session& s) { return fit_render(s, slider++); });
        at[1] = rss_mib();
        ok &= script.run("export", [&](Session& s) -> std::string {
            formats::ExportOptions o;
            o.quality = 90;
            auto r = s.export_jpeg(o, false, 0.0f);
            return r ? std::string() : r.error().message();
        });
        at[2] = rss_mib();
        for (int k = 0; k < 5; ++k) ok &= script.run("render", [&](Session& s) { return fit_render(s, slider++); });
        at[3] = rss_mib();
        ok &= script.run("close", [&](Session& s) {
            s.close();
            return std::string();
        });
        at[4] = rss_mib();
        closes.push_back(at[4]);
        const double growth = at[2] - at[1];
        const bool export_ok = growth <= export_allowance;
        ok &= export_ok;
        std::printf("%5u %10.1f %10.1f %10.1f %10.1f %10.1f   %+.1f (%.1f) %s\n", c + 1, at[0], at[1], at[2], at[3],
                    at[4], growth, export_allowance, export_ok ? "met" : "MISSED");
    }
    double spread = 0.0;
    for (double v : closes) spread = std::max(spread, std::abs(v - closes[0]));
    const double growth = closes.back() - closes.front();
    const bool spread_ok = spread <= 40.0, growth_ok = growth <= 10.0;
    ok &= spread_ok && growth_ok;
    std::printf("closes: first %.1f MiB, farthest %.1f MiB from it (allowed 40): %s\n", closes[0], spread,
                spread_ok ? "met" : "MISSED");
    std::printf("growth over %u cycles: %+.1f MiB (allowed 10): %s\n", cycles, growth, growth_ok ? "met" : "MISSED");

    // With a photo open and idle: the pool and the free heap go back.
    script.run("open", [&](Session& s) -> std::string {
        auto r = s.open(photos[0], "photo.jpg");
        if (!r) return r.error().message();
        return fit_render(s, 0);
    });
    const double busy = rss_mib();
    Script::wait(IDLE_AFTER + std::chrono::seconds(2));
    std::printf("photo open after a render %.1f MiB; after %lld s idle %.1f MiB\n", busy,
                static_cast<long long>((IDLE_AFTER + std::chrono::seconds(2)).count()), rss_mib());
    std::printf("%s\n", ok ? "all targets met" : "TARGETS MISSED");
    return ok ? 0 : 1;
}
