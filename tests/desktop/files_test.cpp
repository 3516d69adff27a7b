#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/fileio.h"
#include "desktop/jpeg_filter.h"
#include "desktop/window_state.h"
#include "temp_dir.h"

namespace karvelo::desktop {
namespace files_test {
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

TEST(WindowStateRestore, FitsTheWorkAreaOfTheWindowsMonitor) {
    // Work areas: a large primary monitor, a small one to its right, and a
    // laptop screen with a 32 px panel at the top.
    const MonitorArea big{0, 0, 1920, 1200}, small{1920, 0, 1280, 1024}, laptop{0, 32, 1366, 736};
    using Pos = std::optional<int>;
    struct Case {
        std::vector<MonitorArea> areas;
        FrameInsets frame;
        int w, h;
        Pos x, y;
        int want_w, want_h;
        Pos want_x, want_y;
        int min_w, min_h;
    };
    const Case cases[] = {
        // Large enough: the application's minimum holds; a position stays unless the window would reach past the area.
        {{big, small}, {}, 800, 600, 100, 100, 1024, 1170, 100, 30, 1024, 1170},
        {{big, small}, {}, 1300, 1200, 100, 0, 1300, 1200, 100, 0, 1024, 1170},
        // On the smaller monitor the size and the minimum shrink to it, the position moves inside.
        {{big, small}, {}, 1300, 1200, 2000, 50, 1280, 1024, 1920, 0, 1024, 1024},
        // Off every monitor (right, only 10 px showing, above): the position goes, the primary monitor counts.
        {{big, small}, {}, 1300, 1200, 5000, 50, 1300, 1200, Pos{}, Pos{}, 1024, 1170},
        {{big, small}, {}, 1300, 1200, -1290, 50, 1300, 1200, Pos{}, Pos{}, 1024, 1170},
        {{small, big}, {}, 1300, 1200, 100, -2000, 1280, 1024, Pos{}, Pos{}, 1024, 1024},
        // First start on a laptop screen: the height fits the area below the panel, frame included.
        {{laptop}, {}, 1280, 1170, Pos{}, Pos{}, 1280, 736, Pos{}, Pos{}, 1024, 736},
        {{laptop}, {0, 37, 0, 0}, 1280, 1170, Pos{}, Pos{}, 1280, 699, Pos{}, Pos{}, 1024, 699},
        {{laptop}, {4, 37, 4, 4}, 1400, 1222, 40, 30, 1358, 695, 0, 32, 1024, 695},
        {{laptop}, {}, 1333, 1222, 40, 300, 1333, 736, 33, 32, 1024, 736},
        // No monitor known: the application's minimum, no position.
        {{}, {}, 1300, 1200, 0, 0, 1300, 1200, Pos{}, Pos{}, 1024, 1170},
    };
    for (const Case& c : cases) {
        WindowState s;
        s.width = c.w;
        s.height = c.h;
        s.x = c.x;
        s.y = c.y;
        Placement p = restorable_state(s, c.areas, c.frame);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.x.value_or(-1)) + "," +
                     std::to_string(c.y.value_or(-1)) + " top inset " + std::to_string(c.frame.top));
        EXPECT_EQ(p.state.width, c.want_w);
        EXPECT_EQ(p.state.height, c.want_h);
        EXPECT_EQ(p.state.x, c.want_x);
        EXPECT_EQ(p.state.y, c.want_y);
        EXPECT_EQ(p.min_width, c.min_w);
        EXPECT_EQ(p.min_height, c.min_h);
    }
}

TEST(OpenDialogFilter, ShowsJpegNamesInAnyLetterCase) {
    GtkFileFilter* filter = g_object_ref_sink(new_jpeg_file_filter());
    const std::pair<const char*, bool> names[] = {
        {"a.jpg", true},   {"IMG_0001.JPG", true}, {"b.Jpg", true}, {"c.jpEg", true}, {"archive.tar.JPEG", true},
        {"d.png", false},  {"e.jpg.txt", false},   {"f.jpe", false}, {"jpg", false},   {"g.jp", false},
    };
    for (const auto& [name, shown] : names) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, shown) << name;
    }
    g_object_unref(filter);
}

}  // namespace
}  // namespace files_test
}  // namespace karvelo::desktop
