/*
 * Tests the desktop side's file handling: opening only regular files, the readable and web view
 * forms of a path, write_file_replacing in both TempFile modes, the window state file and its
 * placement on monitors, and the open dialog's JPEG filter. Writes are checked for replacing
 * whole, cleaning up on failure, reaching path limits, following links, keeping mode, group and
 * ACLs, and removing stale temporary files. The killed-writer test starts this same program again
 * as a child, which a global initializer turns into an endless writer before any test runs. The
 * access cases build owners, nodes, links and ACLs in a temporary folder and, when a case asks,
 * write from a forked child running as another user.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/fileio.h"
#include "desktop/jpeg_filter.h"
#include "desktop/protocol.h"
#include "desktop/window_state.h"
#include "temp_dir.h"

namespace karvelo::desktop {
namespace files_test {
namespace {
namespace fs = std::filesystem;

using test::TempDir;

// Reads the whole file as bytes; a file that cannot be opened gives the empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A successful open gives the size and a descriptor; pread at offset 0 reads the eight bytes back
// whatever the descriptor's position.
TEST(OpenRegularFile, RefusesWhatIsNotARegularFile) {
    TempDir dir("files");
    const fs::path file = dir.path / "a.jpg";
    std::ofstream(file) << "JPEGDATA";
    auto ok = open_regular_file(file.string());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value().size(), 8u);
    char got[8] = {};
    EXPECT_EQ(::pread(ok.value().fd(), got, 8, 0), 8);
    EXPECT_EQ(std::string(got, 8), "JPEGDATA");

    const fs::path fifo = dir.path / "pipe.jpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string d = dir.path.string();
    struct Case {
        std::string path, shown, reason;
    };
    // Each refusal reads "read <path>: <reason>" with the path in its shown form, where an invalid
    // byte or a NUL becomes U+FFFD. The NUL case is built with an explicit length of 8, since the
    // literal alone would end at the NUL.
    const Case cases[] = {
        {fifo.string(), fifo.string(), "not a regular file"},  // a FIFO without a writer must not block
        {d, d, "Is a directory"},
        {d + "/missing.jpg", d + "/missing.jpg", "No such file or directory"},
        {"/dev/null", "/dev/null", "not a regular file"},
        {d + "/\xff.jpg", d + "/\uFFFD.jpg", "the path is not valid UTF-8"},
        {d + std::string("/a\0b.jpg", 8), d + "/a\uFFFDb.jpg", "the path contains a NUL byte"},
    };
    for (const Case& c : cases) {
        auto r = open_regular_file(c.path);
        ASSERT_FALSE(r.ok()) << c.shown;
        EXPECT_EQ(r.error(), "read " + c.shown + ": " + c.reason);
    }
}

// A path that must be cut comes to 160 characters, each ellipsis counted as one: "/home/u/", 141
// folder bytes, the ellipsis and "/photo.jpg" make 8 + 141 + 1 + 10. A long file name alone is cut
// to 80, its first 40 bytes, the ellipsis and its last 39; with both long the folder keeps 70, so
// 8 + 70 + 1 + 1 + 80 is again 160.
TEST(ShownPath, ReadableAndCutKeepingTheStartAndTheFileName) {
    const std::string long_folder = "/home/u/" + std::string(400, 'd') + "/";
    const std::string long_name = std::string(200, 'n') + ".jpg";
    struct Case {
        std::string path, want;
    };
    // Control bytes (NUL, newline, DEL) are replaced like invalid ones; in the third case the cut
    // sequence and each surrogate byte get a U+FFFD apiece, four in all with "(" kept between.
    const Case cases[] = {
        {"/home/u/a.jpg", "/home/u/a.jpg"},
        {std::string("/x/a\0b\n\x7f.jpg", 12), "/x/a\uFFFDb\uFFFD\uFFFD.jpg"},
        {"/x/\xc3(\xed\xa0\x80.jpg", "/x/\uFFFD(\uFFFD\uFFFD\uFFFD.jpg"},  // a cut sequence and a surrogate
        {"/x/\u00e9t\u00e9.jpg", "/x/\u00e9t\u00e9.jpg"},
        {long_folder + "photo.jpg", "/home/u/" + std::string(141, 'd') + "\u2026/photo.jpg"},
        {"/a/" + long_name, "/a/" + std::string(40, 'n') + "\u2026" + std::string(35, 'n') + ".jpg"},
        {long_folder + long_name,
         "/home/u/" + std::string(70, 'd') + "\u2026/" + std::string(40, 'n') + "\u2026" + std::string(35, 'n') + ".jpg"},
        {std::string(300, 'r'), std::string(40, 'r') + "\u2026" + std::string(39, 'r')},
    };
    for (const Case& c : cases) EXPECT_EQ(shown_path(c.path), c.want) << c.path.substr(0, 60);

    // A path of ten million bytes is shown at the readable length, in one pass.
    const std::string huge = "/" + std::string(10'000'000, 'p') + "/end.jpg";
    // 1 + 150 + 1 + 8 is again 160 characters, however long the folder name.
    const std::string shown = shown_path(huge);
    EXPECT_EQ(shown, "/" + std::string(150, 'p') + "\u2026/end.jpg");
}

// The web view opens a path's own bytes read as UTF-8: a folder is handed
// over only when its path is that already.
TEST(WebViewPath, OnlyAPathOfValidUtf8IsHandedOverAsItStands) {
    // web_view_path hands a path back unchanged when its bytes are valid UTF-8 and otherwise
    // answers the error text; the trace prints it through shown_path so an invalid path stays
    // readable.
    const std::pair<std::string, bool> paths[] = {
        {"/home/u/.local/share/com.dravik.orvex", true},
        {"/home/jos\u00e9/.local/share/com.dravik.orvex", true},
        {"/home/jos\xe9/.local/share/com.dravik.orvex", false},  // Latin-1
        {"/tmp/data\xff/com.dravik.orvex", false},
        {"/x/\xed\xa0\x80", false},  // a surrogate
    };
    for (const auto& [path, handed] : paths) {
        const auto r = web_view_path(path);
        EXPECT_EQ(r.ok(), handed) << shown_path(path);
        if (r.ok()) EXPECT_EQ(r.value(), path);
        else EXPECT_EQ(r.error(), "the path is not valid UTF-8");
    }
}

// Sorted so comparisons do not depend on directory order; dot names are listed too, which is how a
// leftover temporary file shows.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

constexpr TempFile BOTH[] = {TempFile::Unnamed, TempFile::Named};
const char* mode_name(TempFile how) { return how == TempFile::Unnamed ? "unnamed" : "named"; }

TEST(WriteFileReplacing, ReplacesAndLeavesNothingBehindOnFailure) {
    for (TempFile how : BOTH) {
        SCOPED_TRACE(mode_name(how));
        TempDir dir("files");
        const fs::path target = dir.path / "out.jpg";
        std::ofstream(target) << "old";
        // The folder holding only the target shows that a successful write leaves no temporary
        // file.
        ASSERT_TRUE(write_file_replacing(target, {'n', 'e', 'w'}, how).ok());
        EXPECT_EQ(slurp(target), "new");
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"out.jpg"});

        // Every error names the file the caller chose.
        const fs::path missing = dir.path / "nope" / "a.jpg";
        // The parent folder is missing, so the write fails before any rename, and the error names
        // the caller's target, not a temporary file.
        auto w = write_file_replacing(missing, {'x'}, how);
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error(), "write " + missing.string() + ": No such file or directory");

        // A folder in the way: the rename fails, the temporary file is removed.
        const fs::path blocked = dir.path / "blocked.jpg";
        // A non-empty folder stands at the target's name, so renaming a file over it fails.
        fs::create_directories(blocked / "inside");
        auto r = write_file_replacing(blocked, {'x'}, how);
        ASSERT_FALSE(r.ok());
        // Only the prefix is checked (rfind at position 0 answers 0 when the text starts with it),
        // since the reason after it is the system's.
        EXPECT_EQ(r.error().rfind("rename to " + blocked.string() + ": ", 0), 0u) << r.error();
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"blocked.jpg", "out.jpg"}));
    }
}

TEST(WriteFileReplacing, NamesAndPathsUpToTheSystemsLimits) {
    for (TempFile how : BOTH) {
        SCOPED_TRACE(mode_name(how));
        TempDir dir("files");
        // 251 + 4 makes a 255-byte name, the longest single name common Linux file systems take.
        const std::string name255 = std::string(251, 'a') + ".jpg";
        ASSERT_TRUE(write_file_replacing(dir.path / name255, {'1'}, how).ok());
        EXPECT_EQ(slurp(dir.path / name255), "1");

        // Folders of 200-byte names down to a path of exactly 4095 bytes.
        fs::path deep = dir.path;
        while (deep.native().size() + 1 + 200 + 1 + 20 < 4095) deep /= std::string(200, 'f');
        // The loop adds a 200-byte folder only while one more folder and a name of at least 20
        // bytes still fit under 4095, so the last name ends between 21 and 221 bytes, within the
        // name limit; only the whole path sits at its limit, 4095 bytes plus the NUL filling
        // PATH_MAX of 4096.
        fs::create_directories(deep);
        const fs::path longest = deep / std::string(4095 - deep.native().size() - 1, 'z');
        ASSERT_EQ(longest.native().size(), 4095u);
        auto w = write_file_replacing(longest, {'2'}, how);
        ASSERT_TRUE(w.ok()) << w.error();
        EXPECT_EQ(slurp(longest), "2");
        EXPECT_EQ(names_in(deep).size(), 1u);

        // One byte past the name limit: the system's reason, the path shown cut.
        const fs::path too_long = dir.path / (name255 + "x");
        // A 256-byte name fails with the system's reason, and the path is shown cut so the whole
        // message stays under 200 bytes.
        auto t = write_file_replacing(too_long, {'3'}, how);
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error(), "write " + shown_path(too_long.native()) + ": File name too long");
        EXPECT_LT(t.error().size(), 200u);
    }
}

// Each write lands in the file at the end of the link chain and leaves the links in place;
// relative links resolve from the link's own folder, a dangling link gets its file made, and a
// loop fails with the system's reason.
TEST(WriteFileReplacing, WritesThroughSymbolicLinks) {
    TempDir dir("files");
    const fs::path other = dir.path / "other";
    fs::create_directories(dir.path / "sub");
    fs::create_directories(other);
    std::ofstream(dir.path / "real.jpg") << "old";
    std::ofstream(dir.path / "real2.jpg") << "old";
    fs::create_symlink("real.jpg", dir.path / "link.jpg");
    fs::create_symlink("../real2.jpg", dir.path / "sub" / "l1.jpg");
    fs::create_symlink("sub/l1.jpg", dir.path / "l2.jpg");
    fs::create_symlink("created.jpg", dir.path / "dangling.jpg");
    fs::create_symlink(other / "real3.jpg", dir.path / "abs.jpg");
    fs::create_symlink("loop.jpg", dir.path / "loop.jpg");
    struct Case {
        const char* link;
        fs::path written;
    };
    const Case cases[] = {
        {"link.jpg", dir.path / "real.jpg"},       // relative, same folder
        {"l2.jpg", dir.path / "real2.jpg"},        // a chain of two, through a subfolder
        {"dangling.jpg", dir.path / "created.jpg"},  // the file it names is made
        {"abs.jpg", other / "real3.jpg"},          // absolute, into another folder
    };
    for (TempFile how : BOTH) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode_name(how)) + " " + c.link);
            const std::string content = std::string(mode_name(how)) + c.link;
            ASSERT_TRUE(write_file_replacing(dir.path / c.link, std::vector<uint8_t>(content.begin(), content.end()), how).ok());
            EXPECT_TRUE(fs::is_symlink(dir.path / c.link));
            EXPECT_EQ(slurp(c.written), content);
        }
        auto loop = write_file_replacing(dir.path / "loop.jpg", {'x'}, how);
        ASSERT_FALSE(loop.ok());
        EXPECT_EQ(loop.error(), "write " + (dir.path / "loop.jpg").string() + ": Too many levels of symbolic links");
    }
    // Afterwards only the links, the files they lead to, created.jpg made through the dangling
    // link and the two subfolders remain, with no temporary file among them.
    std::vector<std::string> names = {"abs.jpg",  "created.jpg", "dangling.jpg", "l2.jpg",    "link.jpg",
                                      "loop.jpg", "other",       "real.jpg",     "real2.jpg", "sub"};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(dir.path), names);
    EXPECT_EQ(names_in(other), std::vector<std::string>{"real3.jpg"});
}

// Sets the process's umask for a scope.
struct UmaskScope {
    mode_t before;
    // umask installs the new mask and answers the old one, which the destructor puts back for
    // later tests.
    explicit UmaskScope(mode_t mask) : before(::umask(mask)) {}
    ~UmaskScope() { ::umask(before); }
};

// A group other than the process's own that it may give a file: any one for
// root, else one of its supplementary groups; none if it has no such group.
std::optional<gid_t> another_group() {
    // Root may give any group, so it takes 1, or 2 when its own is 1, either way not its own
    // group.
    if (::geteuid() == 0) return ::getegid() == 1 ? 2 : 1;
    // getgroups(0, nullptr) answers the count; the second call fills the list, the resize trims it
    // to what was filled, and a failing call leaves it empty.
    std::vector<gid_t> groups(std::size_t(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(std::size_t(std::max(::getgroups(int(groups.size()), groups.data()), 0)));
    for (gid_t g : groups)
        if (g != ::getegid()) return g;
    return std::nullopt;
}

TEST(WriteFileReplacing, TheNewFileKeepsTheModeAndGroupOfTheOneItReplaces) {
    // Under umask 027 a new file asked for as 0644 gets 0644 & ~027 = 0640, which the cases
    // without an earlier file expect.
    const UmaskScope mask(027);
    const std::optional<gid_t> group = another_group();
    if (!group) std::printf("[ note ] no second group to give a file: the group is not checked\n");
    struct Case {
        const char* name;
        mode_t before;  // 0: no file yet
        bool link;      // the target links to "real.jpg"
        mode_t want;
    };
    const Case cases[] = {
        {"private.jpg", 0600, false, 0600},
        {"group.jpg", 0640, false, 0640},
        {"shared.jpg", 0664, false, 0664},  // wider than the umask allows a new file: kept all the same
        {"link.jpg", 0600, true, 0600},
        {"new.jpg", 0, false, 0640},        // 0644 less the umask
        {"dangling.jpg", 0, true, 0640},
    };
    for (TempFile how : BOTH) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode_name(how)) + " " + c.name);
            TempDir dir("files");
            const fs::path target = dir.path / c.name, file = c.link ? dir.path / "real.jpg" : target;
            // A mode of 0 leaves no earlier file; the group is changed, and later checked, only
            // when another_group found one.
            if (c.before != 0) {
                std::ofstream(file) << "old";
                ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
                if (group) {
                    ASSERT_EQ(::chown(file.c_str(), uid_t(-1), *group), 0);
                }
            }
            if (c.link) fs::create_symlink("real.jpg", target);
            ASSERT_TRUE(write_file_replacing(target, {'n', 'e', 'w'}, how).ok());
            EXPECT_EQ(slurp(file), "new");
            EXPECT_EQ(fs::is_symlink(target), c.link);
            struct stat st {};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // 07777 keeps the permission bits with setuid, setgid and sticky, dropping the file
            // type bits.
            EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << (st.st_mode & 07777);
            if (group && c.before != 0) {
                EXPECT_EQ(st.st_gid, *group);
            }
            std::vector<std::string> names = {c.name};
            if (c.link) names.push_back("real.jpg");
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names_in(dir.path), names);  // no temporary file left
        }
    }
}

// Only a regular file with a name is_temporary_name accepts and that nobody holds locked counts as
// stale; a folder with such a name, a locked file and names that merely look alike all stay.
TEST(WriteFileReplacing, TheNextWriteRemovesStaleTemporaryFilesOnly) {
    TempDir dir("files");
    const std::string stale = temporary_name(0x1234), held = temporary_name(0xabcdef);
    ASSERT_TRUE(is_temporary_name(stale));
    for (const std::string& n : {stale, held, std::string(".karvelo-12345678901g.tmp"), std::string(".karvelo-1.tmp"),
                                 std::string("a.jpg.0123456789abcdef.tmp")})
        std::ofstream(dir.path / n) << "x";
    fs::create_directory(dir.path / temporary_name(0x77));  // not a file: kept
    // A write in progress holds its file locked.
    const int fd = ::open((dir.path / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ASSERT_TRUE(write_file_replacing(dir.path / "out.jpg", {'y'}).ok());
    ::close(fd);
    std::vector<std::string> kept = {temporary_name(0x77), ".karvelo-1.tmp", ".karvelo-12345678901g.tmp", held,
                                     "a.jpg.0123456789abcdef.tmp", "out.jpg"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir.path), kept);
}

// ---- a writer killed at random moments ----------------------------------------

// The contents the writer process puts in turn at its target.
std::vector<uint8_t> killed_content(char which) {
    // 4 << 20 is 4,194,304 bytes; each byte is which + i % 251, so a and b differ at every
    // position and any cut or mix of them matches neither whole, while the size makes one write
    // last long enough to be interrupted.
    std::vector<uint8_t> v(std::size_t(4) << 20);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(which + i % 251);
    return v;
}

// When the test program is started with KARVELO_TEST_WRITER="<mode> <fd>
// <target>", it never reaches the tests: it writes the two contents in turn
// to the target for ever, having said on <fd> that it started.
const bool writer_process = [] {
    // Runs while statics are initialised, before main and gtest; in a normal run the variable is
    // unset and this answers false.
    const char* spec = std::getenv("KARVELO_TEST_WRITER");
    if (spec == nullptr) return false;
    int mode = 0, ready = -1, used = 0;
    // %n stores how many characters were read without counting toward the return value, so the
    // rest of the text, spaces included, is the target; exit code 2 marks a bad spec, 3 a failed
    // signal to the parent.
    if (std::sscanf(spec, "%d %d %n", &mode, &ready, &used) != 2) std::_Exit(2);
    const fs::path target(spec + used);
    const auto a = killed_content('a'), b = killed_content('b');
    const TempFile how = mode == 0 ? TempFile::Unnamed : TempFile::Named;
    // The byte tells the parent that setup, including building both 4 MiB contents, is done, so
    // its timer covers only writing.
    if (::write(ready, "r", 1) != 1) std::_Exit(3);
    // Results are ignored and the loop never ends: only the parent's SIGKILL stops it.
    for (bool first = true;; first = !first) (void)write_file_replacing(target, first ? a : b, how);
}();

// Starts this same executable through /proc/self/exe with the current environment plus the writer
// spec; the pipe's write end is duplicated to descriptor 99, and dup2 clears close-on-exec on that
// copy only, so it alone survives the exec.
pid_t start_writer(TempFile how, const fs::path& target, int& ready_read) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    constexpr int CHILD_FD = 99;
    const std::string spec = "KARVELO_TEST_WRITER=" + std::to_string(how == TempFile::Unnamed ? 0 : 1) + " " +
                             std::to_string(CHILD_FD) + " " + target.string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(spec.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], CHILD_FD);
    char arg0[] = "writer";
    char* argv[] = {arg0, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    // The parent's write end is closed, so a read sees end of file once the child's copy is gone;
    // the caller owns ready_read and closes it.
    ready_read = p[0];
    return pid;
}

// Kills a writer at random moments and checks that the target is always one of three whole
// contents with its mode kept, that what a kill leaves is a private, recognised temporary file,
// and that the next write removes it.
TEST(WriteFileReplacing, AWriterKilledAtAnyMomentLeavesTheTargetWhole) {
    const auto a = killed_content('a'), b = killed_content('b');
    const std::string old_text = "the earlier file";
    const std::vector<uint8_t> old(old_text.begin(), old_text.end());
    std::mt19937 rng(std::random_device{}());
    for (TempFile how : BOTH) {
        SCOPED_TRACE(mode_name(how));
        TempDir dir("files");
        const fs::path target = dir.path / "photo.jpg";
        // The time one write takes here spreads the kills over whole writes.
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(write_file_replacing(target, a, how).ok());
        // one is the time of a single 4 MiB write here; sleeping a uniform 0 to 3 times that
        // spreads the kill over about the first three writes.
        const auto one = std::chrono::steady_clock::now() - t0;
        // The target then holds the short old text, a third acceptable content beside a and b, and
        // the chmod below makes it 0600, which every replacing write must keep.
        ASSERT_TRUE(write_file_replacing(target, old, how).ok());
        // A private target: neither it nor a temporary file a kill leaves,
        // caught at any moment of a write, is readable by anyone else.
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        auto mode_of = [](const fs::path& p) {
            struct stat st {};
            return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
        };
        int left_temporary = 0;
        for (int round = 0; round < 10; ++round) {
            int ready = -1;
            const pid_t pid = start_writer(how, target, ready);
            ASSERT_GT(pid, 0);
            char c = 0;
            pollfd pfd{ready, POLLIN, 0};
            // Waits up to 60 seconds for the writer's byte before giving up.
            ASSERT_EQ(::poll(&pfd, 1, 60'000), 1) << "the writer did not start";
            ASSERT_EQ(::read(ready, &c, 1), 1);
            ::close(ready);
            std::this_thread::sleep_for(std::uniform_real_distribution<double>(0, 3)(rng) * one);
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status));

            const std::string now = slurp(target);
            // Compared whole, so a target cut or mixed at any byte matches none of the three.
            EXPECT_TRUE(now == old_text || now == std::string(a.begin(), a.end()) || now == std::string(b.begin(), b.end()))
                << "round " << round << ": a target of " << now.size() << " bytes";
            EXPECT_EQ(mode_of(target), 0600u) << "round " << round;
            for (const std::string& n : names_in(dir.path)) {
                if (n == "photo.jpg") continue;
                EXPECT_TRUE(is_temporary_name(n)) << n;
                // A leftover may have no bit beyond 0600, so it is never more open than the
                // private target.
                EXPECT_EQ(mode_of(dir.path / n) & ~0600u, 0u) << n << ": " << std::oct << mode_of(dir.path / n);
                ++left_temporary;
                // An unnamed file is given its name only complete, the instant before it is renamed.
                if (how == TempFile::Unnamed) {
                    const std::string left = slurp(dir.path / n);
                    EXPECT_TRUE(left == std::string(a.begin(), a.end()) || left == std::string(b.begin(), b.end()));
                }
            }
            // The next write into the folder removes what the killed one left.
            ASSERT_TRUE(write_file_replacing(dir.path / "next.jpg", {'n'}, how).ok());
            fs::remove(dir.path / "next.jpg");
            EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"photo.jpg"});
        }
        std::printf("[ killed ] %s: one write %.1f ms; of 10 kills, %d left a temporary file\n", mode_name(how),
                    std::chrono::duration<double, std::milli>(one).count(), left_temporary);
    }
}

// ---- who may read the file a write leaves ----------------------------------------

// Numeric ids that no account on the test machine needs to have.
constexpr uid_t USER = 61234;      // an ordinary user; its own group has the same number
constexpr gid_t PHOTOS = 61235;    // a group USER is not in
constexpr uid_t OTHER = 61236;     // another user, its group of the same number
// uid_t(-1) is also the value chown takes as "leave unchanged"; user_of and group_of turn it into
// the effective ids where a real id is needed.
constexpr uid_t SELF = uid_t(-1);  // the test process's own user or group
uid_t user_of(uid_t u) { return u == SELF ? ::geteuid() : u; }
gid_t group_of(gid_t g) { return g == SELF ? ::getegid() : g; }

// An ACL entry, and an ACL in the raw form the system keeps in the
// extended attributes system.posix_acl_access and system.posix_acl_default.
struct AclEntry {
    // id keeps its default in every entry that names no particular user.
    uint16_t tag, perm;
    uint32_t id = 0xFFFFFFFF;
};
// The tag values of the Linux ACL attribute format: owner, named user, owning group, mask and
// others.
constexpr uint16_t OWNER_E = 0x01, NAMED_E = 0x02, GROUP_E = 0x04, MASK_E = 0x10, OTHERS_E = 0x20;
// Builds the attribute little-endian: a 4-byte version of 2, then 8 bytes per entry, tag and
// permissions in two bytes each and the id in four. NAMED_RW's five entries make 4 + 5 × 8 = 44
// bytes; an empty list gives the empty string, which is what xattr_of answers for a file with no
// ACL.
std::string acl_bytes(const std::vector<AclEntry>& entries) {
    std::string out;
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out += char((v >> (8 * i)) & 0xFF);
    };
    if (entries.empty()) return out;
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}
constexpr char ACCESS_ACL[] = "system.posix_acl_access";
constexpr char DEFAULT_ACL[] = "system.posix_acl_default";
// lgetxattr reads the node itself without following a link; a missing attribute or any error gives
// the empty string.
std::string xattr_of(const fs::path& p, const char* name) {
    char buf[1024];
    const ssize_t n = ::lgetxattr(p.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, std::size_t(n));
}
// On failure errno is left from lsetxattr, which callers test for ENOTSUP.
bool set_acl(const fs::path& p, const char* name, const std::vector<AclEntry>& acl) {
    const std::string bytes = acl_bytes(acl);
    return ::lsetxattr(p.c_str(), name, bytes.data(), bytes.size(), 0) == 0;
}

enum class Stands { Nothing, File, Fifo, Socket, Device };
enum class Link {
    None,
    Own,               // the writer's link in the target's folder
    Planted,           // OTHER's link in the target's folder
    FolderOwners,      // the link of the folder's owner
    PlantedBehindOwn,  // the writer's link elsewhere, to OTHER's link in the target's folder
};
enum class Writes { Export, Thumbnail, WindowState };

// Cases set only the fields they change through designated initializers; the defaults describe a
// 0644 file of the test's own user in a 0755 folder, exported by the test process.
struct AccessCase {
    const char* what;
    bool root = false;  // its owners, nodes or writer need root
    bool acls = false;  // it needs a file system with ACLs
    // The target's folder (mode 0: made by the write) and what stands at the
    // target, or for a link at the file it leads to.
    mode_t folder_mode = 0755;
    uid_t folder_owner = SELF;
    bool folder_link = false;  // the folder's name is a link to a folder of the writer's
    std::vector<AclEntry> folder_default = {};
    Stands stands = Stands::File;
    mode_t mode = 0644;
    uid_t owner = SELF;
    gid_t group = SELF;
    std::vector<AclEntry> acl = {};
    Link link = Link::None;
    uid_t writer = SELF;  // USER: the write runs as that ordinary user
    Writes writes = Writes::Export;
    // The reason of "write {target}: {reason}", the file then as it was; or what the file is given.
    const char* error = nullptr;
    // For the application's own files, the reason their folder is not used:
    // "create {folder}: {reason}", the folder and the file then as they were.
    const char* refused = nullptr;
    mode_t want_mode = 0;
    uid_t want_owner = SELF;
    gid_t want_group = SELF;
    std::vector<AclEntry> want_acl = {};
    mode_t want_folder_mode = 0;  // 0: as it was
};
// GoogleTest calls PrintTo to show a parameter, so a failing case is named by its what text
// instead of raw bytes.
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.what; }

// Permission 6 is read and write, 4 read only; the mask of 6 lets the named entry for OTHER take
// full effect, and the second list differs only by the owning group's read.
const std::vector<AclEntry> NAMED_RW = {{OWNER_E, 6}, {NAMED_E, 6, OTHER}, {GROUP_E, 0}, {MASK_E, 6}, {OTHERS_E, 0}};
const std::vector<AclEntry> NAMED_RW_GROUP_R = {
    {OWNER_E, 6}, {NAMED_E, 6, OTHER}, {GROUP_E, 4}, {MASK_E, 6}, {OTHERS_E, 0}};
// Cases marked root need other owners, device nodes or another writer and are skipped otherwise;
// ACL cases skip where the file system keeps none.
const AccessCase ACCESS_CASES[] = {
    {.what = "an ACL: a named user reads and writes, the owning group nothing", .acls = true, .mode = 0660,
     .acl = NAMED_RW, .want_mode = 0660, .want_acl = NAMED_RW},
    {.what = "an ACL, written by a user who may not give the group: the owning group's entry is cleared",
     .root = true, .acls = true, .folder_owner = USER, .mode = 0660, .owner = USER, .group = PHOTOS,
     .acl = NAMED_RW_GROUP_R, .writer = USER, .want_mode = 0660, .want_owner = USER, .want_group = USER,
     .want_acl = NAMED_RW},
    {.what = "no ACL, in a folder whose default ACL names a user: the new file has none either", .acls = true,
     .folder_default = {{OWNER_E, 7}, {NAMED_E, 7, OTHER}, {GROUP_E, 5}, {MASK_E, 7}, {OTHERS_E, 5}},
     .mode = 0640, .want_mode = 0640},
    {.what = "a new file in a folder whose default ACL gives group and others nothing", .acls = true,
     .folder_default = {{OWNER_E, 6}, {GROUP_E, 0}, {OTHERS_E, 0}}, .stands = Stands::Nothing, .want_mode = 0600},
    {.what = "the group of photos, which the writer is not in: the group's bits are cleared", .root = true,
     .folder_owner = USER, .mode = 0640, .owner = USER, .group = PHOTOS, .writer = USER, .want_mode = 0600,
     .want_owner = USER, .want_group = USER},
    {.what = "another user's file, written by root: its owner stays", .root = true, .mode = 0600, .owner = OTHER,
     .group = OTHER, .want_mode = 0600, .want_owner = OTHER, .want_group = OTHER},
    {.what = "a FIFO", .stands = Stands::Fifo, .mode = 0666, .error = "not a regular file"},
    {.what = "a socket", .stands = Stands::Socket, .mode = 0777, .error = "not a regular file"},
    {.what = "a character device", .root = true, .stands = Stands::Device, .mode = 0666, .error = "not a regular file"},
    {.what = "another user's link in a sticky folder everyone may write", .root = true, .folder_mode = 01777,
     .mode = 0600, .link = Link::Planted, .error = "Permission denied"},
    {.what = "another user's link in a sticky folder, reached through the writer's own link", .root = true,
     .folder_mode = 01777, .mode = 0600, .link = Link::PlantedBehindOwn, .error = "Permission denied"},
    {.what = "the writer's own link in a sticky folder", .folder_mode = 01777, .mode = 0600, .link = Link::Own,
     .want_mode = 0600},
    {.what = "the link of a sticky folder's owner", .root = true, .folder_mode = 01777, .folder_owner = OTHER,
     .mode = 0600, .link = Link::FolderOwners, .want_mode = 0600},
    {.what = "a thumbnail, in a cache folder not made yet", .folder_mode = 0, .stands = Stands::Nothing,
     .writes = Writes::Thumbnail, .want_mode = 0600, .want_folder_mode = 0700},
    {.what = "the window state over an earlier version's, in its 0755 folder", .mode = 0644,
     .writes = Writes::WindowState, .want_mode = 0600, .want_folder_mode = 0700},
    {.what = "a thumbnail, in a cache folder of the writer's that everyone may write", .folder_mode = 0777,
     .stands = Stands::Nothing, .writes = Writes::Thumbnail, .want_mode = 0600, .want_folder_mode = 0700},
    {.what = "a link at the thumbnail folder's name, to a folder of the writer's", .folder_link = true,
     .writes = Writes::Thumbnail, .refused = "a symbolic link, not followed"},
    {.what = "another user's state folder, open to all", .root = true, .folder_mode = 0777, .folder_owner = OTHER,
     .owner = OTHER, .group = OTHER, .writes = Writes::WindowState, .refused = "owned by user 61236, not by this user"},
    {.what = "the writer's own link at a thumbnail's name: replaced, not followed", .folder_mode = 0700,
     .link = Link::Own, .writes = Writes::Thumbnail, .want_mode = 0600},
    {.what = "another user's link at the window state's name: replaced, not followed", .root = true,
     .folder_mode = 0700, .link = Link::Planted, .writes = Writes::WindowState, .want_mode = 0600},
};

// Runs `write` as `writer` (in a child process for another user) and answers
// its error, or "" when it succeeded.
template <class F>
std::string write_as(uid_t writer, F write) {
    // Turns the write's result into its error text, or "" on success.
    auto error_of = [&] {
        auto r = write();
        return r.ok() ? std::string() : std::move(r).error();
    };
    if (writer == SELF) return error_of();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Order matters: setgroups and setresgid need the root privilege that setresuid then gives
        // up, and clearing the supplementary groups leaves the writer only the group numbered like
        // its user.
        std::string e = ::setgroups(0, nullptr) == 0 && ::setresgid(writer, writer, writer) == 0 &&
                                ::setresuid(writer, writer, writer) == 0
                            ? error_of()
                            : "cannot become the writer";
        // The child reports through the pipe and leaves by _Exit, so it runs none of the copied
        // process's exit handlers or test reporting.
        if (::write(p[1], e.data(), e.size()) != ssize_t(e.size())) std::_Exit(2);
        std::_Exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[512];
    // Reads until end of file, which comes once the child has exited, the parent's write end being
    // closed above.
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    ::close(p[0]);
    int status = 0;
    // A failed fork, a failed wait or a child not exiting with 0 all give one text, so no partial
    // answer passes for success.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the writer failed";
    return out;
}

class AccessAfterWrite : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessAfterWrite, NobodyGainsAccessTheyHadNot) {
    const AccessCase& c = GetParam();
    if (c.root && ::geteuid() != 0) GTEST_SKIP() << "needs root: other owners, a device node or another writer";
    // Under umask 022 a new file asked for as 0644 stays 0644, so a 0600 expected for a new file
    // comes from the code or a folder's default ACL, not from the mask.
    const UmaskScope mask(022);
    // An export both ways; the application's own files as they are written.
    std::vector<TempFile> hows = {TempFile::Unnamed};
    if (c.writes == Writes::Export) hows.push_back(TempFile::Named);
    for (TempFile how : hows) {
        SCOPED_TRACE(mode_name(how));
        TempDir dir("files");
        ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);  // another writer reaches in
        const fs::path folder = dir.path / "folder", elsewhere = dir.path / "elsewhere";
        fs::create_directory(elsewhere);
        if (c.folder_link) {
            fs::create_directory_symlink(elsewhere, folder);
        } else if (c.folder_mode != 0) {
            fs::create_directory(folder);
        }
        // The application's own files are the thumbnail and the window state; only an export calls
        // write_file_replacing directly.
        const bool own_file = c.writes != Writes::Export;
        const std::string name = c.writes == Writes::Thumbnail     ? thumb_cache_name("/photos/a.jpg")
                                 : c.writes == Writes::WindowState ? WINDOW_STATE_FILE
                                                                   : "out.jpg";
        const bool linked = c.link != Link::None;
        // file is where content sits, in elsewhere when a link leads there; target is the name the
        // write is given; written is where the result is read, the own file's name in folder since
        // a link there is replaced, or for an export the file the link leads to.
        const fs::path file = (linked || c.folder_link ? elsewhere : folder) / name;
        // A link at the name of one of the application's own files is replaced, not written through.
        fs::path target = linked ? folder / (own_file ? name : "link.jpg") : folder / name;
        const fs::path written = own_file ? folder / name : file;
        // Names dir.path/folder for the thumbnail and window state functions, which read and write
        // inside it.
        const PrivateFolder own{dir.path, "folder"};
        auto reads_back = [&] {
            return c.writes == Writes::Thumbnail ? read_cached_thumb(own, "/photos/a.jpg").has_value()
                                                 : load_window_state(own).has_value();
        };

        switch (c.stands) {
            case Stands::Nothing: break;
            case Stands::File:
                std::ofstream(file) << "old";
                ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
                ASSERT_EQ(::chown(file.c_str(), user_of(c.owner), group_of(c.group)), 0);
                if (!c.acl.empty() && !set_acl(file, ACCESS_ACL, c.acl)) {
                    // Only ENOTSUP counts as a file system without ACLs; any other failure fails
                    // the case.
                    ASSERT_EQ(errno, ENOTSUP);
                    GTEST_SKIP() << "the file system of " << dir.path << " keeps no ACLs";
                }
                break;
            case Stands::Fifo:
                ASSERT_EQ(::mkfifo(file.c_str(), c.mode), 0);
                ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
                break;
            case Stands::Socket: {
                const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                ASSERT_LT(file.native().size(), sizeof a.sun_path);
                std::snprintf(a.sun_path, sizeof a.sun_path, "%s", file.c_str());
                ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
                ::close(s);
                ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
                break;
            }
            case Stands::Device:
                if (::mknod(file.c_str(), S_IFCHR | c.mode, makedev(1, 3)) != 0)
                    GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
                ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
                break;
        }
        if (!c.folder_default.empty() && !set_acl(folder, DEFAULT_ACL, c.folder_default)) {
            ASSERT_EQ(errno, ENOTSUP);
            GTEST_SKIP() << "the file system of " << dir.path << " keeps no ACLs";
        }
        if (linked) {
            // The link names file by its full path; lchown then gives the link itself its owner,
            // on which the outcome of the sticky 01777 cases depends.
            fs::create_symlink(file, target);
            const uid_t link_owner = c.link == Link::Planted || c.link == Link::PlantedBehindOwn ? OTHER
                                     : c.link == Link::FolderOwners                             ? c.folder_owner
                                                                                                : SELF;
            ASSERT_EQ(::lchown(target.c_str(), user_of(link_owner), uid_t(-1)), 0);
            // A link of the writer's, outside folder, now leads to the planted one, so the planted
            // link is met only at the second hop.
            if (c.link == Link::PlantedBehindOwn) {
                fs::create_symlink(target, dir.path / "hop.jpg");
                target = dir.path / "hop.jpg";
            }
        }
        // The folder's owner and mode are set after its contents exist, so those were made while
        // it was still the test's own 0755 folder.
        if (c.folder_mode != 0) {
            ASSERT_EQ(::chown(folder.c_str(), user_of(c.folder_owner), uid_t(-1)), 0);
            ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        }
        // Names before the write, compared after a refusal to show nothing was added; a folder the
        // write itself makes has none.
        const std::vector<std::string> before = c.folder_mode != 0 ? names_in(folder) : std::vector<std::string>{};
        // What was planted is not read through.
        if (own_file && (linked || c.refused)) {
            EXPECT_FALSE(reads_back());
        }

        const std::vector<uint8_t> bytes = {'n', 'e', 'w'};
        const std::string error = write_as(c.writer, [&]() -> Result<void, std::string> {
            switch (c.writes) {
                case Writes::Thumbnail: return store_thumb(own, "/photos/a.jpg", bytes);
                case Writes::WindowState: return save_window_state(own, WindowState{});
                case Writes::Export: break;
            }
            return write_file_replacing(target, bytes, how);
        });

        struct stat st {};
        // On a refusal the error must match exactly, and the folder's mode, the node's mode and
        // the old content or node kind stay as they were.
        if (c.error || c.refused) {
            EXPECT_EQ(error, c.refused ? "create " + folder.string() + ": " + c.refused
                                       : "write " + target.string() + ": " + c.error);
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            // In the folder link case stat follows the link to elsewhere, made 0755 under the
            // umask, which equals the default folder_mode.
            EXPECT_EQ(st.st_mode & 07777, c.folder_mode) << std::oct << (st.st_mode & 07777);
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            if (c.stands == Stands::File) {
                EXPECT_EQ(slurp(file), "old");
            } else {
                EXPECT_FALSE(S_ISREG(st.st_mode));
            }
            EXPECT_EQ(names_in(folder), before);  // nothing written
            continue;
        }
        ASSERT_EQ(error, "");
        ASSERT_EQ(::lstat(written.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The window state is written as JSON, not as the bytes given, so its content is checked
        // only by reading it back below.
        if (c.writes != Writes::WindowState) {
            EXPECT_EQ(slurp(written), "new");
        }
        EXPECT_EQ(st.st_mode & 07777, c.want_mode) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, user_of(c.want_owner));
        EXPECT_EQ(st.st_gid, group_of(c.want_group));
        // An empty want_acl gives the empty string: the written file must carry no access ACL
        // attribute at all.
        EXPECT_EQ(xattr_of(written, ACCESS_ACL), acl_bytes(c.want_acl));
        if (own_file) {
            EXPECT_TRUE(reads_back());
        }
        if (own_file && linked) {  // the file the link leads to stays as it was
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_EQ(slurp(file), "old");
            EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
        }
        if (c.want_folder_mode != 0) {
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.want_folder_mode) << std::oct << (st.st_mode & 07777);
        }
        for (const std::string& n : names_in(folder)) EXPECT_FALSE(is_temporary_name(n)) << n;
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, AccessAfterWrite, ::testing::ValuesIn(ACCESS_CASES));

// A round trip keeps size, position and the maximized flag; input that does not parse into sane
// numbers falls back to 1280 by 1170 with no position.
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

    // A wrong type, a negative width and a width past the int range all count as unusable.
    for (const char* bad : {"", "[]", "{\"width\": \"wide\", \"height\": 5}", "{\"width\": -5, \"height\": 900}",
                            "{\"width\": 99999999999, \"height\": 900}"}) {
        WindowState d = parse_window_state(bad);
        EXPECT_EQ(d.width, 1280) << bad;
        EXPECT_EQ(d.height, 1170) << bad;
        EXPECT_FALSE(d.x.has_value()) << bad;
    }
    TempDir dir("files");
    // The base folder is the user's choice: a link there (a cache on another disk) is followed.
    fs::create_directory(dir.path / "disk");
    // state is a link to disk; the PrivateFolder's base goes through it, base and app are made
    // under disk, and the file lands there.
    fs::create_directory_symlink(dir.path / "disk", dir.path / "state");
    const PrivateFolder folder{dir.path / "state" / "base", "app"};
    ASSERT_TRUE(save_window_state(folder, s).ok());
    EXPECT_EQ(load_window_state(folder)->width, 1400);
    EXPECT_TRUE(fs::is_regular_file(dir.path / "disk" / "base" / "app" / WINDOW_STATE_FILE));
    EXPECT_FALSE(load_window_state(PrivateFolder{dir.path, "none"}).has_value());
}

// restorable_state fits the saved size and position into a monitor's work area less the frame
// insets and answers them with the minimum size to set; the first area stands for the primary
// monitor.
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
    // Worked through: 800 × 600 at 100,100 on the big monitor is raised to the minimum 1024 ×
    // 1170, and 100 + 1170 passes 1200, so y moves to 1200 − 1170 = 30. On the small one, 1300 ×
    // 1200 at 2000,50 shrinks to 1280 × 1024 and moves to 1920,0, its left and top edges. At −1290
    // only 10 px show, which counts as off every monitor.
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
        // On the laptop a top inset of 37 leaves 736 − 37 = 699 for height and minimum; insets of
        // 4 on the other three sides give 1366 − 8 = 1358 by 736 − 37 − 4 = 695 at 0,32. A
        // 1333-wide window at x 40 reaches 1373, so x becomes 1366 − 1333 = 33.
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
    // g_object_ref_sink takes over the filter's floating reference, released at the end; .jpg and
    // .jpeg endings match in any letter case, while .jpe, a suffix after .jpg, a bare "jpg" and
    // other types do not.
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
