/*
 * Builds and copies RgbImage values, checking that both sides lie in 1..MAX_IMAGE_SIDE and that
 * the buffer holds exactly width * height * 3 bytes. create and create_uninit differ only in how
 * the buffer is filled. from_raw and from_buffer wrap an existing buffer after the same checks.
 * crop and try_clone allocate fresh buffers and report allocation failure as an error.
 */
#include "core/image.h"

#include <cstring>

#include "core/alloc.h"

namespace karvelo {

Result<void, CoreError> check_image_size(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return err(ZeroSize{});
    if (width > MAX_IMAGE_SIDE) return err(TooLarge{width, MAX_IMAGE_SIDE});
    if (height > MAX_IMAGE_SIDE) return err(TooLarge{height, MAX_IMAGE_SIDE});
    return {};
}

namespace {
Result<RgbImage, CoreError> make(uint32_t width, uint32_t height, BufferPool* pool, Fill fill) {
    // Sizes are checked first, so no buffer is requested for a zero or oversized side.
    KARVELO_TRY(check_image_size(width, height));
    LargeBuffer px = KARVELO_TRY(take_buffer(pool, std::size_t(width) * height * 3, fill));
    return RgbImage::from_buffer(width, height, std::move(px));
}
}  // namespace

Result<RgbImage, CoreError> RgbImage::create(uint32_t width, uint32_t height, BufferPool* pool) {
    return make(width, height, pool, Fill::Zero);
}

Result<RgbImage, CoreError> RgbImage::create_uninit(uint32_t width, uint32_t height, BufferPool* pool) {
    return make(width, height, pool, Fill::Unspecified);
}

Result<RgbImage, CoreError> RgbImage::from_raw(uint32_t width, uint32_t height, std::vector<uint8_t> pixels) {
    return from_buffer(width, height, LargeBuffer(std::move(pixels)));
}

Result<RgbImage, CoreError> RgbImage::from_buffer(uint32_t width, uint32_t height, LargeBuffer pixels) {
    auto size_ok = check_image_size(width, height);
    if (!size_ok) return err(std::move(size_ok).error());
    // The 64-bit product keeps a wrapped size from matching a wrong length.
    const uint64_t expected = uint64_t(width) * height * 3;
    if (pixels.size() != expected) return err(BufferLength{pixels.size(), width, height});
    return RgbImage(width, height, std::move(pixels));
}

Result<RgbImage, CoreError> RgbImage::crop(const Rect& r) const {
    // Summing in 64 bits stops x + w from wrapping past 2^32 and slipping through the bounds test.
    if (r.w == 0 || r.h == 0 || uint64_t(r.x) + r.w > width_ || uint64_t(r.y) + r.h > height_)
        return err(RectOutside{r.x, r.y, r.w, r.h, width_, height_});
    if (r.w > MAX_IMAGE_SIDE) return err(TooLarge{r.w, MAX_IMAGE_SIDE});
    if (r.h > MAX_IMAGE_SIDE) return err(TooLarge{r.h, MAX_IMAGE_SIDE});
    LargeBuffer px = KARVELO_TRY(LargeBuffer::allocate(std::size_t(r.w) * r.h * 3, Fill::Unspecified));
    const std::size_t row_bytes = std::size_t(r.w) * 3;
    // Rows are copied one at a time because the source stride is the full width. For x 2, y 1, w 3
    // in a 10-wide image, row k starts at byte (1 + k) * 30 + 6 and 9 bytes are copied.
    for (uint32_t k = 0; k < r.h; ++k) {
        std::memcpy(px.data() + k * row_bytes, bytes_.data() + (std::size_t(r.y) + k) * stride() + std::size_t(r.x) * 3,
                    row_bytes);
    }
    return RgbImage(r.w, r.h, std::move(px));
}

Result<RgbImage, CoreError> RgbImage::try_clone() const {
    LargeBuffer px = KARVELO_TRY(LargeBuffer::allocate(bytes_.size(), Fill::Unspecified));
    // An empty buffer skips memcpy, whose pointers must be valid even for zero bytes.
    if (!bytes_.empty()) std::memcpy(px.data(), bytes_.data(), bytes_.size());
    return RgbImage(width_, height_, std::move(px));
}

}  // namespace karvelo
