/*
 * Checks RgbImage's size limits, zero fill, raw-buffer length checks, crop bounds and copying, and
 * the text of each CoreError variant. Each failure comes back as an error value inside the result
 * rather than an exception, so the tests read `ok()`, `error().message()`, `kind()` or `as<T>()`.
 * `inject_alloc_failure` makes a chosen later allocation fail, so out-of-memory errors can be
 * tested.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/alloc.h"
#include "core/image.h"

namespace image_test {
using namespace karvelo;

namespace {

struct SizeCase {
    uint32_t w, h;
    const char* message;  // nullptr: must succeed
};

// The zero check runs before the limit check, so {0, 40000} reports zero size. When both sides
// exceed 30000, the width is the side named.
TEST(RgbImage, CreateChecksSidesInOrder) {
    const SizeCase cases[] = {
        {0, 40000, "image has zero width or height"},
        {40000, 0, "image has zero width or height"},
        {40000, 50000, "image side 40000 exceeds the limit of 30000 px"},
        {1, 30001, "image side 30001 exceeds the limit of 30000 px"},
        {30001, 1, "image side 30001 exceeds the limit of 30000 px"},
        {30000, 1, nullptr},
        {1, 30000, nullptr},
    };
    for (const auto& c : cases) {
        auto r = RgbImage::create(c.w, c.h);
        if (c.message) {
            ASSERT_FALSE(r.ok()) << c.w << "x" << c.h;
            EXPECT_EQ(r.error().message(), c.message);
        } else {
            ASSERT_TRUE(r.ok()) << c.w << "x" << c.h;
            // Three bytes per pixel, held in 64 bits: 30000 x 1 x 3 = 90000.
            EXPECT_EQ(r->byte_size(), uint64_t(c.w) * c.h * 3);
        }
    }
    auto tl = RgbImage::create(40000, 50000);
    // The TooLarge payload holds the first side over the limit, here the width of 40000.
    ASSERT_NE(tl.error().as<TooLarge>(), nullptr);
    EXPECT_EQ(tl.error().as<TooLarge>()->side, 40000u);
}

TEST(RgbImage, NewImageIsBlack) {
    auto img = RgbImage::create(17, 5).value();
    for (uint8_t b : img.bytes()) ASSERT_EQ(b, 0);
}

TEST(RgbImage, FromRawChecksLength) {
    // 2 x 2 x 3 = 12 bytes are needed, so a buffer of 11 is refused.
    auto r = RgbImage::from_raw(2, 2, std::vector<uint8_t>(11));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::BufferLength);
    EXPECT_EQ(r.error().message(), "pixel buffer length 11 does not match 2x2x3");
    EXPECT_EQ(RgbImage::from_raw(0, 2, {}).error().kind(), CoreError::Kind::ZeroSize);
    EXPECT_TRUE(RgbImage::from_raw(2, 2, std::vector<uint8_t>(12)).ok());
}

TEST(RgbImage, CropChecksAndCopies) {
    auto img = RgbImage::create(100, 50).value();
    // `i * 7` wraps to a byte, which gives neighbouring pixels different values, so a shifted copy
    // would show.
    for (std::size_t i = 0; i < img.byte_size(); ++i) img.bytes_mut()[i] = uint8_t(i * 7);

    auto out = img.crop({90, 0, 20, 10});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "rectangle 90,0 20x10 does not fit into 100x50");
    EXPECT_EQ(img.crop({0, 0, 0, 10}).error().kind(), CoreError::Kind::RectOutside);
    EXPECT_EQ(img.crop({0, 0, 10, 0}).error().kind(), CoreError::Kind::RectOutside);
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    // Offsets near the uint32 maximum must still be rejected, even where x + w would wrap past
    // zero.
    EXPECT_EQ(img.crop({max, 0, 1, 1}).error().kind(), CoreError::Kind::RectOutside);
    EXPECT_EQ(img.crop({0, max, 1, 1}).error().kind(), CoreError::Kind::RectOutside);

    auto whole = img.crop({0, 0, 100, 50});
    ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(*whole == img);

    auto last = img.crop({99, 49, 1, 1});
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->width(), 1u);
    EXPECT_EQ(last->at(0, 0), img.at(99, 49));

    auto mid = img.crop({3, 4, 5, 6}).value();
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 5; ++x) ASSERT_EQ(mid.at(x, y), img.at(x + 3, y + 4));
}

TEST(RgbImage, AllocationFailureIsAValue) {
    // 10 x 10 x 3 = 300 bytes, which appears in the message.
    inject_alloc_failure(1);
    auto r = RgbImage::create(10, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "out of memory allocating 300 bytes");
    EXPECT_TRUE(RgbImage::create(10, 10).ok());  // one-shot
}

TEST(CoreErrorMessages, AllVariants) {
    EXPECT_EQ(CoreError(SizeMismatch{4, 4, 4, 5}).message(), "images differ in size: 4x4 vs 4x5");
    EXPECT_EQ(CoreError(UnknownFilter{"nope"}).message(), "unknown filter: nope");
    EXPECT_EQ(CoreError(ParamError{"amount", "bad"}).message(), "parameter amount: bad");
    EXPECT_EQ(CoreError(OutOfMemory{2700000000ull}).message(), "out of memory allocating 2700000000 bytes");
}

}  // namespace
}  // namespace image_test
