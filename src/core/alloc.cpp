#include "core/alloc.h"

#include <atomic>

namespace karvelo {
namespace {
std::atomic<uint64_t> g_countdown{0};
}

void inject_alloc_failure(uint64_t nth) noexcept { g_countdown.store(nth, std::memory_order_relaxed); }

namespace alloc_detail {
bool take_injected_failure() noexcept {
    uint64_t cur = g_countdown.load(std::memory_order_relaxed);
    while (cur != 0) {
        if (g_countdown.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) return cur == 1;
    }
    return false;
}
}  // namespace alloc_detail

}  // namespace karvelo
