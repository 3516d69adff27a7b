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

Result<RgbImage, CoreError> RgbImage::create(uint32_t width, uint32_t height) {
    KARVELO_TRY(check_image_size(width, height));
    std::vector<uint8_t> px;
    KARVELO_TRY(try_resize(px, std::size_t(width) * height * 3));
    return RgbImage(width, height, std::move(px));
}

Result<RgbImage, CoreError> RgbImage::from_raw(uint32_t width, uint32_t height, std::vector<uint8_t> pixels) {
    auto size_ok = check_image_size(width, height);
    if (!size_ok) return err(std::move(size_ok).error());
    const uint64_t expected = uint64_t(width) * height * 3;
    if (pixels.size() != expected) return err(BufferLength{pixels.size(), width, height});
    return RgbImage(width, height, std::move(pixels));
}

Result<RgbImage, CoreError> RgbImage::crop(const Rect& r) const {
    if (r.w == 0 || r.h == 0 || uint64_t(r.x) + r.w > width_ || uint64_t(r.y) + r.h > height_)
        return err(RectOutside{r.x, r.y, r.w, r.h, width_, height_});
    if (r.w > MAX_IMAGE_SIDE) return err(TooLarge{r.w, MAX_IMAGE_SIDE});
    if (r.h > MAX_IMAGE_SIDE) return err(TooLarge{r.h, MAX_IMAGE_SIDE});
    std::vector<uint8_t> px;
    KARVELO_TRY(try_resize(px, std::size_t(r.w) * r.h * 3));
    const std::size_t row_bytes = std::size_t(r.w) * 3;
    for (uint32_t k = 0; k < r.h; ++k) {
        std::memcpy(px.data() + k * row_bytes, bytes_.data() + (std::size_t(r.y) + k) * stride() + std::size_t(r.x) * 3,
                    row_bytes);
    }
    return RgbImage(r.w, r.h, std::move(px));
}

Result<RgbImage, CoreError> RgbImage::try_clone() const {
    std::vector<uint8_t> px;
    KARVELO_TRY(try_reserve(px, bytes_.size()));
    px.assign(bytes_.begin(), bytes_.end());
    return RgbImage(width_, height_, std::move(px));
}

}  // namespace karvelo
