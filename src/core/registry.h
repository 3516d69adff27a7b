// The filter registry: one stateless factory per filter in a fixed, ordered
// table, and the catalogue JSON the page builds its filter panel from.
//
// Adding a filter takes one file, src/core/filters/<id>.cpp, which defines
// the factory and registers it with
//
//   KARVELO_DEFINE_FACTORY(vignette, VignetteFactory)
//
// and one line in the table of registry.cpp, X(vignette), at its place.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/filter.h"
#include "core/params.h"
#include "core/result.h"

namespace karvelo {

class FilterFactory {
public:
    virtual ~FilterFactory() = default;
    // The filter id (static text).
    virtual std::string_view id() const = 0;
    // The filter's schema: built on the first call, the same object later.
    virtual const FilterSchema& schema() const = 0;
    // A filter built from the parameters (read against schema()).
    virtual Result<FilterBox, CoreError> create(const ParamMap& params) const = 0;
};

class FilterRegistry {
public:
    // Every registered factory, in registry order.
    static std::span<const FilterFactory* const> all();
    // The first factory whose id equals `id` byte for byte, or nullptr.
    static const FilterFactory* find(std::string_view id) noexcept;
    // As find, with UnknownFilter when there is none.
    static Result<const FilterFactory*, CoreError> lookup(std::string_view id);
};

// The catalogue document: the schemas of all registered filters in registry
// order, pretty-printed with a two-space indent, ending with one line feed.
std::string build_catalogue_json();
// The same for an explicit list of schemas (used by tests and tools).
std::string catalogue_json(std::span<const FilterSchema* const> schemas);
// One schema as the catalogue's ordered JSON object (member order kept).
nlohmann::ordered_json schema_to_json(const FilterSchema& schema);

// Writes JSON in the catalogue's layout: two-space indent, floats in the
// shortest form that reads back exactly and always with a fractional part,
// non-finite floats as null, integers as integers. No final line feed.
std::string write_catalogue_style(const nlohmann::ordered_json& value);

}  // namespace karvelo

// Defines the accessor the registry table refers to, `<id>_factory()`,
// returning the one shared instance of FactoryType.
#define KARVELO_DEFINE_FACTORY(filter_id, FactoryType)            \
    namespace karvelo::factories {                                \
    const ::karvelo::FilterFactory& filter_id##_factory() {       \
        static const FactoryType instance;                        \
        return instance;                                          \
    }                                                             \
    }
