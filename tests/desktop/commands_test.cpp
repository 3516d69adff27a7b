/*
 * Tests the shell's command layer: a Dispatcher over a recording FakePlatform, with the shell
 * commands added, takes one JSON message at a time and answers it through a callback whose reply
 * becomes {"ok":...} or {"err":...} text. FakePlatform runs blocking bodies on the calling thread,
 * so Fixture::call can demand exactly one reply by the time dispatch returns. The tests cover
 * title forms, which URLs may be opened, folder checks, fixed answers, automation-only commands,
 * dialogs, start files given once, and how failing or throwing async bodies are answered.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "desktop/commands.h"
#include "desktop/config.h"

namespace karvelo::desktop {
namespace commands_test {
namespace {

// Records what the commands ask of the platform instead of acting on a window, so each test reads
// the effects back from its fields.
class FakePlatform : public Platform {
public:
    std::vector<std::string> titles;
    std::vector<std::string> opened;
    bool closed = false;
    // Answered by automation(); Fixture sets it before add_shell_commands runs, and the tests find
    // automation_drop only in a Fixture built with true.
    bool automation_mode = false;
    std::vector<std::vector<std::string>> drops;

    // Runs the body on the calling thread and hands its reply straight to done, so an async
    // command is answered before dispatch returns.
    void run_blocking(Body body, ReplyFn done) override { done(body()); }
    Result<void, std::string> set_title(const std::string& t) override {
        titles.push_back(t);
        return {};
    }
    Result<void, std::string> open_uri(const std::string& u) override {
        opened.push_back(u);
        return {};
    }
    void pick_open_file(ReplyFn done) override { done(Reply::success(nullptr)); }
    void pick_save_file(const std::string& p, ReplyFn done) override { done(Reply::success(p)); }
    void close_window() override { closed = true; }
    bool automation() const override { return automation_mode; }
    void simulate_drop(std::vector<std::string> p) override { drops.push_back(std::move(p)); }
};

struct Fixture {
    FakePlatform platform;
    Dispatcher d{platform};
    explicit Fixture(bool automation = false, std::vector<std::string> start_files = {}) {
        platform.automation_mode = automation;
        add_shell_commands(d, platform, ShellContent{[] { return std::string("[]\n"); }, [] { return std::string("# N"); },
                                                     std::move(start_files)});
    }
    // Returns the reply's JSON text; the check flags a message answered never or twice, where out
    // then holds the empty string or the last reply.
    std::string call(const std::string& message) {
        std::string out;
        int calls = 0;
        d.dispatch(message, [&](Reply r) {
            out = r.to_text();
            ++calls;
        });
        EXPECT_EQ(calls, 1) << message;
        return out;
    }
};

// Without a name the dirty flag is ignored; a name adds an em dash and the name, dirty adds " *".
// An empty name still gets the dash, so two spaces stand before the star.
TEST(DocumentTitle, Forms) {
    EXPECT_EQ(document_title(std::nullopt, false), "Karvelo 0.9.43");
    EXPECT_EQ(document_title(std::nullopt, true), "Karvelo 0.9.43");
    EXPECT_EQ(document_title(std::string("a.jpg"), false), "Karvelo 0.9.43 \u2014 a.jpg");
    EXPECT_EQ(document_title(std::string("a.jpg"), true), "Karvelo 0.9.43 \u2014 a.jpg *");
    EXPECT_EQ(document_title(std::string(""), true), "Karvelo 0.9.43 \u2014  *");
}

TEST(ShellCommands, SetDocTitle) {
    Fixture f;
    EXPECT_EQ(f.call(R"({"cmd":"set_doc_title","args":{"name":null,"dirty":true}})"), R"({"ok":null})");
    EXPECT_EQ(f.call(R"({"cmd":"set_doc_title","args":{"dirty":false}})"), R"({"ok":null})");
    EXPECT_EQ(f.call(R"({"cmd":"set_doc_title","args":{"name":"x.jpg","dirty":true}})"), R"({"ok":null})");
    EXPECT_EQ(f.platform.titles,
              (std::vector<std::string>{"Karvelo 0.9.43", "Karvelo 0.9.43", "Karvelo 0.9.43 \u2014 x.jpg *"}));
    // A malformed argument changes nothing.
    EXPECT_NE(f.call(R"({"cmd":"set_doc_title","args":{"name":"x"}})").find("\"err\""), std::string::npos);
    // A missing dirty flag (the call above) or a name that is not a string is refused before
    // set_title, so the count below stays at three.
    EXPECT_NE(f.call(R"({"cmd":"set_doc_title","args":{"name":5,"dirty":true}})").find("\"err\""), std::string::npos);
    EXPECT_EQ(f.platform.titles.size(), 3u);
}

// Only the site's root URL written exactly, lower case with one trailing slash, is passed on; a
// doubled slash, capitals, a trailing space, a query or another scheme all get the same refusal.
TEST(ShellCommands, OpenExternalOpensOnlyTheSite) {
    Fixture f;
    for (const char* url : {"https://karvelo.app", "https://karvelo.app//", "HTTPS://KARVELO.APP/",
                            "https://karvelo.app/ ", "file:///etc/passwd", "https://karvelo.app/?x"}) {
        EXPECT_EQ(f.call(std::string(R"({"cmd":"open_external","args":{"url":)") + Json(url).dump() + "}}"),
                  R"({"err":"url is not allowed"})")
            << url;
    }
    EXPECT_TRUE(f.platform.opened.empty());
    EXPECT_EQ(f.call(R"({"cmd":"open_external","args":{"url":"https://karvelo.app/"}})"), R"({"ok":null})");
    EXPECT_EQ(f.platform.opened, std::vector<std::string>{"https://karvelo.app/"});
}

TEST(ShellCommands, DirExists) {
    Fixture f;
    char dir[] = "/tmp/karvelo-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/f.jpg";
    std::ofstream(file) << "x";
    const std::string link = std::string(dir) + "/link";
    ASSERT_EQ(symlink(dir, link.c_str()), 0);
    struct Case {
        std::string path;
        const char* want;
    };
    const Case cases[] = {{dir, "true"}, {link, "true"}, {file, "false"}, {std::string(dir) + "/missing", "false"},
                          {"", "false"}};
    for (const Case& c : cases) {
        EXPECT_EQ(f.call(R"({"cmd":"dir_exists","args":{"path":)" + Json(c.path).dump() + "}}"),
                  std::string(R"({"ok":)") + c.want + "}")
            << c.path;
    }
    unlink(link.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

// Names match case-sensitively, args may be left out, and text that is not JSON is refused; the
// schema's newline comes back escaped inside the reply string.
TEST(ShellCommands, FixedAnswersAndUnknownNames) {
    Fixture f;
    EXPECT_EQ(f.call(R"({"cmd":"engine_version","args":{}})"), R"({"ok":"0.9.43"})");
    EXPECT_EQ(f.call(R"({"cmd":"filters_schema"})"), R"({"ok":"[]\n"})");
    EXPECT_EQ(f.call(R"({"cmd":"third_party_notices","args":{}})"), R"({"ok":"# N"})");
    EXPECT_EQ(f.call(R"({"cmd":"Engine_version","args":{}})"), R"({"err":"command Engine_version not found"})");
    EXPECT_NE(f.call("{").find("\"err\""), std::string::npos);
    // Test stand-ins exist only when driven by automation.
    EXPECT_EQ(f.call(R"({"cmd":"automation_drop","args":{"paths":["/a.jpg"]}})"),
              R"({"err":"command automation_drop not found"})");
    Fixture a(true);
    EXPECT_EQ(a.call(R"({"cmd":"automation_drop","args":{"paths":["/a.jpg"]}})"), R"({"ok":null})");
    EXPECT_EQ(a.platform.drops.size(), 1u);
}

TEST(ShellCommands, DialogsAndClose) {
    Fixture f;
    EXPECT_EQ(f.call(R"({"cmd":"dialog_open","args":{}})"), R"({"ok":null})");
    EXPECT_EQ(f.call(R"({"cmd":"dialog_save","args":{"defaultPath":"/p/a.jpg"}})"), R"({"ok":"/p/a.jpg"})");
    EXPECT_EQ(f.call(R"({"cmd":"window_close","args":{}})"), R"({"ok":null})");
    EXPECT_TRUE(f.platform.closed);
}

TEST(ShellCommands, StartFilesAreHandedOutOnce) {
    Fixture f(false, {"/p/a.jpg", "/p/\u0444 b.jpg"});
    EXPECT_EQ(f.call(R"({"cmd":"start_files","args":{}})"), "{\"ok\":[\"/p/a.jpg\",\"/p/\u0444 b.jpg\"]}");
    // A page loaded again (its web process had ended) must not open them a second time.
    EXPECT_EQ(f.call(R"({"cmd":"start_files","args":{}})"), R"({"ok":[]})");
}

// The argument reader runs first and can refuse a call before any body exists; a thrown exception
// is answered with "command work failed: " and a text chosen by its type.
TEST(Dispatcher, AsyncBodiesArgumentsFirstAndFailuresContained) {
    Fixture f;
    int ran = 0;
    f.d.add_async("work", [&](const ArgReader& a) -> Result<Body, std::string> {
        auto n = a.u32("n");
        if (!n.ok()) return err(n.error());
        uint32_t v = n.value();
        return Body([&ran, v]() -> Reply {
            ++ran;
            if (v == 0) throw std::logic_error("broken invariant");
            if (v == 1) throw std::bad_alloc();
            // at(5) on an empty vector throws std::out_of_range, a library exception whose text is
            // never shown.
            if (v == 2) (void)std::vector<int>().at(5);
            // A runtime_error's text is hidden too; only the logic_error's own text is shown, and
            // bad_alloc becomes "out of memory".
            if (v == 5) throw std::runtime_error("basic_string::_M_create");
            return Reply::success(v);
        });
    });
    EXPECT_EQ(f.call(R"({"cmd":"work","args":{"n":3}})"), R"({"ok":3})");
    EXPECT_NE(f.call(R"({"cmd":"work","args":{"n":-3}})").find("\"err\""), std::string::npos);
    EXPECT_EQ(ran, 1);  // the malformed call never ran its body
    // Our own invariant texts are shown; a library's exception text never is.
    EXPECT_EQ(f.call(R"({"cmd":"work","args":{"n":0}})"), R"({"err":"command work failed: broken invariant"})");
    EXPECT_EQ(f.call(R"({"cmd":"work","args":{"n":1}})"), R"({"err":"command work failed: out of memory"})");
    EXPECT_EQ(f.call(R"({"cmd":"work","args":{"n":2}})"), R"({"err":"command work failed: unexpected failure"})");
    EXPECT_EQ(f.call(R"({"cmd":"work","args":{"n":5}})"), R"({"err":"command work failed: unexpected failure"})");
    EXPECT_EQ(f.call(R"({"cmd":"work","args":{"n":4}})"), R"({"ok":4})");
}

}  // namespace
}  // namespace commands_test
}  // namespace karvelo::desktop
