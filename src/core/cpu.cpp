/*
 * Decides once per process whether each kernel runs its AVX2 build or its portable one. probe()
 * asks the processor, choose() turns that and the KARVELO_CPU text into a per-kernel table,
 * chosen() caches the result, and path() reads it unless the test override is on. KERNELS supplies
 * the names and the table order.
 */
#include "core/cpu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace karvelo::cpu {

namespace {

// Every kernel's name, in Kernel order. Each one's fast build needs AVX2.
struct Entry {
    Kernel kernel;
    std::string_view name;
};

constexpr std::array<Entry, KERNEL_COUNT> KERNELS = {{
    {Kernel::Blur, "blur"},
    {Kernel::Lights, "lights"},
    {Kernel::OklabBatch, "oklab_batch"},
    {Kernel::MotionBlur, "motion_blur"},
    {Kernel::Film, "film"},
    {Kernel::PrintLanes, "print_lanes"},
    {Kernel::Resample, "resample"},
    {Kernel::JpegYcc, "jpeg_ycc"},
}};

// Every lookup indexes KERNELS by the enumerator's value, so each entry must sit at the index of
// its own Kernel.
constexpr bool in_order() {
    for (std::size_t i = 0; i < KERNELS.size(); ++i)
        if (static_cast<std::size_t>(KERNELS[i].kernel) != i) return false;
    return true;
}
static_assert(in_order(), "the kernel table follows the Kernel order");

std::atomic<bool> g_forced{false};

}  // namespace

Features probe() noexcept {
    Features f;
#if KARVELO_AVX2_BUILDS
    // __builtin_cpu_supports needs __builtin_cpu_init to have run first.
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2") != 0;
#endif
    return f;
}

Table choose(Features features, const char* setting) noexcept {
    // Only the exact text "portable" matches; "Portable" or an empty string leaves the choice to
    // the features.
    const bool portable = setting != nullptr && std::strcmp(setting, "portable") == 0;
    Table t{};
    for (const Entry& e : KERNELS) {
        const bool fast = !portable && features.avx2;
        t[static_cast<std::size_t>(e.kernel)] = fast ? Path::Avx2 : Path::Portable;
    }
    return t;
}

const Table& chosen() noexcept {
    // Runs on the first call only, so later changes to KARVELO_CPU have no effect.
    static const Table table = choose(probe(), std::getenv("KARVELO_CPU"));
    return table;
}

Path path(Kernel k) noexcept {
    // Relaxed is enough because the flag guards no other data and is only switched while nothing
    // renders.
    if (g_forced.load(std::memory_order_relaxed)) return Path::Portable;
    return chosen()[static_cast<std::size_t>(k)];
}

std::string_view name(Kernel k) noexcept { return KERNELS[static_cast<std::size_t>(k)].name; }

std::string_view name(Path p) noexcept { return p == Path::Avx2 ? "avx2" : "portable"; }

void force_portable(bool on) noexcept { g_forced.store(on, std::memory_order_relaxed); }

}  // namespace karvelo::cpu
