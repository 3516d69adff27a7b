// A fresh directory under /tmp for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace karvelo::desktop::test {

struct TempDir {
    std::filesystem::path path;
    // `tag` names the test file: /tmp/karvelo-<tag>-XXXXXX.
    explicit TempDir(const std::string& tag) {
        std::string t = "/tmp/karvelo-" + tag + "-XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        path = mkdtemp(buf.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::size_t entries() const {
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(path); it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }
};

}  // namespace karvelo::desktop::test
