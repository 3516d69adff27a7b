/*
 * Checks the desktop image commands end to end by sending JSON messages through a Dispatcher bound
 * to a fresh AppState and a thumbnail folder in a temporary directory. A synchronous platform runs
 * each command body on the calling thread, so `call` has its parsed answer as soon as `dispatch`
 * returns. Within one fixture the tests follow a photo through opening, base and region renders,
 * preview slots, reopening, closing and exports. They count render versions and check that errors
 * use none. A threaded platform then shows that concurrent renders still take distinct versions,
 * and a second session built on the test filters forces analysis and band failures.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/image_commands.h"
#include "desktop/protocol.h"
#include "engine/test_filters.h"
#include "formats/jpeg_decode.h"
#include "formats/preview_encode.h"

namespace karvelo::desktop {
namespace image_commands_test {
namespace {
namespace fs = std::filesystem;

// The cases show the longer side scaled to 160 and the other side rounded to nearest, never below
// 1, with photos of 160 or less left alone: 6000x4000 gives 4000*160/6000 = 106.67, so 107.
// 1000x999 gives 159.84, so 160. 10000x20 gives 0.32, which is raised to 1.
TEST(ThumbSize, LongSideAtMost160NeverEnlarged) {
    struct Case {
        uint32_t w, h;
        Size2 want;
    };
    const Case cases[] = {
        {4000, 3000, {160, 120}}, {3000, 4000, {120, 160}}, {6000, 4000, {160, 107}}, {1000, 999, {160, 160}},
        {100, 50, {100, 50}},     {10000, 20, {160, 1}},    {160, 90, {160, 90}},     {161, 1, {160, 1}},
        {1, 1, {1, 1}},
    };
    // The streamed size names the failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(thumb_size(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// The expected names show both '/' and '\' treated as separators and a trailing separator skipped
// ("dir"). A bare root or drive ("/", "C:\", "C:") comes back whole. A path ending in ".." comes
// back unchanged, while a final "." falls back to the component before it.
TEST(PhotoName, LastComponentEitherSeparator) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"/home/u/a.jpg", "a.jpg"},    {"C:\\Photos\\b.JPG", "b.JPG"}, {"C:/x\\y/c.jpg", "c.jpg"},
        {"/home/u/dir/", "dir"},       {"d.jpg", "d.jpg"},             {"/", "/"},
        {"C:\\", "C:\\"},              {"C:", "C:"},                   {"/a/..", "/a/.."},
        {"/a/b/.", "b"},               {"", ""},
    };
    // Each failure message carries the input path.
    for (const Case& c : cases) EXPECT_EQ(photo_name(c.path), c.want) << c.path;
}

// A platform with no window. Title, URI and window calls succeed and do nothing, and both file
// pickers answer null as if cancelled.
class SyncPlatform : public Platform {
public:
    // The body runs and is answered before run_blocking returns, so every dispatch in these tests
    // finishes before `call` reads its result.
    void run_blocking(Body body, ReplyFn done) override { done(body()); }
    Result<void, std::string> set_title(const std::string&) override { return {}; }
    Result<void, std::string> open_uri(const std::string&) override { return {}; }
    void pick_open_file(ReplyFn done) override { done(Reply::success(nullptr)); }
    void pick_save_file(const std::string&, ReplyFn done) override { done(Reply::success(nullptr)); }
    void close_window() override {}
};

// Each test gets its own temporary folder, thumbnail cache, dispatcher and AppState, so render
// versions start afresh and no slots are shared between tests.
class ImageCommands : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/karvelo-img-XXXXXX";
        // mkdtemp fills in the XXXXXX of the local array in place, and the path is copied into
        // `dir` before the array goes out of scope.
        dir = mkdtemp(t);
        // The cache lies under a "cache" folder that does not exist yet, so the first open must
        // create it to store a thumbnail.
        thumbs = PrivateFolder{dir / "cache", "thumbs"};
        add_image_commands(d, state, thumbs);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A w x h JPEG file with a horizontal gradient.
    std::string photo(const std::string& name, uint32_t w, uint32_t h) {
        // The red channel rises with x and the green with y. x * 255 / w stays below 256 because x
        // < w.
        auto img = RgbImage::create(w, h).value();
        for (uint32_t y = 0; y < h; ++y) {
            auto row = img.row_mut(y);
            for (uint32_t x = 0; x < w; ++x)
                row[x] = Rgb{uint8_t(x * 255 / w), uint8_t(y * 255 / h), 128};
        }
        // Quality 90 with no metadata. The bytes go straight to disk so the commands read a real
        // file.
        auto jpeg = formats::encode_rgb_jpeg(img, 90, std::nullopt).value();
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                 static_cast<std::streamsize>(jpeg.size()));
        return p.string();
    }

    // The reply lands in `out` only because SyncPlatform answers before dispatch returns. With an
    // asynchronous platform this would return an empty Json.
    Json call(const std::string& cmd, const Json& args) {
        Json out;
        Json msg = {{"cmd", cmd}, {"args", args}};
        // The reply text is parsed back so the tests compare whole answers as JSON objects, such
        // as {"ok": ...} or {"err": "..."}.
        d.dispatch(msg.dump(), [&](Reply r) { out = Json::parse(r.to_text()); });
        return out;
    }
    // Asks the preview server for "/<slot>" with query "v=1" and keeps only the HTTP-style status:
    // 200 when the slot holds a frame, 404 when it does not.
    int preview_status(const std::string& slot) {
        return serve_preview(*state.slots, thumbs, "/" + slot, std::string_view("v=1")).status;
    }

    // The commands over a session of their own with the test filters.
    struct FilterCommands {
        // A session whose filter table is the test factories, so chains may use "add" and "halo"
        // with their failure parameters. The slot map and version counter are separate from the
        // fixture's state.
        AppState st{std::make_shared<SessionCell>(Session::FactoryTable(karvelo::test::test_factories)),
                    std::make_shared<SlotMap>(), std::make_shared<std::atomic<uint64_t>>(0)};
        Dispatcher d;
        // Shares the fixture's platform and thumbnail folder, so it runs synchronously and writes
        // thumbnails where read_cached_thumb looks.
        FilterCommands(Platform& platform, const PrivateFolder& thumbs) : d(platform) {
            add_image_commands(d, st, thumbs);
        }
        Json run(const std::string& cmd, const Json& args) {
            Json out;
            d.dispatch(Json({{"cmd", cmd}, {"args", args}}).dump(), [&](Reply r) { out = Json::parse(r.to_text()); });
            return out;
        }
    };

    fs::path dir;
    PrivateFolder thumbs;
    SyncPlatform platform;
    Dispatcher d{platform};
    AppState state = AppState::create();
};

// The plainest render: no filters, the result image, the fit tier and marks 0. Tests copy it and
// change one field at a time.
const Json BASE_FIT = {{"steps", Json::array()}, {"which", "result"}, {"tier", "fit"}, {"marks", 0}};

TEST_F(ImageCommands, OpenRenderAndTheSlotMap) {
    // Nothing open: the render fails, uses no version, and the chain it carried stays.
    EXPECT_EQ(call("render_base", BASE_FIT), Json({{"err", "no image is open"}}));
    // A missing file answers with "read <path>: " followed by the system's reason. Only the prefix
    // is compared, since the reason text depends on the platform.
    EXPECT_EQ(call("open_image", {{"path", (dir / "missing.jpg").string()}})["err"].get<std::string>().rfind(
                  "read " + (dir / "missing.jpg").string() + ": ", 0),
              0u);

    const std::string a = photo("a.jpg", 400, 300);
    Json info = call("open_image", {{"path", a}});
    ASSERT_TRUE(info.contains("ok")) << info.dump();
    EXPECT_EQ(info["ok"]["name"], "a.jpg");
    EXPECT_EQ(info["ok"]["width"], 400);
    EXPECT_EQ(info["ok"]["bytes"], fs::file_size(a));
    EXPECT_TRUE(info["ok"]["make"].is_null());
    EXPECT_TRUE(info["ok"]["chainError"].is_null());
    // The thumbnail went to the cache at its reduced size.
    auto thumb = read_cached_thumb(thumbs, a);
    ASSERT_TRUE(thumb.has_value());
    auto decoded = formats::decode_jpeg(*thumb);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().image.width(), 160u);
    EXPECT_EQ(decoded.value().image.height(), 120u);

    // The first successful render takes version 1, so the earlier failed render used none. Only
    // the fit tier answers with a 256-bin histogram over all 400 * 300 pixels.
    Json r1 = call("render_base", BASE_FIT);
    ASSERT_TRUE(r1.contains("ok")) << r1.dump();
    EXPECT_EQ(r1["ok"]["slot"], "fit_result");
    EXPECT_EQ(r1["ok"]["version"], 1);
    EXPECT_EQ(r1["ok"]["width"], 400);
    EXPECT_EQ(r1["ok"]["hist"]["total"], 400 * 300);
    EXPECT_EQ(r1["ok"]["hist"]["r"].size(), 256u);

    Json src = BASE_FIT;
    src["which"] = "source";
    src["tier"] = "draft";
    // The draft tier of the source lands in its own slot with the next version, 2.
    Json r2 = call("render_base", src);
    EXPECT_EQ(r2["ok"]["slot"], "draft_source");
    EXPECT_EQ(r2["ok"]["version"], 2);
    // The draft tier halves the 400-pixel width to 200, and a draft answers with a null histogram.
    EXPECT_EQ(r2["ok"]["width"], 200);
    EXPECT_TRUE(r2["ok"]["hist"].is_null());

    // Errors use no version and leave the slots alone.
    Json nine = BASE_FIT;
    nine["steps"] = Json::array();
    for (int i = 0; i < 9; ++i) nine["steps"].push_back({{"filter", "vignette"}, {"params", Json::object()}});
    EXPECT_EQ(call("render_base", nine), Json({{"err", "a chain holds at most 8 filters, got 9"}}));
    Json unknown = BASE_FIT;
    unknown["steps"] = Json::array({{{"filter", "nope"}, {"params", Json::object()}}});
    EXPECT_EQ(call("render_base", unknown), Json({{"err", "unknown filter: nope"}}));
    Json bad_tier = BASE_FIT;
    // Tier names are case-sensitive: "Fit" is refused.
    bad_tier["tier"] = "Fit";
    EXPECT_TRUE(call("render_base", bad_tier).contains("err"));

    // A 100x100 rectangle scaled to 50x50 output. Region renders carry no histogram either.
    Json region = call("render_region", {{"rect", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}}},
                                         {"outW", 50}, {"outH", 50}, {"which", "result"}, {"marks", 3}});
    ASSERT_TRUE(region.contains("ok")) << region.dump();
    EXPECT_EQ(region["ok"]["slot"], "region_result");
    EXPECT_EQ(region["ok"]["version"], 3);
    EXPECT_TRUE(region["ok"]["hist"].is_null());
    Json outside = call("render_region", {{"rect", {0, 0, 401, 10}}, {"outW", 50}, {"outH", 50},
                                          {"which", "source"}, {"marks", 0}});
    EXPECT_TRUE(outside.contains("err"));
    EXPECT_EQ(preview_status("fit_result"), 200);
    EXPECT_EQ(preview_status("draft_source"), 200);
    EXPECT_EQ(preview_status("region_result"), 200);
    EXPECT_EQ(preview_status("region_source"), 404);

    // A file that is not a JPEG: the decoder's error; the old previews stay.
    fs::path text = dir / "notes.jpg";
    // Five text bytes under a .jpg name. The decoder refuses it, and the previews of the photo
    // still open stay servable.
    std::ofstream(text) << "hello";
    EXPECT_TRUE(call("open_image", {{"path", text.string()}}).contains("err"));
    EXPECT_EQ(preview_status("fit_result"), 200);

    // A second photo empties the slot map.
    ASSERT_TRUE(call("open_image", {{"path", photo("b.jpg", 50, 40)}}).contains("ok"));
    EXPECT_EQ(preview_status("fit_result"), 404);
    EXPECT_EQ(call("render_base", BASE_FIT)["ok"]["version"], 4);

    // Closing clears the slots, and closing with nothing open still answers ok with null.
    EXPECT_EQ(call("close_image", Json::object()), Json({{"ok", nullptr}}));
    EXPECT_EQ(preview_status("fit_result"), 404);
    EXPECT_EQ(call("close_image", Json::object()), Json({{"ok", nullptr}}));
}

// A thumbnail folder that is absent, or that cannot be created because a regular file stands where
// its parent should be, must not make the open fail.
TEST_F(ImageCommands, OpenSucceedsWithoutAThumbnailFolder) {
    std::ofstream(dir / "blocker") << "x";
    for (const std::optional<PrivateFolder>& where :
         {std::optional<PrivateFolder>(), std::optional(PrivateFolder{dir / "blocker", "thumbs"})}) {
        Dispatcher other(platform);
        // A dispatcher and state of its own for each case, so the fixture's cache is never
        // touched.
        add_image_commands(other, AppState::create(), where);
        Json out;
        Json msg = {{"cmd", "open_image"}, {"args", {{"path", photo("t.jpg", 30, 20)}}}};
        other.dispatch(msg.dump(), [&](Reply r) { out = Json::parse(r.to_text()); });
        ASSERT_TRUE(out.contains("ok")) << out.dump();
        EXPECT_EQ(out["ok"]["width"], 30);
    }
}

// The test filter "add" with fail_analyze makes the chain's analysis fail. The open must still
// succeed and report that failure in chainError.
TEST_F(ImageCommands, AnOpenWhoseKeptChainFailsToAnalyseAnswersTheNewPhotoWithTheError) {
    FilterCommands other(platform, thumbs);
    auto run = [&](const std::string& cmd, const Json& args) { return other.run(cmd, args); };
    Json failing = BASE_FIT;
    // With no photo the render refuses, yet the chain it carried is kept. The next open analyses
    // it against the new photo.
    failing["steps"] = Json::array({{{"filter", "add"}, {"params", {{"analyze", true}, {"fail_analyze", true}}}}});
    // Without a photo the chain is taken and its analysis waits for one.
    EXPECT_EQ(run("render_base", failing), Json({{"err", "no image is open"}}));

    const std::string b = photo("b.jpg", 60, 40);
    Json info = run("open_image", {{"path", b}});
    ASSERT_TRUE(info.contains("ok")) << info.dump();
    EXPECT_EQ(info["ok"]["name"], "b.jpg");
    EXPECT_EQ(info["ok"]["width"], 60);
    EXPECT_EQ(info["ok"]["height"], 40);
    EXPECT_EQ(info["ok"]["bytes"], fs::file_size(b));
    // The open answers ok, with the analysis error beside the photo's details, and it still writes
    // the thumbnail.
    EXPECT_EQ(info["ok"]["chainError"], "parameter fail_analyze: analysis failed");
    EXPECT_TRUE(read_cached_thumb(thumbs, b).has_value());
    // A page started anew is told of that photo too.
    EXPECT_EQ(run("current_image", Json::object())["ok"]["path"], b);
    // The same steps are analysed again for the new photo rather than kept from before it.
    EXPECT_EQ(run("render_base", failing), Json({{"err", "parameter fail_analyze: analysis failed"}}));
    EXPECT_EQ(run("render_base", BASE_FIT)["ok"]["width"], 60);
}

// What a page started anew is told about the photo the session holds.
TEST_F(ImageCommands, CurrentImageIsThePhotoTheSessionHolds) {
    // With nothing open, current_image answers ok with null.
    EXPECT_EQ(call("current_image", Json::object()), Json({{"ok", nullptr}}));
    const std::string a = photo("a.jpg", 64, 48);
    const Json opened = call("open_image", {{"path", a}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    Json want = opened["ok"];
    // current_image answers the same fields as the open, without chainError and with the full path
    // added.
    want.erase("chainError");
    want["path"] = a;
    EXPECT_EQ(call("current_image", Json::object()), Json({{"ok", want}}));
    // A file that does not decode leaves the photo open, and so its path.
    std::ofstream(dir / "bad.jpg") << "hello";
    EXPECT_TRUE(call("open_image", {{"path", (dir / "bad.jpg").string()}}).contains("err"));
    EXPECT_EQ(call("current_image", Json::object()), Json({{"ok", want}}));
    const std::string b = photo("b.jpg", 30, 20);
    ASSERT_TRUE(call("open_image", {{"path", b}}).contains("ok"));
    EXPECT_EQ(call("current_image", Json::object())["ok"]["path"], b);
    EXPECT_EQ(call("current_image", Json::object())["ok"]["name"], "b.jpg");
    ASSERT_TRUE(call("close_image", Json::object()).contains("ok"));
    EXPECT_EQ(call("current_image", Json::object()), Json({{"ok", nullptr}}));
}

TEST_F(ImageCommands, PreviewSizeRevisions) {
    // The first revision number is taken as a base, since only its increments are checked. Each
    // call raises the revision by one, even before any tier exists.
    const uint64_t r0 = call("set_preview_size", {{"edge", 1600}})["ok"].get<uint64_t>();  // no tiers yet: still +1
    EXPECT_EQ(call("set_preview_size", {{"edge", 0}})["ok"], r0 + 1);
    EXPECT_EQ(call("set_preview_size", {{"edge", 65}})["ok"], r0 + 2);
    EXPECT_EQ(state.session->session.preview_edge(), 65u);
    // Edge 65 is kept as given, while edge 1 is raised to 64 and still counts as a revision. A
    // negative edge is an argument error.
    EXPECT_EQ(call("set_preview_size", {{"edge", 1}})["ok"], r0 + 3);
    EXPECT_EQ(state.session->session.preview_edge(), 64u);
    EXPECT_TRUE(call("set_preview_size", {{"edge", -1}}).contains("err"));
}

// Exports need an open photo, replace an existing file, accept qualities 0 to 255, report size and
// time, and refuse paths that are not absolute.
TEST_F(ImageCommands, Exports) {
    const fs::path out = dir / "out" ;
    fs::create_directories(out);
    const std::string target = (out / "a-edit.jpg").string();
    EXPECT_EQ(call("export_jpeg", {{"path", target}, {"quality", 93}}), Json({{"err", "no image is open"}}));
    EXPECT_FALSE(fs::exists(target));

    ASSERT_TRUE(call("open_image", {{"path", photo("a.jpg", 120, 80)}}).contains("ok"));
    std::ofstream(target) << "old";
    // Quality 0 is accepted, and the export replaces the 3-byte "old" file. Its byte count must
    // match the size on disk.
    Json r = call("export_jpeg", {{"path", target}, {"quality", 0}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["bytes"], fs::file_size(target));
    EXPECT_TRUE(r["ok"]["ms"].is_number_unsigned());
    EXPECT_TRUE(formats::decode_jpeg_file(target).ok());

    // The comparison export needs a split position "at"; with it, quality 255 is accepted. Without
    // it, or with quality 256, the command is refused.
    Json c = call("export_compare_jpeg", {{"path", target}, {"quality", 255}, {"at", 0.5}});
    ASSERT_TRUE(c.contains("ok")) << c.dump();
    EXPECT_EQ(c["ok"]["bytes"], fs::file_size(target));
    EXPECT_TRUE(call("export_jpeg", {{"path", target}, {"quality", 256}}).contains("err"));
    EXPECT_TRUE(call("export_compare_jpeg", {{"path", target}, {"quality", 9}}).contains("err"));  // no "at"

    const std::string nowhere = (dir / "missing" / "x.jpg").string();
    Json w = call("export_jpeg", {{"path", nowhere}, {"quality", 90}});
    // A folder that does not exist gives "write <path>: " followed by the system's text, here the
    // ENOENT message.
    EXPECT_EQ(w, Json({{"err", "write " + nowhere + ": No such file or directory"}}));

    // Only an absolute path names the file the user chose: nothing is written
    // into the process's working folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(out);
    // A relative name, the empty string, and an absolute path with an embedded NUL (explicit
    // length 9) must each be refused by argument validation, for both exports and for open.
    for (const std::string& bad : {std::string("rel.jpg"), std::string(""), std::string("/x/a\0.jpg", 9)}) {
        for (const char* cmd : {"export_jpeg", "export_compare_jpeg", "open_image"}) {
            Json r = call(cmd, {{"path", bad}, {"quality", 90}, {"at", 0.5}});
            ASSERT_TRUE(r.contains("err")) << cmd;
            EXPECT_EQ(r["err"].get<std::string>().rfind(std::string("invalid argument `path` of command `") + cmd, 0), 0u)
                << r.dump();
        }
    }
    fs::current_path(cwd);
    std::size_t files = 0;
    // Only a-edit.jpg may remain: neither the refused paths nor the replacing exports left
    // anything beside it.
    for (auto it = fs::directory_iterator(out); it != fs::directory_iterator(); ++it) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left beside the target
}

// Exporting over the open photo's own file keeps its owner-only mode instead of the mode a new
// file would get.
TEST_F(ImageCommands, AnExportOverTheOpenPrivatePhotoKeepsItPrivate) {
    const std::string p = photo("private.jpg", 120, 80);
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    fs::permissions(p, owner_only);
    ASSERT_TRUE(call("open_image", {{"path", p}}).contains("ok"));
    Json r = call("export_jpeg", {{"path", p}, {"quality", 70}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    // The file is replaced with owner read and write only, and it is a complete, decodable JPEG of
    // the answered size.
    EXPECT_EQ(fs::status(p).permissions(), owner_only);
    EXPECT_EQ(r["ok"]["bytes"], fs::file_size(p));
    EXPECT_TRUE(formats::decode_jpeg_file(p).ok());
}

// A band failure late in the pipeline must abort both kinds of export without touching the
// existing file.
TEST_F(ImageCommands, AnExportWhoseBandFailsWritesNothing) {
    FilterCommands other(platform, thumbs);
    ASSERT_TRUE(other.run("open_image", {{"path", photo("c.jpg", 50, 900)}}).contains("ok"));
    // The last stage runs out of memory in its third band of 256 rows.
    ASSERT_TRUE(other.st.session->session
                    .set_chain({ChainStep{"add", Json{{"v", 5}}}, ChainStep{"halo", Json{{"throw_row", 600}}}})
                    .ok());
    // The photo is 900 rows tall, so the halo step's throw at row 600 falls in rows 512 to 767,
    // its third 256-row band. Work has already started by then.
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const fs::path target = out / "c-edit.jpg";
    std::ofstream(target) << "old";
    // The injected failure comes back as the allocator's error text for both exports.
    EXPECT_EQ(other.run("export_jpeg", {{"path", target.string()}, {"quality", 90}}),
              Json({{"err", "out of memory allocating 0 bytes"}}));
    EXPECT_EQ(other.run("export_compare_jpeg", {{"path", target.string()}, {"quality", 90}, {"at", 0.5}}),
              Json({{"err", "out of memory allocating 0 bytes"}}));
    EXPECT_EQ(fs::file_size(target), 3u) << "the old file stays";
    std::size_t files = 0;
    for (auto it = fs::directory_iterator(out); it != fs::directory_iterator(); ++it) ++files;
    EXPECT_EQ(files, 1u) << "no temporary file";
}

// Bodies on threads of their own, as on the shell's pool.
class ThreadedPlatform : public SyncPlatform {
public:
    // Each body gets a new thread, so the dispatcher may run bodies concurrently. Answers arrive
    // on those threads.
    void run_blocking(Body body, ReplyFn done) override {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([body = std::move(body), done = std::move(done)] { done(body()); });
    }
    // The thread list is swapped out under the lock and joined outside it.
    void join() {
        std::vector<std::thread> t;
        {
            std::lock_guard lock(mutex_);
            t.swap(threads_);
        }
        for (std::thread& th : t) th.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Sixteen renders of four tier and image kinds run concurrently, with a reopen of the same photo
// after the ninth. Each must be answered with a distinct version from 1 to 16.
TEST_F(ImageCommands, RendersInFlightTogetherTakeDistinctVersions) {
    ASSERT_TRUE(call("open_image", {{"path", photo("a.jpg", 300, 200)}}).contains("ok"));
    ThreadedPlatform pool;
    Dispatcher threaded(pool);
    // This dispatcher shares the fixture's state and slot map, so the earlier synchronous open is
    // the photo these renders see.
    add_image_commands(threaded, state, thumbs);
    std::mutex m;
    std::vector<Json> answers;
    // i % 4 cycles through fit and draft of result and source, so there are at most four base
    // slots.
    const char* kinds[][2] = {{"fit", "result"}, {"draft", "result"}, {"fit", "source"}, {"draft", "source"}};
    for (int i = 0; i < 16; ++i) {
        Json args = BASE_FIT;
        args["tier"] = kinds[i % 4][0];
        args["which"] = kinds[i % 4][1];
        args["marks"] = i % 4;
        Json msg = {{"cmd", "render_base"}, {"args", args}};
        threaded.dispatch(msg.dump(), [&](Reply r) {
            std::lock_guard lock(m);
            answers.push_back(Json::parse(r.to_text()));
        });
        // A reopen in the middle empties the slots and competes with renders in flight. It must
        // still succeed.
        if (i == 8) {
            Json open = {{"cmd", "open_image"}, {"args", {{"path", (dir / "a.jpg").string()}}}};
            threaded.dispatch(open.dump(), [&](Reply r) { EXPECT_TRUE(r.ok) << r.error; });
        }
    }
    pool.join();
    // Answers may arrive in any order, so only the set of versions is checked, with no gaps or
    // repeats.
    ASSERT_EQ(answers.size(), 16u);
    std::set<uint64_t> versions;
    for (const Json& a : answers) {
        ASSERT_TRUE(a.contains("ok")) << a.dump();
        versions.insert(a["ok"]["version"].get<uint64_t>());
    }
    EXPECT_EQ(versions.size(), 16u);
    EXPECT_EQ(*versions.begin(), 1u);
    EXPECT_EQ(*versions.rbegin(), 16u);
    // Only the four base slots can ever be written here, and the reopen may have cleared some of
    // them.
    EXPECT_LE(state.slots->size(), 4u);
}

}  // namespace
}  // namespace image_commands_test
}  // namespace karvelo::desktop
