#include "desktop/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <glib.h>

namespace karvelo::desktop {
namespace {

std::string errno_text(int e) { return std::system_category().message(e); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the error.
    int close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

}  // namespace

Result<std::vector<uint8_t>, std::string> read_regular_file(const std::string& path) {
    auto fail = [&](const std::string& why) { return err("read " + path + ": " + why); };
    if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr))
        return fail("the path is not valid UTF-8");
    if (path.find('\0') != std::string::npos) return fail(errno_text(EINVAL));
    // Non-blocking so that opening a FIFO with no writer returns at once.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : "not a regular file");
    std::vector<uint8_t> out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    uint8_t buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target, uint64_t unique) {
    char part[40];
    std::snprintf(part, sizeof part, ".%016llx.tmp", static_cast<unsigned long long>(unique));
    std::filesystem::path tmp = target;
    tmp += part;
    return tmp;
}

Result<void, std::string> write_file_replacing(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
    static std::atomic<uint64_t> counter{0};
    std::random_device rd;
    std::filesystem::path tmp;
    int raw = -1;
    for (int attempt = 0; attempt < 32; ++attempt) {
        uint64_t unique = (static_cast<uint64_t>(rd()) << 32) ^ (static_cast<uint64_t>(getpid()) << 16) ^
                          counter.fetch_add(1);
        tmp = temporary_path_for(target, unique);
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (raw >= 0 || errno != EEXIST) break;
    }
    if (raw < 0) return err("write " + tmp.string() + ": " + errno_text(errno));
    Fd fd(raw);
    auto fail_write = [&](int e) {
        ::unlink(tmp.c_str());
        return err("write " + tmp.string() + ": " + errno_text(e));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_write(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail_write(errno);
    if (fd.close() != 0) return fail_write(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err("rename to " + target.string() + ": " + errno_text(e));
    }
    return {};
}

}  // namespace karvelo::desktop
