// The export renders the next band while the encoder takes the current one:
// the file is byte for byte the one encoded from the finished result image,
// and a band that fails fails the export.
#include <gtest/gtest.h>

#include "core/parallel.h"
#include "fixture.h"
#include "reference.h"

namespace karvelo::test {
namespace export_overlap_test {
namespace {

formats::ExportOptions options(uint8_t quality = 90) {
    formats::ExportOptions o;
    o.software = "Karvelo test";
    o.quality = quality;
    return o;
}

TEST(OverlappedExport, SameFileForEveryBandHeightAndWorkerCount) {
    Fixture f(90, 1900);  // several bands of 256 and of 800 rows, the last one short
    for (std::size_t workers : {1u, 8u}) {
        par::ScopedWorkerLimit limit(workers);
        for (uint32_t band : {1u, 16u, 100u}) {
            for (const auto& chain : {std::vector<ChainStep>{step("halo", {{"band", band}})},
                                      std::vector<ChainStep>{step("add", {{"v", 7}}), step("halo", {{"band", band}})},
                                      std::vector<ChainStep>{step("halo", {{"k", 0.02}}), step("add", {{"v", -9}}),
                                                             step("add", {{"v", 30}})}}) {
                ASSERT_TRUE(f.session.set_chain(chain).ok());
                for (bool compare : {false, true}) {
                    EXPECT_EQ(export_bytes(f.session, options(), compare, 0.3f),
                              export_reference(f.session, options(), compare, 0.3f))
                        << workers << " workers, band_rows " << band << ", " << chain.size() << " filters, compare "
                        << compare;
                }
            }
        }
    }
}

TEST(OverlappedExport, BandThatFailsFailsTheExport) {
    Fixture f(60, 1200);  // bands of 256 rows: 0, 256, 512, 768, 1024
    for (std::size_t workers : {1u, 8u}) {
        par::ScopedWorkerLimit limit(workers);
        for (int64_t row : {3, 700, 1199}) {
            ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 5}}), step("halo", {{"throw_row", row}})}).ok());
            for (bool compare : {false, true}) {
                auto r = f.session.export_jpeg(options(), compare, 0.5f);
                ASSERT_FALSE(r.ok()) << row;
                EXPECT_EQ(r.error().message(), "out of memory allocating 0 bytes");
                EXPECT_EQ(f.session.buffer_pool().kept(), 0u) << "released after running out of memory";
            }
        }
        ASSERT_TRUE(f.session.set_chain({step("add", {{"v", 5}}), step("halo")}).ok());
        EXPECT_EQ(export_bytes(f.session, options(), false, 0), export_reference(f.session, options(), false, 0));
    }
}

}  // namespace
}  // namespace export_overlap_test
}  // namespace karvelo::test
