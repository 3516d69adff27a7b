// The session reuses freed buffers for its next intermediates, export bands
// and decodes; no old pixels of a reused buffer ever reach an output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fixture.h"
#include "reference.h"

namespace karvelo::test {
namespace reuse_test {
namespace {

formats::ExportOptions options() {
    formats::ExportOptions o;
    o.software = "Karvelo test";
    o.quality = 90;
    return o;
}

// Fills every buffer the session keeps with a pattern no render makes.
std::size_t poison(Session& s) {
    for (LargeBuffer& b : s.buffer_pool().kept_buffers())
        if (b.mapped()) std::memset(b.data(), 0xA5, b.capacity());
    return s.buffer_pool().kept();
}

TEST(ReusedBuffers, NeverLeakOldPixels) {
    // Wide enough for export bands of 256 rows to be mapped (reusable) buffers.
    const RgbImage photo = pattern(2800, 600);
    const std::vector<uint8_t> file = jpeg_of(photo);
    Fixture f;
    ASSERT_TRUE(f.session.open(file, "p.jpg").ok());
    const std::vector<std::vector<ChainStep>> chains = {
        {step("add", {{"v", 4}}), step("add", {{"v", -9}}), step("add", {{"v", 30}})},
        {step("halo"), step("add", {{"v", 12}}), step("halo", {{"band", 16}})},
        {step("add", {{"v", -3}}), step("halo", {{"k", 0.002}})},
    };
    for (std::size_t i = 0; i < chains.size(); ++i) {
        ASSERT_TRUE(f.session.set_chain(chains[i]).ok());
        ASSERT_TRUE(f.session.render_base(true, false).ok());  // learns the point filters
        f.session.buffer_pool().clear();
        const auto fresh = export_bytes(f.session, options(), false, 0);
        const auto fresh_cmp = export_bytes(f.session, options(), true, 0.6f);
        const Rect big{100, 50, 2600, 500};
        const RgbImage region = f.session.render_region(big, 2600, 500, true).value();

        ASSERT_GT(poison(f.session), 0u) << i;
        EXPECT_EQ(export_bytes(f.session, options(), false, 0), fresh) << i;
        ASSERT_GT(poison(f.session), 0u) << i;
        EXPECT_EQ(export_bytes(f.session, options(), true, 0.6f), fresh_cmp) << i;
        ASSERT_GT(poison(f.session), 0u) << i;
        EXPECT_TRUE(f.session.render_region(big, 2600, 500, true).value() == region) << i;
    }

    // The decoder writes every byte of a reused buffer too.
    const RgbImage source = f.source().try_clone().value();
    ASSERT_GT(poison(f.session), 0u);
    std::vector<const uint8_t*> kept;
    for (const LargeBuffer& b : f.session.buffer_pool().kept_buffers())
        if (b.mapped()) kept.push_back(b.data());
    ASSERT_TRUE(f.session.open(file, "again.jpg").ok());
    EXPECT_NE(std::find(kept.begin(), kept.end(), f.source().data()), kept.end()) << "decoded into a kept buffer";
    EXPECT_TRUE(f.source() == source);
    EXPECT_EQ(f.session.buffer_pool().kept(), 0u) << "released when the old photo closed";
}

}  // namespace
}  // namespace reuse_test
}  // namespace karvelo::test
