// RgbImage: the one pixel type of the system. 8-bit RGB, interleaved, rows top
// first, stride exactly width * 3, both sides between 1 and MAX_IMAGE_SIDE.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/alloc.h"
#include "core/error.h"
#include "core/result.h"

namespace karvelo {

inline constexpr uint32_t MAX_IMAGE_SIDE = 30000;

struct Rgb {
    uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};
static_assert(sizeof(Rgb) == 3 && alignof(Rgb) == 1);

using PixelSlice = std::span<const Rgb>;
using PixelSliceMut = std::span<Rgb>;

struct Rect {
    uint32_t x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Checks the side rules shared by image creation, decoding, resampling and
// encoding: ZeroSize first, then TooLarge for the width, then the height.
Result<void, CoreError> check_image_size(uint32_t width, uint32_t height);

class RgbImage {
public:
    // A black image (every byte 0). Its buffer comes from `pool` when given.
    static Result<RgbImage, CoreError> create(uint32_t width, uint32_t height, BufferPool* pool = nullptr);
    // An image whose pixels are whatever its memory held (old pixels of a
    // reused buffer). Only for passes that write every pixel before anything
    // reads it; the parallel pass then makes the first touch of fresh pages.
    static Result<RgbImage, CoreError> create_uninit(uint32_t width, uint32_t height, BufferPool* pool = nullptr);
    // Takes ownership of an existing buffer without copying it.
    static Result<RgbImage, CoreError> from_raw(uint32_t width, uint32_t height, std::vector<uint8_t> pixels);
    static Result<RgbImage, CoreError> from_buffer(uint32_t width, uint32_t height, LargeBuffer pixels);

    RgbImage(RgbImage&&) noexcept = default;
    RgbImage& operator=(RgbImage&&) noexcept = default;
    RgbImage(const RgbImage&) = delete;
    RgbImage& operator=(const RgbImage&) = delete;

    // A copy of the rectangle.
    Result<RgbImage, CoreError> crop(const Rect& rect) const;
    // A full copy, with a fallible allocation.
    Result<RgbImage, CoreError> try_clone() const;

    uint32_t width() const noexcept { return width_; }
    uint32_t height() const noexcept { return height_; }
    std::size_t stride() const noexcept { return std::size_t(width_) * 3; }
    std::size_t byte_size() const noexcept { return bytes_.size(); }

    PixelSlice row(uint32_t y) const noexcept { return {pixel_ptr() + std::size_t(y) * width_, width_}; }
    PixelSliceMut row_mut(uint32_t y) noexcept { return {pixel_ptr() + std::size_t(y) * width_, width_}; }

    std::span<const uint8_t> bytes() const noexcept { return bytes_.span(); }
    std::span<uint8_t> bytes_mut() noexcept { return bytes_.span(); }
    PixelSlice pixels() const noexcept { return {pixel_ptr(), std::size_t(width_) * height_}; }
    PixelSliceMut pixels_mut() noexcept { return {pixel_ptr(), std::size_t(width_) * height_}; }
    const uint8_t* data() const noexcept { return bytes_.data(); }
    uint8_t* data() noexcept { return bytes_.data(); }

    Rgb at(uint32_t x, uint32_t y) const noexcept { return pixel_ptr()[std::size_t(y) * width_ + x]; }

    // Releases the buffer (the image must not be used afterwards but for
    // destruction or assignment), for instance into a BufferPool.
    LargeBuffer into_raw() && noexcept { return std::move(bytes_); }

    friend bool operator==(const RgbImage& a, const RgbImage& b) {
        return a.width_ == b.width_ && a.height_ == b.height_ && std::ranges::equal(a.bytes_, b.bytes_);
    }

private:
    RgbImage(uint32_t w, uint32_t h, LargeBuffer px) : width_(w), height_(h), bytes_(std::move(px)) {}
    Rgb* pixel_ptr() noexcept { return reinterpret_cast<Rgb*>(bytes_.data()); }
    const Rgb* pixel_ptr() const noexcept { return reinterpret_cast<const Rgb*>(bytes_.data()); }

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    LargeBuffer bytes_;
};

// Hands the image's buffer to the pool (when there is one) for reuse.
inline void recycle(BufferPool* pool, RgbImage&& image) noexcept {
    if (pool != nullptr) pool->give(std::move(image).into_raw());
}

inline PixelSlice as_pixels(std::span<const uint8_t> b) {
    return {reinterpret_cast<const Rgb*>(b.data()), b.size() / 3};
}
inline PixelSliceMut as_pixels(std::span<uint8_t> b) { return {reinterpret_cast<Rgb*>(b.data()), b.size() / 3}; }

}  // namespace karvelo
