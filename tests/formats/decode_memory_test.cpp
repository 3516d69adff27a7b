// The size check of the decoder bounds everything a hostile file can make us
// allocate, libjpeg's own buffers included: a few hundred bytes claiming
// 30000 x 30000 are refused inside a child process whose address space may
// grow by only a few megabytes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "formats/jpeg_decode.h"
#include "jpeg_fixtures.h"

namespace karvelo::formats {
namespace decode_memory_test {
namespace {

std::vector<uint8_t> claiming(std::vector<uint8_t> f, uint16_t w, uint16_t h) {
    for (std::size_t i = 2; i + 9 < f.size(); ++i) {
        if (f[i] == 0xFF && (f[i + 1] == 0xC0 || f[i + 1] == 0xC2)) {
            f[i + 5] = uint8_t(h >> 8), f[i + 6] = uint8_t(h);
            f[i + 7] = uint8_t(w >> 8), f[i + 8] = uint8_t(w);
            return f;
        }
    }
    ADD_FAILURE() << "no frame header";
    return f;
}

uint64_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    uint64_t kb = 0;
    while (status >> key) {
        if (key == "VmSize:") {
            status >> kb;
            return kb * 1024;
        }
    }
    return 0;
}

enum Outcome { Refused = 10, Decoded = 11, OutOfMemoryError = 12, OtherError = 13, NoLimit = 14 };

// Decodes `file` in a child whose address space may grow by `headroom` bytes.
// Refused: the decoder gave `refusal`.
int decode_with_headroom(const std::vector<uint8_t>& file, uint64_t headroom, const std::string& refusal) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        par::ScopedWorkerLimit one(1);  // no worker threads (and stacks) in the child
        const uint64_t now = address_space_bytes();
        rlimit lim{rlim_t(now + headroom), rlim_t(now + headroom)};
        if (now == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(NoLimit);
        auto r = decode_jpeg(file);
        if (r.ok()) _exit(Decoded);
        const std::string msg = r.error().message();
        if (msg == refusal) _exit(Refused);
        _exit(msg.find("memory") != std::string::npos ? OutOfMemoryError : OtherError);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(DecodeMemory, SizeBombFitsInAFewMegabytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves address space of its own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
#endif
    constexpr uint64_t HEADROOM = 8u << 20;
    fixture::JpegSpec s;
    s.width = s.height = 16;
    s.pixels = fixture::random_pixels(16 * 16 * 3, 7);
    const std::vector<uint8_t> small = fixture::encode(s);
    s.progressive = true;
    const std::vector<uint8_t> small_progressive = fixture::encode(s);
    const std::string refusal = "image error: not enough data for a 30000x30000 image";

    // The limit bites: a real 2000 x 2000 photo needs 12 MB for its pixels.
    fixture::JpegSpec big;
    big.width = big.height = 2000;
    big.components = 1;
    big.quality = 50;
    big.pixels = fixture::random_pixels(std::size_t(big.width) * big.height, 8);
    ASSERT_EQ(decode_with_headroom(fixture::encode(big), HEADROOM, refusal), OutOfMemoryError);

    for (const auto* f : {&small, &small_progressive}) {
        const std::vector<uint8_t> bomb = claiming(*f, 30000, 30000);
        ASSERT_LT(bomb.size(), 2000u);
        EXPECT_EQ(decode_with_headroom(bomb, HEADROOM, refusal), Refused);
    }
}

}  // namespace
}  // namespace decode_memory_test
}  // namespace karvelo::formats
