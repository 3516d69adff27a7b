/*
 * Checks how start_files picks photo paths out of command-line arguments, given a working folder.
 * Options are dropped until a "--", after which every argument is a file. Relative names are
 * joined to the folder and normalised, and file URIs are percent-decoded. Arguments that are
 * empty, name no local path or are not valid UTF-8 are skipped without stopping the rest, and the
 * output keeps the argument order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/start_files.h"

namespace karvelo::desktop {
namespace start_files_test {
namespace {

using Paths = std::vector<std::string>;

TEST(StartFiles, FilesAmongTheArguments) {
    struct Case {
        const char* what;
        Paths args;
        Paths want;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"options only", {"--automation", "-v"}, {}},
        {"absolute, in order", {"/p/b.jpg", "--automation", "/p/a.jpg"}, {"/p/b.jpg", "/p/a.jpg"}},
        {"relative to the folder", {"a.jpg", "sub/../b c.jpg", "./d/e.JPG"},
         {"/home/u/pics/a.jpg", "/home/u/pics/b c.jpg", "/home/u/pics/d/e.JPG"}},
        {"parent folders", {"../x.jpg", "/p/./q//r.jpg"}, {"/home/u/x.jpg", "/p/q/r.jpg"}},
        {"after -- every argument is a file", {"--", "-dash.jpg", "--automation"},
         {"/home/u/pics/-dash.jpg", "/home/u/pics/--automation"}},
        {"file URIs", {"file:///p/with%20blank.jpg", "file:///p/%D1%84.jpg"}, {"/p/with blank.jpg", "/p/\u0444.jpg"}},
        {"no local path", {"https://example.com/a.jpg", "/p/a.jpg"}, {"/p/a.jpg"}},
        {"not UTF-8", {"/p/\xff.jpg", "file:///p/%FF.jpg", "/p/ok.jpg"}, {"/p/ok.jpg"}},
        {"empty argument", {"", "/p/a.jpg"}, {"/p/a.jpg"}},
        {"UTF-8 names", {"\u0444\u043e\u0442\u043e.jpg"}, {"/home/u/pics/\u0444\u043e\u0442\u043e.jpg"}},
    };
    // The case name is printed on failure, since several cases expect an empty result.
    for (const Case& c : cases) EXPECT_EQ(start_files(c.args, "/home/u/pics"), c.want) << c.what;
}

}  // namespace
}  // namespace start_files_test
}  // namespace karvelo::desktop
