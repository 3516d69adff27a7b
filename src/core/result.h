// A small result type: a value or an error, never both. Failures are values
// throughout the code base; exceptions stay inside the layer that caught them.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace karvelo {

// Wraps an error so Result can tell it from a value by type, even when T and E are the same type.
template <class E>
struct Err {
    E error;
};

// decay_t removes references and const, so err on a `const std::string&` holds its own
// std::string.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// The variant holds the value at index 0 and the error at index 1. The constructors pick the index
// explicitly, so construction is never ambiguous.
template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Takes any Err<F> whose payload converts to E, as `err(UnknownFilter{...})` does for a
    // CoreError result in registry.cpp.
    template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // The assert checks only in debug builds. Otherwise std::get on the wrong alternative throws
    // std::bad_variant_access.
    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// For results without a value: a default-constructed one is success, and only the Err constructor
// sets failed_ and stores the error.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
    Result(Err<F> e) : e_(std::in_place, E(std::move(e.error))), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { assert(ok()); }

    E& error() & { assert(!ok()); return *e_; }
    const E& error() const& { assert(!ok()); return *e_; }
    E&& error() && { assert(!ok()); return std::move(*e_); }

private:
    std::optional<E> e_;
    bool failed_ = false;
};

}  // namespace karvelo

// Propagates the error of an expression of Result type, or yields its value.
// Usage: auto img = KARVELO_TRY(RgbImage::create(w, h));
#define KARVELO_TRY(expr)                                                   \
    ({                                                                      \
        auto karvelo_try_r_ = (expr);                                       \
        if (!karvelo_try_r_.ok()) return ::karvelo::err(std::move(karvelo_try_r_).error()); \
        std::move(karvelo_try_r_).value();                                  \
    })
