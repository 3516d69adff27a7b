// The image commands under load and under hostile files, without a display:
// several threads issue thousands of mixed commands through the dispatcher
// while a watcher checks, under the session lock, that the slot map only ever
// holds frames of the photo that is open.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/image_commands.h"
#include "desktop/protocol.h"
#include "formats/jpeg_decode.h"
#include "formats/jpeg_fixtures.h"
#include "formats/preview_encode.h"
#include "core/alloc.h"

#include "heap_counter.h"

namespace karvelo::desktop {
namespace load_test {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using formats::Bytes;

// Runs bodies on a few worker threads, as the shell's blocking pool does, and
// answers from the worker (there is no main loop here).
class PoolPlatform : public Platform {
public:
    // Starts the given number of workers at once. They all share a single FIFO queue.
    explicit PoolPlatform(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    // Setting stop under the lock and then waking every worker lets them finish what is queued and
    // exit, so no answer is lost when the fixture ends.
    ~PoolPlatform() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // The reply is called on a worker thread once its body returns, and there is no main loop to
    // hand it back to.
    void run_blocking(Body body, ReplyFn done) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back([body = std::move(body), done = std::move(done)] { done(body()); });
        }
        wake_.notify_one();
    }
    Result<void, std::string> set_title(const std::string&) override { return {}; }
    Result<void, std::string> open_uri(const std::string&) override { return {}; }
    void pick_open_file(ReplyFn done) override { done(Reply::success(nullptr)); }
    void pick_save_file(const std::string&, ReplyFn done) override { done(Reply::success(nullptr)); }
    void close_window() override {}

private:
    // Tasks run outside the lock, so other workers keep taking tasks while a long body runs.
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
                // A worker returns only when the queue is empty, so after stop is set the
                // remaining tasks still run.
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

struct Photo {
    std::string path;
    uint32_t w, h;
    // 0, 1 or 2, matching the order r, g, b that dominant_channel sums in.
    int channel;  // the dominant channel of its flat colour
};

void write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A single colour, so the dominant channel survives JPEG compression. The watcher uses it to tell
// the photos apart.
Bytes flat_jpeg(uint32_t w, uint32_t h, Rgb c) {
    auto img = RgbImage::create(w, h).value();
    for (uint32_t y = 0; y < h; ++y)
        for (Rgb& p : img.row_mut(y)) p = c;
    return formats::encode_rgb_jpeg(img, 90, std::nullopt).value();
}

// The position of the frame header's height field (SOF0 .. SOF2).
std::size_t sof_size_field(const Bytes& jpeg) {
    // Scanning starts after the 2-byte start marker. Each SOF segment has a 2-byte marker, 2-byte
    // length and 1-byte precision, then a big-endian height at +5 and width at +7. The bound i + 9
    // < size keeps the marker and both fields in range.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xC2) return i + 5;
    return 0;
}

// Writes the claimed height and width big-endian in place, leaving the pixel data as it was, so
// the header promises more than the data holds.
Bytes with_frame_size(Bytes jpeg, uint16_t w, uint16_t h) {
    const std::size_t at = sof_size_field(jpeg);
    jpeg[at] = uint8_t(h >> 8), jpeg[at + 1] = uint8_t(h);
    jpeg[at + 2] = uint8_t(w >> 8), jpeg[at + 3] = uint8_t(w);
    return jpeg;
}

// Average colour's dominant channel, or -1 when the bytes do not decode.
int dominant_channel(const Bytes& jpeg, uint32_t* w = nullptr, uint32_t* h = nullptr) {
    // Any decode failure gives -1, which never equals a Photo's channel, so the watcher counts a
    // frame that does not decode as stale.
    auto d = formats::decode_jpeg(jpeg);
    if (!d.ok()) return -1;
    const RgbImage& img = d.value().image;
    if (w) *w = img.width();
    if (h) *h = img.height();
    // The sums are 64-bit, which keeps even large frames from overflowing. On a tie max_element
    // returns the first channel.
    uint64_t sum[3] = {0, 0, 0};
    for (uint32_t y = 0; y < img.height(); ++y)
        for (const Rgb& p : img.row(y)) sum[0] += p.r, sum[1] += p.g, sum[2] += p.b;
    return int(std::max_element(sum, sum + 3) - sum);
}

// Groups answers by the kind of failure, without the varying details.
std::string error_kind(const std::string& e) {
    // Order matters: "command `" (an argument error naming its command) is checked before the bare
    // "command " of an unknown command. Argument errors are thereby grouped with "invalid
    // argument".
    const std::pair<const char*, const char*> kinds[] = {
        {"invalid argument", "bad argument"}, {"command `", "bad argument"},   {"rectangle ", "rectangle outside"},
        {"read ", "read"},                    {"write ", "write"},             {"rename ", "rename"},
        {"command ", "unknown command"},      {"a chain holds", "chain too long"},
    };
    for (const auto& [prefix, kind] : kinds)
        if (e.rfind(prefix, 0) == 0) return kind;
    // Any other error is grouped by its text up to the first colon, for example "image error: ..."
    // becomes "image error".
    return e.substr(0, e.find(':'));
}

// Each test gets a temporary folder, a dispatcher on a three-worker pool, and three small flat
// photos of distinct size and colour.
class CommandLoad : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/karvelo-load-XXXXXX";
        dir = mkdtemp(t);
        fs::create_directories(dir / "out");
        // Thumbnails go into a "thumbs" folder inside the test folder, which TearDown removes
        // along with everything else.
        add_image_commands(d, state, PrivateFolder{dir, "thumbs"});
        // Sides of at most 64 px: the fit tier is the photo itself at any preview
        // edge, so each slot's size tells the photo apart; the colour does too.
        const struct {
            uint32_t w, h;
            Rgb c;
            int ch;
        } specs[] = {{60, 40, {170, 50, 50}, 0}, {40, 60, {50, 170, 50}, 1}, {48, 48, {50, 50, 170}, 2}};
        int i = 0;
        for (const auto& s : specs) {
            const fs::path p = dir / ("good" + std::to_string(i++) + ".jpg");
            write_bytes(p, flat_jpeg(s.w, s.h, s.c));
            photos.push_back({p.string(), s.w, s.h, s.ch});
        }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // One command, answered within a bound; an unanswered call is a failure.
    Json call(const std::string& cmd, const Json& args, double* ms = nullptr) {
        // The promise is held by a shared_ptr that the reply callback also owns, so a reply
        // arriving after the two-minute bound has expired still has a live promise to fill.
        auto done = std::make_shared<std::promise<std::string>>();
        auto answer = done->get_future();
        const Json msg = {{"cmd", cmd}, {"args", args}};
        const auto start = Clock::now();
        d.dispatch(msg.dump(), [done](Reply r) { done->set_value(r.to_text()); });
        // A command that is never answered counts as a failure in the `unanswered` total, which
        // the tests check at the end, and this call returns a placeholder error rather than
        // hanging the test.
        if (answer.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            ++unanswered;
            return Json{{"err", "no answer"}};
        }
        // The time is recorded only for answered calls. It covers the queueing as well as the
        // body.
        if (ms) *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return Json::parse(answer.get());
    }

    // The hostile files, each with whether it must fail to open. The EXIF and
    // ICC cases are readable photos whose faulty metadata is left out.
    struct Hostile {
        // `fails` says whether the open must be refused. The others must open, with their faulty
        // metadata dropped.
        std::string name;
        std::string path;
        bool fails;
    };
    std::vector<Hostile> hostile_files() {
        std::vector<Hostile> out;
        // Each file is written into the test folder under a "hostile-" name, and its path is kept
        // for opening.
        auto add = [&](const std::string& name, const Bytes& b, bool fails) {
            const fs::path p = dir / ("hostile-" + name + ".jpg");
            write_bytes(p, b);
            out.push_back({name, p.string(), fails});
        };
        using namespace formats::fixture;
        JpegSpec spec;
        // A valid 40x24 photo carrying an EXIF orientation and an ICC chunk. Every damaged variant
        // below starts from its bytes.
        spec.width = 40, spec.height = 24, spec.pixels = gradient_pixels(40, 24, 3);
        std::vector<uint8_t> icc(300, 7);
        icc[16] = 'R', icc[17] = 'G', icc[18] = 'B', icc[19] = ' ';
        spec.segments = {exif_segment(orientation_block(formats::ByteOrder::Little, 6)), icc_chunk(1, 1, icc)};
        const Bytes good = encode(spec);
        // Truncations: everything short of the entropy data's end is refused.
        for (std::size_t cut = 0; cut + 2 < good.size(); cut += std::max<std::size_t>(1, good.size() / 60))
            add("cut" + std::to_string(cut), Bytes(good.begin(), good.begin() + std::ptrdiff_t(cut)), true);
        // About 60 truncations stepping by a sixtieth of the file, stopping before the last two
        // bytes, plus a cut that keeps all but the last three. Every one must be refused.
        add("cut-last-data-byte", Bytes(good.begin(), good.end() - 3), true);
        // Headers claiming huge frames over the small photo's data. Each must be refused before
        // memory for the claimed size is reserved.
        add("claims-30000x30000", with_frame_size(good, 30000, 30000), true);
        add("30001-wide", with_frame_size(good, 30001, 24), true);
        add("30000x1-header-only", with_frame_size(good, 30000, 1), true);
        // A valid start marker followed by 4000 random bytes. The fixed seed makes the file the
        // same on every run.
        Bytes garbage{0xFF, 0xD8, 0xFF};
        std::mt19937 rng(7);
        for (int i = 0; i < 4000; ++i) garbage.push_back(uint8_t(rng()));
        add("garbage-after-signature", garbage, true);
        // A short non-JPEG header, which must be refused as not a JPEG file.
        add("png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0x75, 0x30},
            true);
        add("empty", {}, true);
        // IFD0 offset and an entry's value offset far outside the block.
        std::vector<uint8_t> tiff = tiff_block(formats::ByteOrder::Little, {{271, 2, 40, std::vector<uint8_t>(40, 'M')}});
        // In the TIFF block the first entry's value offset comes after the 8-byte header, the
        // 2-byte entry count and the entry's tag, type and count. It is pointed far past the
        // block.
        formats::put_u32(&tiff[8 + 2 + 8], 0xFFFFFF00u, formats::ByteOrder::Little);
        JpegSpec bad_exif = spec;
        bad_exif.segments = {exif_segment(tiff)};
        add("exif-value-outside", encode(bad_exif), false);
        std::vector<uint8_t> far = tiff;
        // Bytes 4 to 7 of the TIFF header hold the offset of IFD0, and it is pointed outside the
        // block. The photo must still open.
        formats::put_u32(&far[4], 0x7FFFFFF0u, formats::ByteOrder::Little);
        bad_exif.segments = {exif_segment(far)};
        add("exif-ifd-outside", encode(bad_exif), false);
        JpegSpec split = spec;
        // ICC chunks whose indices and totals disagree and repeat. The profile must be dropped and
        // the photo still open.
        split.segments = {icc_chunk(1, 3, std::vector<uint8_t>(icc.begin(), icc.begin() + 100)),
                          icc_chunk(3, 2, std::vector<uint8_t>(icc.begin() + 100, icc.end())),
                          icc_chunk(1, 3, icc)};
        add("icc-split-inconsistently", encode(split), false);

        // A photo followed by 2 GiB (a motion photo's video, say) is read no
        // further than its image data; a file far larger than the JPEG of any
        // photo is refused before it is read. Both files are sparse.
        const auto padded = [&](const std::string& name, const Bytes& b, uint64_t size, bool fails) {
            // After writing, truncate extends the file to `size`, leaving a sparse tail of zeros
            // that takes no disk space.
            add(name, b, fails);
            EXPECT_EQ(::truncate(out.back().path.c_str(), off_t(size)), 0);
        };
        // A good photo followed by about 2 GiB must open without the tail being read.
        padded("padded-by-2GiB", flat_jpeg(40, 24, {90, 10, 10}), (uint64_t(2) << 30) + 4000, false);
        // A 30 GiB file must be refused by its size alone.
        padded("30GiB", good, uint64_t(30) << 30, true);

        // Neither a directory nor a FIFO named .jpg may open. A FIFO is added only where mkfifo
        // works, and if the open waited on it for a writer, `call` would report no answer.
        const fs::path folder = dir / "folder.jpg";
        fs::create_directory(folder);
        out.push_back({"directory", folder.string(), true});
        const fs::path fifo = dir / "fifo.jpg";
        if (mkfifo(fifo.c_str(), 0600) == 0) out.push_back({"fifo", fifo.string(), true});
        return out;
    }

    fs::path dir;
    std::vector<Photo> photos;
    // The platform is declared before the dispatcher that holds it, so it is destroyed after the
    // dispatcher.
    PoolPlatform platform{3};
    Dispatcher d{platform};
    AppState state = AppState::create();
    // Atomic because client threads in the load test call `call` concurrently.
    std::atomic<int> unanswered{0};
};

// Each hostile file must be refused or opened with its bad metadata dropped, within a bound on
// extra heap. The good photo must then open, which shows the session was left usable.
TEST_F(CommandLoad, HostileFilesAreRefusedCheaplyAndTheNextPhotoOpens) {
    int64_t worst_peak = 0;
    std::string worst;
    double longest = 0;
    for (const Hostile& h : hostile_files()) {
        SCOPED_TRACE(h.name);
        const int64_t before = live_bytes.load();
        // Resetting the peak to the current live bytes makes `extra` the highest growth of the
        // heap during this one open.
        peak_bytes.store(before);
        double ms = 0;
        const Json r = call("open_image", {{"path", h.path}}, &ms);
        const int64_t extra = peak_bytes.load() - before;
        if (extra > worst_peak) worst_peak = extra, worst = h.name;
        longest = std::max(longest, ms);
        if (h.fails) {
            ASSERT_TRUE(r.contains("err")) << r.dump();
            const std::string e = r["err"];
            // Refusals must come from the decoder, from the signature check, or from reading this
            // very path.
            EXPECT_TRUE(e.rfind("image error: ", 0) == 0 || e.rfind("not a JPEG file: ", 0) == 0 ||
                        e.rfind("read " + h.path + ": ", 0) == 0)
                << e;
        } else {
            ASSERT_TRUE(r.contains("ok")) << r.dump();
            EXPECT_TRUE(r["ok"]["make"].is_null());
            // The opened hostile files carry no camera make, orientation 1 and no ICC profile, so
            // their damaged EXIF and ICC segments were ignored whole.
            EXPECT_EQ(r["ok"]["orientation"], 1);
            EXPECT_FALSE(r["ok"]["hasIcc"]);
        }
        // Nothing a header claims is reserved before the data backs it.
        EXPECT_LT(extra, int64_t(16) << 20);
        // The first good photo, 60x40, must open after every hostile file.
        const Photo& next = photos[0];
        const Json ok = call("open_image", {{"path", next.path}});
        ASSERT_TRUE(ok.contains("ok")) << ok.dump();
        EXPECT_EQ(ok["ok"]["width"], next.w);
    }
    // The printed figures are for reading only; nothing is asserted on them.
    std::printf("[ hostile ] largest extra heap %lld bytes (%s), longest answer %.1f ms\n",
                static_cast<long long>(worst_peak), worst.c_str(), longest);
    EXPECT_EQ(unanswered.load(), 0);
}

// Messages built to exhaust the parser (nesting tens of thousands deep, keys
// repeated at every level, long keys over many repeats) are answered with an
// argument error or the command's own answer after work linear in their
// size, counted in bytes allocated, and the next command works.
TEST_F(CommandLoad, HostileMessagesAreAnsweredCheaplyAndTheNextCommandWorks) {
    // Builds `depth` openings, the inner text, then `depth` closings, for example nest(2, "[", "",
    // "]") gives "[[]]".
    const auto nest = [](std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
        std::string s;
        s.reserve(depth * (open.size() + close.size()) + inner.size());
        for (std::size_t i = 0; i < depth; ++i) s += open;
        s += inner;
        for (std::size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    // Wraps the given text as the steps of a render_base message. The message object and args
    // object add two levels of nesting above it.
    const auto message = [](const std::string& steps) {
        return R"({"cmd":"render_base","args":{"which":"result","tier":"fit","marks":0,"steps":)" + steps + "}}";
    };
    // One step whose parameters hold, under a key of `key_bytes`, `repeats`
    // keys each given twice.
    const auto long_key_repeats = [&](std::size_t key_bytes, std::size_t repeats) {
        // Each key "k<i>":0 is written twice in a row, so the object holds `repeats` duplicate
        // pairs.
        std::string inner = "{";
        for (std::size_t i = 0; i < repeats; ++i) {
            const std::string k = "\"k" + std::to_string(i) + "\":0";
            // A comma goes before every pair except the first.
            inner += (i ? "," : "") + k + "," + k;
        }
        inner += "}";
        return message(R"([{"filter":"basic","params":{")" + std::string(key_bytes, 'K') + "\":" + inner + "}}]");
    };
    // The depth limit is 64. Both the nested cases and the cases with a repeated key at each level
    // must stop at it before any JSON value is built.
    const std::string too_deep = "malformed message: nested deeper than 64 levels";
    struct Case {
        std::string name, text;
        std::string answer;  // the error's start
    };
    // nest(63) plus the two outer objects is 65 levels and is refused. nest(62) is exactly 64, so
    // it parses and then fails as a bad steps argument. The deep repeated keys inside params
    // parse, and they reach the check for an open photo.
    const std::vector<Case> cases = {
        {"objects 60000 deep", message(nest(60000, R"({"a":)", "1", "}")), too_deep},
        {"arrays 100000 deep", message(nest(100000, "[", "", "]")), too_deep},
        {"a repeated key at each of 10000 levels", message(nest(10000, R"({"k":0,"k":)", "0", "}")), too_deep},
        {"a repeated key at each of 20000 levels", message(nest(20000, R"({"k":0,"k":)", "0", "}")), too_deep},
        {"65 levels", message(nest(63, "[", "", "]")), too_deep},
        {"64 levels", message(nest(62, "[", "", "]")), "invalid argument `steps`"},
        {"a repeated key at each of 60 levels",
         message("[{\"filter\":\"basic\",\"params\":" + nest(60, R"({"k":0,"k":)", "0", "}") + "}]"),
         "no image is open"},
        {"a 100 KB key over 20000 repeated keys", long_key_repeats(100'000, 20'000), "no image is open"},
        {"a 200 KB key over 40000 repeated keys", long_key_repeats(200'000, 40'000), "no image is open"},
    };
    std::vector<double> per_byte;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Allocation is counted in bytes from before dispatch to the answer, including the pool's
        // work on the message.
        const int64_t before = allocated_bytes.load();
        auto done = std::make_shared<std::promise<std::string>>();
        auto answer = done->get_future();
        d.dispatch(c.text, [done](Reply r) { done->set_value(r.to_text()); });
        ASSERT_EQ(answer.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        const int64_t work = allocated_bytes.load() - before;
        const Json r = Json::parse(answer.get());
        ASSERT_TRUE(r.contains("err")) << r.dump().substr(0, 300);
        EXPECT_NE(r["err"].get<std::string>().find(c.answer), std::string::npos) << r["err"];
        // Refused before anything is built: a few frames and the lexer's buffer.
        if (c.answer == too_deep) {
            // Messages refused for depth must cost under 64 KiB, however large they are.
            EXPECT_LT(work, int64_t(64) << 10) << c.text.size() << " bytes";
        }
        // Every message must cost less than 64 bytes per byte of text plus 64 KiB, so the work is
        // linear in its size.
        EXPECT_LT(work, int64_t(64) * int64_t(c.text.size()) + (int64_t(64) << 10));
        per_byte.push_back(double(work) / double(c.text.size()));
        std::printf("[ message ] %-40s %8zu bytes, %10lld bytes allocated\n", c.name.c_str(), c.text.size(),
                    static_cast<long long>(work));
        // A normal command must work after each hostile one.
        EXPECT_TRUE(call("set_preview_size", {{"edge", 900}}).contains("ok"));
    }
    // Twice the key and twice the repeats: about twice the work (four times when
    // each repeat costs the key's length).
    EXPECT_LT(per_byte[8], 1.25 * per_byte[7]);
    // The 200 KB case doubles both the key and the repeats. A cost below 1.25 times the 100 KB
    // case's cost per byte shows the repeats do not each copy or compare the key again.
    EXPECT_EQ(unanswered.load(), 0);
}

// A photo that opens but whose chain cannot be analysed for it stays open: the
// answer names that photo with the error, and the previews of the photo before
// it must not stay available either.
TEST_F(CommandLoad, AnOpenThatFailsAfterReplacingThePhotoEmptiesTheSlots) {
    // The second step is analysed on a reduced copy of the photo, made during the open.
    const Json chain = {{"steps", Json::array({{{"filter", "basic"}, {"params", {{"exposure", 0.2}}}},
                                               {{"filter", "auto_levels"}, {"params", Json::object()}}})},
                        {"which", "result"},
                        {"tier", "fit"},
                        {"marks", 0}};
    // Counts the failure points at which the open had already replaced the photo.
    int replaced_and_failed = 0;
    // nth picks which reservation of the next open fails. The loop moves through them in order
    // until an open gets through with no error.
    for (uint64_t nth = 1; nth < 200; ++nth) {
        // Each round starts from photo 0 with one rendered slot, so a stale frame would show up.
        ASSERT_TRUE(call("open_image", {{"path", photos[0].path}}).contains("ok"));
        ASSERT_TRUE(call("render_base", chain).contains("ok"));
        ASSERT_EQ(state.slots->size(), 1u);
        // The failure is armed only around this open, and the call with 0 clears it again before
        // anything else runs.
        inject_alloc_failure(nth);
        const Json r = call("open_image", {{"path", photos[1].path}});
        inject_alloc_failure(0);
        // This is the first nth at which the whole open succeeds cleanly, so every earlier
        // reservation has been failed once.
        if (r.contains("ok") && r["ok"]["chainError"].is_null()) break;  // past the last reservation of an open
        // The session is examined under its own lock, so it cannot change while the checks below
        // run.
        std::lock_guard lock(state.session->mutex);
        const Session& s = state.session->session;
        // The photo counts as replaced when the session now holds photo 1. The answer must then be
        // ok, and otherwise it must be an error.
        const bool replaced = s.has_image() && s.info()->name == fs::path(photos[1].path).filename();
        EXPECT_EQ(replaced, r.contains("ok")) << "reservation " << nth << ": " << r.dump();
        if (replaced) {
            ++replaced_and_failed;
            EXPECT_EQ(r["ok"]["name"], s.info()->name);
            EXPECT_EQ(r["ok"]["chainError"].get<std::string>().rfind("out of memory allocating", 0), 0u) << r.dump();
            // Once the photo is replaced, the old photo's frame must be gone, the chain emptied
            // and the path moved to the new photo, even though its analysis ran out of memory.
            EXPECT_EQ(state.slots->size(), 0u) << "reservation " << nth << ": " << r.dump();
            EXPECT_TRUE(s.chain().empty());
            EXPECT_EQ(state.session->path, photos[1].path) << "reservation " << nth;
        }
    }
    // At least one failure point must fall after the replacement, or the case this test exists for
    // never ran.
    EXPECT_GT(replaced_and_failed, 0);
}

// Four clients send a random mix of 1000 commands each while a watcher samples the slots.
// Afterwards every answer, version and exported file is checked against what the clients recorded.
TEST_F(CommandLoad, ThousandsOfMixedCommandsFromSeveralThreads) {
    constexpr int THREADS = 4;
    constexpr int CALLS_PER_THREAD = 1000;
    // The hostile files are created once and shared, so client threads only open them and never
    // write them.
    const std::vector<Hostile> hostile = hostile_files();
    const fs::path out_dir = dir / "out";

    // The watcher: with the session held, every slot holds a frame of the open photo.
    std::atomic<bool> stop{false};
    std::atomic<int> checks{0};
    std::mutex bad_mutex;
    std::vector<std::string> bad;
    // About every millisecond the watcher locks the session and checks each filled slot against
    // the photo that is open. A frame from another photo, or one of the wrong size, is recorded as
    // stale.
    std::thread watcher([&] {
        const char* slots[] = {"fit_result", "fit_source", "draft_result", "draft_source", "region_result",
                               "region_source"};
        while (!stop.load()) {
            {
                std::lock_guard lock(state.session->mutex);
                const Session& s = state.session->session;
                const Photo* open = nullptr;
                // Only the three good photos can be recognised. While a hostile photo is open, or
                // none is, no check is made.
                if (s.has_image())
                    for (const Photo& p : photos)
                        if (s.info() && fs::path(p.path).filename() == s.info()->name) open = &p;
                if (open) {
                    for (const char* name : slots) {
                        auto bytes = state.slots->copy(name);
                        if (!bytes) continue;
                        uint32_t w = 0, h = 0;
                        const int ch = dominant_channel(*bytes, &w, &h);
                        const std::string slot = name;
                        // Every slot must match the open photo's colour. Fit frames must also be
                        // its full size, since no photo exceeds 64 px and the smallest preview
                        // edge is 64. Draft frames must be half of each side by integer division,
                        // 30x20 for 60x40.
                        bool fits = ch == open->channel;
                        if (slot.rfind("fit_", 0) == 0) fits = fits && w == open->w && h == open->h;
                        if (slot.rfind("draft_", 0) == 0) fits = fits && w == open->w / 2 && h == open->h / 2;
                        if (!fits) {
                            std::lock_guard b(bad_mutex);
                            bad.push_back(slot + " holds a " + std::to_string(w) + "x" + std::to_string(h) +
                                          " frame while " + open->path + " is open");
                        }
                    }
                }
            }
            ++checks;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    struct Record {
        std::string cmd;
        bool ok;
        std::string error;
        Json value;
        double ms;
        std::string path;  // exports: the target
    };
    // Each client keeps records of its own, so no lock is needed while the clients run.
    std::vector<std::vector<Record>> records(THREADS);
    std::atomic<int> fetches{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < THREADS; ++t) {
        clients.emplace_back([&, t] {
            // The seed depends on the thread, so each client's command sequence repeats exactly
            // from run to run.
            std::mt19937 rng(1000 + t);
            auto pick = [&](int n) { return int(rng() % unsigned(n)); };
            const Json steps_pool[] = {
                Json::array(),
                Json::array({{{"filter", "vignette"}, {"params", {{"amount", -0.5}}}}}),
                Json::array({{{"filter", "basic"}, {"params", {{"exposure", 0.1}}}},
                             {"vignette", {{"amount", -0.3}, {"oval", true}}}}),
            };
            for (int i = 0; i < CALLS_PER_THREAD; ++i) {
                std::string cmd;
                Json args = Json::object();
                std::string target;
                // The percentages are: 10 opens of good photos, 3 of hostile files, 3 closes, 5
                // preview sizes, 33 base renders, 20 region renders, 8 exports, 4 comparison
                // exports, 7 bad arguments, and 7 direct preview fetches.
                const int roll = pick(100);
                if (roll < 10) {
                    cmd = "open_image", args["path"] = photos[std::size_t(pick(3))].path;
                } else if (roll < 13) {
                    cmd = "open_image", args["path"] = hostile[std::size_t(pick(int(hostile.size())))].path;
                } else if (roll < 16) {
                    cmd = "close_image";
                } else if (roll < 21) {
                    cmd = "set_preview_size", args["edge"] = pick(3000);
                } else if (roll < 54) {
                    cmd = "render_base";
                    args["steps"] = steps_pool[pick(3)];
                    args["which"] = pick(2) ? "result" : "source";
                    args["tier"] = pick(2) ? "fit" : "draft";
                    args["marks"] = pick(2) * 2;  // shadow marks only: the flat photos never reach 0
                    // About one render in twenty names an unknown filter, and about one in twenty
                    // has nine steps, one past the limit.
                    if (pick(20) == 0) args["steps"] = Json::array({{{"filter", "nope"}, {"params", Json::object()}}});
                    if (pick(20) == 0) {
                        args["steps"] = Json::array();
                        for (int k = 0; k < 9; ++k) args["steps"].push_back(steps_pool[1][0]);
                    }
                } else if (roll < 74) {
                    cmd = "render_region";
                    // Rectangles up to 49+40 pixels can pass the edge of the 40- to 60-pixel
                    // photos, so some region renders are refused.
                    args["rect"] = {{"x", pick(50)}, {"y", pick(50)}, {"w", 1 + pick(40)}, {"h", 1 + pick(40)}};
                    args["outW"] = 1 + pick(80);
                    args["outH"] = 1 + pick(80);
                    args["which"] = pick(2) ? "result" : "source";
                    args["marks"] = pick(2) * 2;
                } else if (roll < 86) {
                    const bool compare = roll >= 82;
                    cmd = compare ? "export_compare_jpeg" : "export_jpeg";
                    // About one export in ten targets a missing folder. The others get a name
                    // unique to this thread and index, so no two exports share a target.
                    target = (pick(10) == 0 ? dir / "missing" / "x.jpg"
                                            : out_dir / ("e" + std::to_string(t) + "-" + std::to_string(i) + ".jpg"))
                                 .string();
                    args["path"] = target;
                    // Qualities from 0 to 255 are all valid. "at" ranges from -0.5 to 1.49.
                    args["quality"] = pick(256);
                    if (compare) args["at"] = double(pick(200)) / 100.0 - 0.5;
                } else if (roll < 93) {
                    // Bad arguments: each is refused before a body runs.
                    const Json bad_args[][2] = {
                        {"open_image", Json::object()},
                        {"set_preview_size", {{"edge", -1}}},
                        {"render_base", {{"steps", Json::array()}, {"which", "result"}, {"tier", "Fit"}, {"marks", 0}}},
                        {"render_base",
                         {{"steps", Json::array({{{"filter", "basic"}, {"params", nullptr}}})}, {"which", "result"},
                          {"tier", "fit"}, {"marks", 0}}},
                        {"render_region", {{"rect", {{"x", 0}, {"y", 0}, {"w", 4}}}, {"outW", 4}, {"outH", 4},
                                           {"which", "source"}, {"marks", 0}}},
                        {"export_jpeg", {{"path", (out_dir / "never.jpg").string()}, {"quality", 300}}},
                        {"no_such_command", Json::object()},
                    };
                    // Each of the seven malformed calls must be refused with an error, and none of
                    // them ever produces never.jpg.
                    const auto& b = bad_args[pick(7)];
                    cmd = b[0].get<std::string>(), args = b[1];
                } else {
                    // The preview scheme reads the slots while the renders write them.
                    const char* names[] = {"fit_result", "draft_source", "region_result", "thumb"};
                    (void)serve_preview(*state.slots, PrivateFolder{dir, "thumbs"}, names[pick(4)],
                                        std::string_view("v=1"));
                    // Fetches read slots concurrently with writers but are only counted, not
                    // recorded.
                    ++fetches;
                    continue;
                }
                double ms = 0;
                // Each client waits for its answer before its next command, so a client's calls
                // are strictly sequential.
                const Json r = call(cmd, args, &ms);
                Record rec{cmd, r.contains("ok"), r.contains("err") ? r["err"].get<std::string>() : "",
                           r.contains("ok") ? r["ok"] : Json(), ms, target};
                records[std::size_t(t)].push_back(std::move(rec));
            }
        });
    }
    // The watcher stops only after every client has finished, so it samples throughout the load.
    for (auto& c : clients) c.join();
    stop = true;
    watcher.join();

    EXPECT_EQ(unanswered.load(), 0);
    {
        std::lock_guard b(bad_mutex);
        // bad.front() is evaluated only when the expectation fails, that is, when bad is not
        // empty.
        EXPECT_TRUE(bad.empty()) << bad.size() << " stale frames, first: " << bad.front();
    }
    EXPECT_GT(checks.load(), 0);

    std::map<std::string, int> errors;
    std::set<uint64_t> versions;
    std::size_t calls = 0, renders = 0;
    double longest = 0;
    std::string longest_cmd;
    std::set<std::string> exported;
    for (int t = 0; t < THREADS; ++t) {
        // Each client's versions are checked for increase separately, since its calls were
        // sequential.
        uint64_t last = 0;
        for (const Record& r : records[std::size_t(t)]) {
            ++calls;
            if (r.ms > longest) longest = r.ms, longest_cmd = r.cmd;
            if (!r.ok) {
                ++errors[error_kind(r.error)];
                EXPECT_FALSE(r.error.empty());
                // A failed export must leave nothing at its target. Targets are unique, so no
                // other call could have written there.
                EXPECT_TRUE(r.path.empty() || !fs::exists(r.path)) << r.path;
                continue;
            }
            if (r.cmd == "render_base" || r.cmd == "render_region") {
                ++renders;
                const uint64_t v = r.value["version"];
                EXPECT_GT(v, last) << "versions of one caller must increase";
                last = v;
                // Versions must also be unique across all clients.
                EXPECT_TRUE(versions.insert(v).second) << "version " << v << " answered twice";
            }
            if (!r.path.empty()) {
                // An answered export is a complete photo of the answered size.
                std::error_code ec;
                // An answered export's size on disk must equal the size it reported.
                EXPECT_EQ(fs::file_size(r.path, ec), r.value["bytes"].get<uint64_t>()) << r.path;
                std::ifstream in(r.path, std::ios::binary);
                const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                auto decoded = formats::decode_jpeg(file);
                ASSERT_TRUE(decoded.ok()) << r.path << ": " << decoded.error().message();
                const RgbImage& img = decoded.value().image;
                // An export is the open photo at full size: one of the three good photos, or a
                // 40x24 readable hostile file.
                const bool good_size = std::any_of(photos.begin(), photos.end(), [&](const Photo& p) {
                    return p.w == img.width() && p.h == img.height();
                });
                // The readable hostile files are 40 x 24.
                EXPECT_TRUE(good_size || (img.width() == 40 && img.height() == 24)) << r.path;
                exported.insert(fs::path(r.path).filename().string());
            }
        }
    }
    // Only the answered exports are on disk: no temporary file is left anywhere.
    for (const fs::path& folder : {out_dir, dir}) {
        // Neither folder may hold a ".tmp" file, and the output folder may hold only exports that
        // were answered ok.
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << e.path();
            if (folder == out_dir) { EXPECT_TRUE(exported.count(name)) << e.path(); }
        }
    }
    // A failed export must not create the missing folder.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_GT(renders, 0u);
    EXPECT_GT(exported.size(), 0u);

    std::string kinds;
    for (const auto& [k, n] : errors) kinds += " [" + k + "]=" + std::to_string(n);
    std::printf("[ load ] %zu calls, %zu renders, %zu exports, %d preview fetches, %d slot checks, longest answer "
                "%.1f ms (%s); errors:%s\n",
                calls, renders, exported.size(), fetches.load(), checks.load(), longest, longest_cmd.c_str(),
                kinds.c_str());
    // The totals are also written to the test report as properties.
    RecordProperty("calls", int(calls));
    RecordProperty("longest_ms", int(longest));
}

}  // namespace
}  // namespace load_test
}  // namespace karvelo::desktop
