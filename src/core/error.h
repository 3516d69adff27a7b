// CoreError: the error type of the image model and the filter framework.
// Every variant has a fixed message; outer layers wrap it without changing it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace karvelo {

struct ZeroSize {};
struct TooLarge { uint32_t side; uint32_t limit; };
struct BufferLength { uint64_t len; uint32_t width; uint32_t height; };
struct OutOfMemory { uint64_t bytes; };
struct RectOutside { uint32_t x, y, w, h, image_width, image_height; };
struct SizeMismatch { uint32_t w1, h1, w2, h2; };
struct UnknownFilter { std::string id; };
struct ParamError { std::string name; std::string message; };

class CoreError {
public:
    enum class Kind { ZeroSize, TooLarge, BufferLength, OutOfMemory, RectOutside, SizeMismatch, UnknownFilter, Param };
    using Variant = std::variant<ZeroSize, TooLarge, BufferLength, OutOfMemory, RectOutside, SizeMismatch,
                                 UnknownFilter, ParamError>;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V>>>
    CoreError(V v) : v_(std::move(v)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    const Variant& variant() const noexcept { return v_; }
    template <class V>
    const V* as() const noexcept { return std::get_if<V>(&v_); }
    std::string message() const;

    friend bool operator==(const CoreError& a, const CoreError& b) { return a.message() == b.message() && a.kind() == b.kind(); }

private:
    Variant v_;
};

}  // namespace karvelo
