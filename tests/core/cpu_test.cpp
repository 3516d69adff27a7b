/*
 * Checks how the per-kernel path table is chosen from the detected AVX2 feature and the
 * KARVELO_CPU setting. The first test calls the choice as a pure function over a list of cases.
 * The second checks the table the running process uses, then switches the force_portable override
 * on and off again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/cpu.h"

namespace karvelo {
namespace cpu_test {
namespace {

using cpu::Kernel;
using cpu::Path;

TEST(CpuTable, ChoiceFollowsTheFeaturesAndTheSwitch) {
    struct Case {
        bool avx2;
        const char* setting;
        Path want;
    };
    // Only the exact string "portable" selects the portable path on an AVX2 machine; an empty
    // value, "native" and "portable " with a trailing space all keep AVX2. Without AVX2 every
    // setting gives the portable path.
    const Case cases[] = {
        {true, nullptr, Path::Avx2},      {true, "portable", Path::Portable}, {true, "", Path::Avx2},
        {true, "native", Path::Avx2},     {true, "portable ", Path::Avx2},    {false, nullptr, Path::Portable},
        {false, "portable", Path::Portable},
    };
    for (const Case& c : cases) {
        const cpu::Table t = cpu::choose(cpu::Features{c.avx2}, c.setting);
        for (std::size_t k = 0; k < cpu::KERNEL_COUNT; ++k)
            EXPECT_EQ(t[k], c.want) << cpu::name(Kernel(k)) << " avx2 " << c.avx2 << " setting "
                                    << (c.setting ? c.setting : "(unset)");
    }
}

// CI runs this under KARVELO_CPU=portable as well: then every kernel must
// report its portable path.
TEST(CpuTable, ProcessTableHonoursTheSwitch) {
    const char* setting = std::getenv("KARVELO_CPU");
    const bool portable = setting != nullptr && std::strcmp(setting, "portable") == 0;
    // The process table must match choose() fed the probed features and the same environment
    // value, so it is built from exactly these inputs.
    EXPECT_EQ(cpu::chosen(), cpu::choose(cpu::probe(), setting));
    for (std::size_t k = 0; k < cpu::KERNEL_COUNT; ++k) {
        const Kernel kernel = Kernel(k);
        if (portable) {
            EXPECT_EQ(cpu::path(kernel), Path::Portable) << cpu::name(kernel);
        }
        EXPECT_EQ(cpu::path(kernel), cpu::chosen()[k]) << cpu::name(kernel);
    }
    cpu::force_portable(true);
    for (std::size_t k = 0; k < cpu::KERNEL_COUNT; ++k) EXPECT_EQ(cpu::path(Kernel(k)), Path::Portable);
    cpu::force_portable(false);
    for (std::size_t k = 0; k < cpu::KERNEL_COUNT; ++k) EXPECT_EQ(cpu::path(Kernel(k)), cpu::chosen()[k]);
}

}  // namespace
}  // namespace cpu_test
}  // namespace karvelo
