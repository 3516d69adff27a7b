// Equality of filter parameter maps as the chain builder needs it.
#pragma once

#include <nlohmann/json.hpp>

namespace karvelo {

// Deep equality where numbers are equal only when they are of the same kind
// (integer or float) and value: 1 and 1.0 differ, although nlohmann's own ==
// treats them as equal. Non-negative integers compare equal whether they were
// stored signed or unsigned; objects by key set and values; arrays element by
// element.
bool params_equal(const nlohmann::json& a, const nlohmann::json& b) noexcept;

}  // namespace karvelo
