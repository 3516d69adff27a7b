#include "desktop/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <optional>
#include <random>
#include <system_error>

namespace karvelo::desktop {
namespace {

std::string errno_text(int e) { return std::system_category().message(e); }

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// ---- texts ----------------------------------------------------------------------

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char ELLIPSIS[] = "\xE2\x80\xA6";     // U+2026

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t sequence_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if (!continuation(d)) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = sequence_at(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Valid UTF-8 without control characters.
std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = sequence_at(s, i);
        const auto c = static_cast<unsigned char>(s[i]);
        if (n == 0 || c < 0x20 || c == 0x7F) {
            out += REPLACEMENT;
            i += n == 0 ? 1 : n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t characters(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    return n;
}
// The first (last) n characters of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < s.size(); ++i) {
        if (!continuation(static_cast<unsigned char>(s[i])) && seen++ == n) break;
    }
    return s.substr(0, i);
}
std::string_view last_chars(std::string_view s, std::size_t n) {
    std::size_t i = s.size();
    for (std::size_t seen = 0; i > 0 && seen < n;) {
        --i;
        if (!continuation(static_cast<unsigned char>(s[i]))) ++seen;
    }
    return s.substr(i);
}

// ---- temporary files ------------------------------------------------------------

constexpr std::string_view TEMP_PREFIX = ".karvelo-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::size_t TEMP_DIGITS = 12;

uint64_t next_unique() {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 rng{(uint64_t(std::random_device{}()) << 32) ^ uint64_t(std::random_device{}()) ^
                                     (uint64_t(::getpid()) << 20)};
    return rng() ^ counter.fetch_add(1);
}

// Calls `each` with the name of every entry of the folder, in listing order.
template <class F>
void for_each_entry(int dir, F each) {
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* e = ::readdir(d)) each(static_cast<const char*>(e->d_name));
    ::closedir(d);
}

// Removes the temporary files in the folder that no write holds any more: a
// writer keeps its file locked from before it has a name until it is renamed
// over its target, and a crash releases the lock.
void remove_stale_temporaries(int dir) {
    for_each_entry(dir, [dir](const char* name) {
        if (!is_temporary_name(name)) return;
        Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat held {}, named {};
        if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // still being written
        // Only the file just checked, not one that took its name meanwhile.
        if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            ::unlinkat(dir, name, 0);
    });
}

// The identity the system checks file access against.
uid_t filesystem_uid() noexcept {
    // Asked for an id no user has, it changes nothing and answers the current one.
    return uid_t(::setfsuid(uid_t(-1)));
}

// The rule the system applies when it follows a link itself (protected
// symbolic links): in a sticky folder that everyone may write, a link is
// followed only when the follower or the folder's owner owns it, so nobody
// can aim another user's writes through a link planted in a shared folder.
bool may_follow(const std::filesystem::path& link, const struct stat& st) {
    if (st.st_uid == filesystem_uid()) return true;
    struct stat folder {};
    const std::filesystem::path parent = link.parent_path();
    if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0) return false;
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return st.st_uid == folder.st_uid;
}

// The file a target path stands for: the end of its chain of symbolic links
// (relative links resolved against their own folder), or the path itself.
Result<std::filesystem::path, int> through_links(const std::filesystem::path& target) {
    std::filesystem::path p = target;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) return p;  // a new file, or a dangling link's target
            return err(errno);
        }
        if (!S_ISLNK(st.st_mode)) return p;
        if (!may_follow(p, st)) return err(EACCES);
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        if (n < 0) return err(errno);
        if (std::size_t(n) >= sizeof buf) return err(ENAMETOOLONG);
        const std::filesystem::path link(std::string(buf, std::size_t(n)));
        p = link.is_absolute() ? link : p.parent_path() / link;
    }
    return err(ELOOP);
}

constexpr char ACCESS_ACL[] = "system.posix_acl_access";

// What holds the target's name before the write.
struct Existing {
    enum Kind {
        None,     // nothing: a new file
        Regular,  // a file, whose owner, group, mode and ACL the new one takes over
        Other,    // a folder, or a link that took the name since the chain was resolved:
                  // nothing to take over, the rename decides
        Node,     // a FIFO, a device or a socket: not replaced
    } kind = None;
    struct stat st {};
    std::optional<std::vector<char>> acl;  // the raw access ACL, where the file has one
};

// The access ACL of the file `name` in the folder as the system stores it,
// or none: no ACL, or a file system without ACLs or extended attributes.
Result<std::optional<std::vector<char>>, int> access_acl(int dir, const std::filesystem::path& folder,
                                                         const std::string& name) {
    // Through the folder's descriptor, like every other step; without /proc,
    // by the whole path.
    std::string via = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
    bool whole_path = false;
    for (;;) {
        const ssize_t size = ::lgetxattr(via.c_str(), ACCESS_ACL, nullptr, 0);
        if (size >= 0) {
            std::vector<char> acl(static_cast<std::size_t>(size));
            const ssize_t n = ::lgetxattr(via.c_str(), ACCESS_ACL, acl.data(), acl.size());
            if (n >= 0) {
                acl.resize(std::size_t(n));
                return std::optional(std::move(acl));
            }
            if (errno == ERANGE) continue;  // grown meanwhile
        }
        if (errno == ENODATA || errno == ENOTSUP) return std::optional<std::vector<char>>();
        if (errno == ENOENT && !whole_path) {
            via = (folder / name).native();
            whole_path = true;
            continue;
        }
        if (errno == ENOENT) return std::optional<std::vector<char>>();  // gone meanwhile: nothing to keep
        return err(errno);
    }
}

Result<Existing, int> existing_target(int dir, const std::filesystem::path& folder, const std::string& name,
                                      bool with_acl) {
    Existing e;
    if (::fstatat(dir, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return err(errno);
        return e;
    }
    if (S_ISFIFO(e.st.st_mode) || S_ISCHR(e.st.st_mode) || S_ISBLK(e.st.st_mode) || S_ISSOCK(e.st.st_mode)) {
        e.kind = Existing::Node;
    } else if (!S_ISREG(e.st.st_mode)) {
        e.kind = Existing::Other;
    } else {
        e.kind = Existing::Regular;
        if (with_acl) e.acl = KARVELO_TRY(access_acl(dir, folder, name));
    }
    return e;
}

// Takes the permissions of the owning group's entry (ACL_GROUP_OBJ) out of a
// raw access ACL: a 4-byte version, then entries of a 2-byte tag, 2-byte
// permissions and a 4-byte id, all little-endian.
void clear_owning_group(std::vector<char>& acl) {
    constexpr unsigned GROUP_OBJ = 0x04;
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        const unsigned tag = unsigned(uint8_t(acl[at])) | unsigned(uint8_t(acl[at + 1])) << 8;
        if (tag == GROUP_OBJ) acl[at + 2] = acl[at + 3] = 0;
    }
}

// Gives the temporary file what the file it replaces had, in this order: the
// owner, where the process may give it (root may), the group, the permission
// bits and the access ACL. A group the process may not give is not kept: the
// group's bits (and the owning group's ACL entry) are then cleared, so the
// group the file got is given nothing the old one had. An ACL the file got
// from its folder's default ACL goes when the old file had none. A file
// system without Unix owners, modes or ACLs is no error: a refused owner
// leaves the one the file got, a refused mode the owner-only one.
Result<void, int> take_over(int fd, const Existing& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return err(errno);
    bool group_kept = now.st_gid == old.st.st_gid;
    if (now.st_uid != old.st.st_uid && ::fchown(fd, old.st.st_uid, old.st.st_gid) == 0) {
        group_kept = true;
    } else if (!group_kept) {
        group_kept = ::fchown(fd, uid_t(-1), old.st.st_gid) == 0;
    }
    if (!old.acl && ::fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA && errno != ENOTSUP) return err(errno);
    ::fchmod(fd, old.st.st_mode & (group_kept ? 0777 : 0707));
    if (old.acl) {
        std::vector<char> acl = *old.acl;
        if (!group_kept) clear_owning_group(acl);
        if (::fsetxattr(fd, ACCESS_ACL, acl.data(), acl.size(), 0) != 0 && errno != ENOTSUP) return err(errno);
    }
    return {};
}

// Takes the writer's lock. A file system without locks (some network ones)
// still gets the write: its temporary file is then only unprotected from a
// concurrent writer's clean-up, which makes that write fail, never lose data.
void lock_for_writing(int fd) noexcept {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool write_all(int fd, std::span<const uint8_t> bytes, int& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Opens `name` in the folder `dir` for reading when it is a regular file.
// Non-blocking, so that opening a FIFO with no writer returns at once.
// Errors: "read {shown path}: {reason}".
Result<ReadableFile, std::string> open_regular_at(int dir, const std::string& name, int flags,
                                                  const std::string& path) {
    auto fail = [&](const std::string& why) { return err("read " + shown_path(path) + ": " + why); };
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags));
    if (fd.get() < 0) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : "not a regular file");
    return ReadableFile(fd.release(), uint64_t(st.st_size));
}

}  // namespace

std::string shown_path(std::string_view path) {
    std::string clean = printable(path);
    if (characters(clean) <= SHOWN_PATH_MAX) return clean;
    const std::size_t sep = clean.find_last_of("/\\");
    const std::string_view whole = clean;
    const std::string_view folder = sep == std::string::npos ? std::string_view() : whole.substr(0, sep + 1);
    std::string name(sep == std::string::npos ? whole : whole.substr(sep + 1));
    if (characters(name) > SHOWN_NAME_MAX) {
        const std::size_t half = SHOWN_NAME_MAX / 2;
        name = std::string(first_chars(name, half)) + ELLIPSIS + std::string(last_chars(name, SHOWN_NAME_MAX - half - 1));
    }
    if (characters(folder) + characters(name) <= SHOWN_PATH_MAX) return std::string(folder) + name;
    const std::size_t head = SHOWN_PATH_MAX - 2 - characters(name);
    return std::string(first_chars(folder, head)) + ELLIPSIS + std::string(last_chars(folder, 1)) + name;
}

ReadableFile::~ReadableFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<ReadableFile, std::string> open_regular_file(const std::string& path) {
    auto fail = [&](const std::string& why) { return err("read " + shown_path(path) + ": " + why); };
    if (path.find('\0') != std::string::npos) return fail("the path contains a NUL byte");
    if (!valid_utf8(path)) return fail("the path is not valid UTF-8");
    return open_regular_at(AT_FDCWD, path, 0, path);
}

std::string temporary_name(uint64_t unique) {
    char digits[TEMP_DIGITS + 1];
    std::snprintf(digits, sizeof digits, "%012llx",
                  static_cast<unsigned long long>(unique & ((uint64_t(1) << (4 * TEMP_DIGITS)) - 1)));
    return std::string(TEMP_PREFIX) + digits + std::string(TEMP_SUFFIX);
}

bool is_temporary_name(std::string_view name) noexcept {
    if (name.size() != TEMP_PREFIX.size() + TEMP_DIGITS + TEMP_SUFFIX.size()) return false;
    if (name.substr(0, TEMP_PREFIX.size()) != TEMP_PREFIX || name.substr(name.size() - TEMP_SUFFIX.size()) != TEMP_SUFFIX)
        return false;
    for (char c : name.substr(TEMP_PREFIX.size(), TEMP_DIGITS)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

namespace {

// Where a write puts its file: the folder, open, and the name in it.
struct Place {
    int dir;
    const std::filesystem::path& folder;  // the folder's path, where no descriptor serves
    const std::string& name;
    const std::string& shown;             // the target as messages name it
};

Result<void, std::string> write_at(const Place& at, std::span<const uint8_t> bytes, TempFile how, bool private_file) {
    auto fail = [&](const std::string& why) { return err("write " + at.shown + ": " + why); };
    auto fail_write = [&](int e) { return fail(errno_text(e)); };
    const int dir = at.dir;

    const auto old = existing_target(dir, at.folder, at.name, !private_file);
    if (!old) return fail_write(old.error());
    if (old->kind == Existing::Node) return fail("not a regular file");
    remove_stale_temporaries(dir);

    // A new file is created as any new file in the folder is (0644, less the
    // umask or as the folder's default ACL says) and needs nothing more. One
    // that replaces a file is created readable by its owner only and takes
    // over the old file's attributes once written, before it is named (an
    // unnamed one) or takes the target's place, so no file in the folder is
    // ever more readable than the target.
    const mode_t create_mode = private_file || old->kind != Existing::None ? 0600 : 0644;
    Fd fd;
    std::string temp;  // the temporary file's name once it has one
    if (how == TempFile::Unnamed) {
        fd.reset(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode));
        if (fd.get() < 0) return write_at(at, bytes, TempFile::Named, private_file);
        lock_for_writing(fd.get());
    } else {
        for (int attempt = 0;; ++attempt) {
            temp = temporary_name(next_unique());
            fd.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
            if (fd.get() < 0) {
                if (errno == EEXIST && attempt < 32) continue;
                return fail_write(errno);
            }
            // Locked before anything is written; a cleaner that took the file
            // between its creation and the lock has unlinked it: start again.
            lock_for_writing(fd.get());
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) {
                const int le = errno;
                ::unlinkat(dir, temp.c_str(), 0);
                return fail_write(le);
            }
            if (st.st_nlink > 0) break;
            if (attempt >= 32) return fail_write(EAGAIN);
        }
    }
    auto discard = [&](int e) {
        if (!temp.empty()) ::unlinkat(dir, temp.c_str(), 0);
        return fail_write(e);
    };

    int e = 0;
    if (!write_all(fd.get(), bytes, e)) return discard(e);
    // Before the sync, which then covers the attributes as well as the bytes.
    if (old->kind == Existing::Regular && !private_file) {
        const auto taken = take_over(fd.get(), old.value());
        if (!taken) return discard(taken.error());
    }
    if (::fsync(fd.get()) != 0) return discard(errno);

    if (how == TempFile::Unnamed) {
        // Named only now, complete and synced. Linking an unnamed file by its
        // descriptor needs a privilege; its /proc entry does not.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
        for (int attempt = 0;; ++attempt) {
            const std::string candidate = temporary_name(next_unique());
            if (::linkat(AT_FDCWD, self, dir, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temp = candidate;
                break;
            }
            if (errno == EEXIST && attempt < 32) continue;
            if (errno == ENOSPC || errno == EDQUOT || errno == EROFS || errno == EIO) return fail_write(errno);
            // No /proc, or a file system that cannot link it.
            return write_at(at, bytes, TempFile::Named, private_file);
        }
    }

    // Whatever holds the name now, a link included, is replaced, not followed.
    if (::renameat(dir, temp.c_str(), dir, at.name.c_str()) != 0) {
        const int re = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        return err("rename to " + at.shown + ": " + errno_text(re));
    }
    // The rename itself reaches the disk only with the folder.
    if (::fsync(dir) != 0 && errno != EINVAL) return fail_write(errno);
    return {};
}

bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Makes `dir` and any missing folder above it, each readable by its owner
// only; one that exists stays as it is.
Result<void, int> make_folders(const std::filesystem::path& dir) {
    int e = ::mkdir(dir.c_str(), 0700) == 0 ? 0 : errno;
    if (e == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
        KARVELO_TRY(make_folders(dir.parent_path()));
        e = ::mkdir(dir.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (e != 0 && e != EEXIST) return err(e);
    return {};
}

// Opens the folders of `own` one by one below the base, each through the
// descriptor of the one above it. With `make`, a missing one is made and a
// wider one narrowed; without, a missing one answers none.
Result<std::optional<OpenFolder>, std::string> open_private(const PrivateFolder& folder, bool make) {
    std::filesystem::path where = folder.base.empty() ? std::filesystem::path(".") : folder.base;
    auto fail = [&](const std::string& why) { return err(shown_path(where.native()) + ": " + why); };
    auto fail_with = [&](int e) { return fail(errno_text(e)); };
    if (make) {
        if (auto made = make_folders(where); !made) return fail_with(made.error());
    }
    Fd dir(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        if (errno == ENOENT && !make) return std::optional<OpenFolder>();
        return fail_with(errno);
    }
    for (const std::filesystem::path& part : folder.own) {
        const std::string name = part.native();
        if (name.empty()) continue;  // a trailing separator
        where /= part;
        if (!is_plain_name(name)) return fail_with(EINVAL);
        // By a path-only descriptor, which opens what stands at the name, a
        // link or another user's folder included, without following or reading it.
        Fd node(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (node.get() < 0 && errno == ENOENT && make) {
            if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return fail_with(errno);
            node.reset(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (node.get() < 0) {
            if (errno == ENOENT && !make) return std::optional<OpenFolder>();
            return fail_with(errno);
        }
        struct stat st {};
        if (::fstat(node.get(), &st) != 0) return fail_with(errno);
        if (S_ISLNK(st.st_mode)) return fail("a symbolic link, not followed");
        if (!S_ISDIR(st.st_mode)) return fail_with(ENOTDIR);
        if (st.st_uid != filesystem_uid())
            return fail("owned by user " + std::to_string(st.st_uid) + ", not by this user");
        Fd opened(::openat(node.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (opened.get() < 0) return fail_with(errno);
        // One that an earlier version made readable by others.
        if (make && (st.st_mode & 077) != 0 && ::fchmod(opened.get(), st.st_mode & 0700) != 0) return fail_with(errno);
        dir.reset(opened.release());
    }
    return std::optional<OpenFolder>(OpenFolder(dir.release(), std::move(where)));
}

}  // namespace

Result<void, std::string> write_file_replacing(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                                               TempFile how) {
    const std::string shown = shown_path(target.native());
    auto fail_write = [&](int e) { return err("write " + shown + ": " + errno_text(e)); };
    auto real = through_links(target);
    if (!real) return fail_write(real.error());
    const std::filesystem::path folder = real.value().parent_path();
    const std::string name = real.value().filename().native();
    if (name.empty() || name == "." || name == "..") return fail_write(EISDIR);
    // Every step names files relative to the folder, so a path near the
    // system's length limit works as well as a short one.
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail_write(errno);
    return write_at(Place{dir.get(), folder, name, shown}, bytes, how, false);
}

Result<void, std::string> write_private_file(const OpenFolder& folder, const std::string& name,
                                             std::span<const uint8_t> bytes, TempFile how) {
    const std::string shown = shown_path((folder.path() / name).native());
    if (!is_plain_name(name)) return err("write " + shown + ": " + errno_text(EINVAL));
    return write_at(Place{folder.fd(), folder.path(), name, shown}, bytes, how, true);
}

Result<std::vector<uint8_t>, std::string> read_private_file(const OpenFolder& folder, const std::string& name) {
    const std::string path = (folder.path() / name).native();
    ReadableFile file = KARVELO_TRY(open_regular_at(folder.fd(), name, O_NOFOLLOW, path));
    std::vector<uint8_t> bytes(std::size_t(file.size()));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) bytes.resize(bytes.size() + 4096);  // grown since it was opened
        const ssize_t n = ::read(file.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err("read " + shown_path(path) + ": " + errno_text(errno));
        if (n == 0) break;
        done += std::size_t(n);
    }
    bytes.resize(done);
    return bytes;
}

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::string, std::string> web_view_path(const std::filesystem::path& folder) {
    if (!valid_utf8(folder.native())) return err(std::string("the path is not valid UTF-8"));
    return folder.native();
}

Result<OpenFolder, std::string> make_private_folder(const PrivateFolder& folder) {
    auto opened = open_private(folder, true);
    if (!opened) return err(std::move(opened).error());
    return std::move(*opened.value());  // never none when made
}

Result<std::optional<OpenFolder>, std::string> find_private_folder(const PrivateFolder& folder) {
    return open_private(folder, false);
}

std::vector<FolderFile> files_in(const OpenFolder& folder) {
    std::vector<FolderFile> out;
    for_each_entry(folder.fd(), [&](const char* name) {
        struct stat st {};
        if (::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return;
        const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        out.push_back(FolderFile{name, std::chrono::file_clock::from_sys(
                                           std::chrono::sys_time<std::chrono::nanoseconds>(since))});
    });
    return out;
}

void remove_file_in(const OpenFolder& folder, const std::string& name) {
    if (is_plain_name(name)) ::unlinkat(folder.fd(), name.c_str(), 0);
}

}  // namespace karvelo::desktop
