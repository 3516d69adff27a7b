// Which code path each pixel kernel runs. The processor is probed once; one
// table then says, for every kernel with a processor-specific build, whether
// it runs that build or its portable one. Every build of a kernel gives the
// same bytes (the same operations per element, in the same order, never
// contracted), so the table decides speed only.
//
// KARVELO_CPU=portable in the environment, read once (the first time a
// kernel asks, which is at start-up), makes every kernel take its portable
// path. Any other value, or none, leaves the choice to the probe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// KARVELO_AVX2_BUILDS is 1 where the compiler can build AVX2 variants of a
// kernel next to its portable one; KARVELO_TARGET_AVX2 marks such a variant.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KARVELO_AVX2_BUILDS 1
#define KARVELO_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define KARVELO_AVX2_BUILDS 0
#define KARVELO_TARGET_AVX2
#endif

namespace karvelo::cpu {

// Every kernel that has a processor-specific build, in table order.
enum class Kernel : uint8_t {
    Blur,        // Gaussian plane blur passes
    Lights,      // tap sums of the highlight filters
    OklabBatch,  // OKLab conversions of pixel runs
    MotionBlur,  // motion blur path sums
    Film,        // film grain lattice rows and blends
    PrintLanes,  // the print filters' ink rows and sRGB encoding (inks, halftone, risograph)
    Resample,    // resampling passes
    JpegYcc,     // RGB to YCbCr of the JPEG writer
};
inline constexpr std::size_t KERNEL_COUNT = 8;

enum class Path : uint8_t { Portable, Avx2 };

// What the processor offers.
struct Features {
    bool avx2 = false;
};

// The probe: what this processor offers (nothing where no variant is built).
Features probe() noexcept;

using Table = std::array<Path, KERNEL_COUNT>;

// The table for the given features and switch value (the text of
// KARVELO_CPU, null when unset): each kernel's AVX2 build where the
// features allow it, or the portable path for all when the value is
// "portable".
Table choose(Features features, const char* setting) noexcept;

// The process's table: choose(probe(), KARVELO_CPU), made once.
const Table& chosen() noexcept;

// The path kernel k runs now: its entry in the table, or Portable while a
// test forces the portable paths.
Path path(Kernel k) noexcept;
inline bool avx2(Kernel k) noexcept { return path(k) == Path::Avx2; }

std::string_view name(Kernel k) noexcept;
std::string_view name(Path p) noexcept;

// Test hook: with `on`, every kernel takes its portable path until called
// with false, so that a test can compare both paths in one process.
// Process-wide; call it while no render runs.
void force_portable(bool on) noexcept;

}  // namespace karvelo::cpu
