#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/fileio.h"
#include "desktop/window_state.h"
#include "temp_dir.h"

namespace karvelo::desktop {
namespace {
namespace fs = std::filesystem;

using test::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
    TempDir dir("files");
    const fs::path file = dir.path / "a.jpg";
    std::ofstream(file) << "JPEGDATA";
    auto ok = read_regular_file(file.string());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(std::string(ok.value().begin(), ok.value().end()), "JPEGDATA");

    const fs::path fifo = dir.path / "pipe.jpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
    };
    const Case cases[] = {{fifo.string()}, {dir.path.string()}, {(dir.path / "missing.jpg").string()},
                          {"/dev/null"}, {dir.path.string() + "/\xff.jpg"}};
    for (const Case& c : cases) {
        auto r = read_regular_file(c.path);  // a FIFO without a writer must not block
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().rfind("read " + c.path + ": ", 0), 0u) << r.error();
    }
}

TEST(WriteFileReplacing, ReplacesAndLeavesNothingBehindOnFailure) {
    TempDir dir("files");
    const fs::path target = dir.path / "out.jpg";
    std::ofstream(target) << "old";
    ASSERT_TRUE(write_file_replacing(target, {'n', 'e', 'w'}).ok());
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(dir.entries(), 1u);

    // Missing folder: the write fails naming the temporary file.
    const fs::path missing = dir.path / "nope" / "a.jpg";
    auto w = write_file_replacing(missing, {'x'});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().rfind("write " + missing.string() + ".", 0), 0u) << w.error();
    EXPECT_NE(w.error().find(".tmp: "), std::string::npos) << w.error();

    // A folder in the way: the rename fails, the temporary file is removed.
    const fs::path blocked = dir.path / "blocked.jpg";
    fs::create_directories(blocked / "inside");
    auto r = write_file_replacing(blocked, {'x'});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("rename to " + blocked.string() + ": ", 0), 0u) << r.error();
    EXPECT_EQ(dir.entries(), 2u);  // out.jpg and the blocking folder only
}

TEST(WindowStateFile, RoundTripAndFallbacks) {
    WindowState s;
    s.width = 1400;
    s.height = 1200;
    s.x = 10;
    s.y = 20;
    s.maximized = true;
    WindowState back = parse_window_state(window_state_json(s));
    EXPECT_EQ(back.width, 1400);
    EXPECT_EQ(back.height, 1200);
    EXPECT_EQ(back.x, std::optional<int>(10));
    EXPECT_TRUE(back.maximized);

    for (const char* bad : {"", "[]", "{\"width\": \"wide\", \"height\": 5}", "{\"width\": -5, \"height\": 900}",
                            "{\"width\": 99999999999, \"height\": 900}"}) {
        WindowState d = parse_window_state(bad);
        EXPECT_EQ(d.width, 1280) << bad;
        EXPECT_EQ(d.height, 1170) << bad;
        EXPECT_FALSE(d.x.has_value()) << bad;
    }
    TempDir dir("files");
    const fs::path file = dir.path / "state" / "window-state.json";
    ASSERT_TRUE(save_window_state(file, s).ok());
    EXPECT_EQ(load_window_state(file)->width, 1400);
    EXPECT_FALSE(load_window_state(dir.path / "none.json").has_value());
}

TEST(WindowStateRestore, ClampsSizeAndDropsPositionsOffEveryMonitor) {
    const std::vector<MonitorArea> screens = {{0, 0, 1920, 1200}, {1920, 0, 1280, 1024}};
    struct Case {
        int w, h;
        std::optional<int> x, y;
        int want_w, want_h;
        bool keeps_position;
    };
    const Case cases[] = {
        {800, 600, 100, 100, 1024, 1170, true},
        {1300, 1200, 100, 100, 1300, 1200, true},
        {1300, 1200, 2000, 50, 1300, 1200, true},     // on the second monitor
        {1300, 1200, 5000, 50, 1300, 1200, false},    // right of both
        {1300, 1200, -1290, 50, 1300, 1200, false},   // only 10 px showing
        {1300, 1200, 100, -2000, 1300, 1200, false},  // above
        {1300, 1200, std::nullopt, std::nullopt, 1300, 1200, false},
    };
    for (const Case& c : cases) {
        WindowState s;
        s.width = c.w;
        s.height = c.h;
        s.x = c.x;
        s.y = c.y;
        WindowState r = restorable_state(s, screens);
        EXPECT_EQ(r.width, c.want_w);
        EXPECT_EQ(r.height, c.want_h);
        EXPECT_EQ(r.x.has_value(), c.keeps_position) << c.x.value_or(0) << "," << c.y.value_or(0);
    }
    WindowState s;
    s.width = 1300;
    s.height = 1200;
    s.x = 0;
    s.y = 0;
    EXPECT_FALSE(restorable_state(s, {}).x.has_value());  // no monitors known
}

}  // namespace
}  // namespace karvelo::desktop
