// Numeric rules shared by every layer: rounding, saturating conversion and the
// 8-bit code rule. A plain cast of NaN or of an out-of-range float to an
// integer is undefined behaviour, so every such conversion goes through here.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace karvelo {

// Round half away from zero (2.5 -> 3, -2.5 -> -3). NaN stays NaN.
inline double round_half_away(double v) { return std::round(v); }
inline float round_half_away(float v) { return std::round(v); }

// Float to integer with truncation toward zero, saturating at the integer
// type's range; NaN gives 0.
template <class Int, class F>
constexpr Int sat_cast(F v) noexcept {
    static_assert(std::is_integral_v<Int> && std::is_floating_point_v<F>);
    if (!(v == v)) return Int{0};
    using L = std::numeric_limits<Int>;
    // Compare in long double-free terms: the bounds as F may round up, so test
    // with >= against the first value past the range.
    constexpr F hi = static_cast<F>(L::max()) ;  // may round up to max+1
    if (v >= hi) return L::max();
    if constexpr (std::is_signed_v<Int>) {
        constexpr F lo = static_cast<F>(L::min());  // exact: a power of two
        if (v <= lo) return L::min();
    } else {
        if (v <= F(0)) return Int{0};
    }
    return static_cast<Int>(v);
}

// Rounds half away from zero, then converts with saturation.
template <class Int, class F>
constexpr Int sat_round(F v) noexcept {
    return sat_cast<Int>(std::round(v));
}

// A value in [0, 1] as an 8-bit code: v * 255 + 0.5, clamped, truncated.
inline uint8_t unit_to_code(float v) noexcept {
    float c = v * 255.0f + 0.5f;
    if (!(c > 0.0f)) return 0;  // also catches NaN
    if (c >= 255.0f) return 255;
    return static_cast<uint8_t>(c);
}

// A value on the 0..255 scale as an 8-bit code: v + 0.5, clamped, truncated.
inline uint8_t scale255_to_code(float v) noexcept {
    float c = v + 0.5f;
    if (!(c > 0.0f)) return 0;
    if (c >= 255.0f) return 255;
    return static_cast<uint8_t>(c);
}

inline uint8_t unit_to_code(double v) noexcept {
    double c = v * 255.0 + 0.5;
    if (!(c > 0.0)) return 0;
    if (c >= 255.0) return 255;
    return static_cast<uint8_t>(c);
}

inline uint8_t scale255_to_code(double v) noexcept {
    double c = v + 0.5;
    if (!(c > 0.0)) return 0;
    if (c >= 255.0) return 255;
    return static_cast<uint8_t>(c);
}

template <class T>
constexpr T clamp01(T v) noexcept {
    return v < T(0) ? T(0) : (v > T(1) ? T(1) : v);
}

}  // namespace karvelo
