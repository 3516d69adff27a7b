/*
 * Compares two JSON parameter values recursively. Integers are settled first by value, whatever
 * their signedness tag. Any other pair must share a type tag, then is compared by that type's own
 * rule. Arrays and objects recurse element by element.
 */
#include "engine/param_equal.h"

namespace karvelo {
namespace {

using json = nlohmann::json;

bool is_int(const json& v) noexcept { return v.is_number_integer(); }  // signed or unsigned

bool ints_equal(const json& a, const json& b) noexcept {
    const bool ua = a.is_number_unsigned(), ub = b.is_number_unsigned();
    // Both sides of the same signedness are read at that width, so no conversion can overflow.
    if (ua && ub) return a.get<uint64_t>() == b.get<uint64_t>();
    if (!ua && !ub) return a.get<int64_t>() == b.get<int64_t>();
    // One unsigned, one signed: equal only for the same non-negative value.
    const json& s = ua ? b : a;
    const json& u = ua ? a : b;
    const int64_t sv = s.get<int64_t>();
    // The sign test is needed because uint64_t(-1) equals 2^64 - 1, which would match an unsigned
    // maximum.
    return sv >= 0 && uint64_t(sv) == u.get<uint64_t>();
}

}  // namespace

bool params_equal(const json& a, const json& b) noexcept {
    // This runs before the type check, since nlohmann tags 5 as number_unsigned or number_integer
    // depending on how it was stored.
    if (is_int(a) || is_int(b)) return is_int(a) && is_int(b) && ints_equal(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return true;
        case json::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case json::value_t::number_float:
            // IEEE rules apply: NaN never equals itself, and -0.0 equals 0.0.
            return a.get<double>() == b.get<double>();
        case json::value_t::string:
            return a.get_ref<const json::string_t&>() == b.get_ref<const json::string_t&>();
        case json::value_t::binary:
            return a.get_binary() == b.get_binary();
        case json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!params_equal(a[i], b[i])) return false;
            return true;
        }
        case json::value_t::object: {
            if (a.size() != b.size()) return false;
            // Both maps are ordered by key: walk them side by side.
            auto ib = b.cbegin();
            for (auto ia = a.cbegin(); ia != a.cend(); ++ia, ++ib) {
                // With equal sizes and both maps ordered by key, the first key mismatch means the
                // key sets differ.
                if (ia.key() != ib.key()) return false;
                if (!params_equal(ia.value(), ib.value())) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace karvelo
