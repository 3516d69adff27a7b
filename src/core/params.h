// Parameter schemas and readers. Every filter describes its parameters once,
// in a FilterSchema built lazily on first use and never changed afterwards.
// The page draws its controls from the schema (through the catalogue) and
// sends back the current values as a JSON object, the ParamMap; filters read
// that object only through param_number, param_bool and param_select, which
// resolve every value against the schema and never fail.
//
// Writing a schema builder:
//
//   FilterSchema build_basic_schema() {
//       using namespace karvelo::schema;
//       return filter("basic", 1, "bas")
//           .add(group("light", "basGroupLight", {
//               slider("exposure", "basExposure", -3, 3, 0.05, 0, SliderUnit::Stops, Signed).with_hint(),
//               ...
//           }))
//           .add(preset("soft", "basPresetSoft", {{"contrast", -20.0}}))
//           .add(dice("contrast").range(-50, 50));
//   }
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace karvelo {

// A filter's parameter values, keyed by parameter id (ordered by key).
using ParamMap = nlohmann::json;

enum class SliderUnit { None, Percent, Degrees, Stops };

// Catalogue name of a unit: "none", "percent", "degrees", "stops".
std::string_view slider_unit_name(SliderUnit u) noexcept;

struct SelectOption {
    std::string id;     // the value stored in the parameter map
    std::string label;  // translation key
    friend bool operator==(const SelectOption&, const SelectOption&) = default;
};

struct HueChip {
    std::string label;  // translation key
    double hue = 0.0;   // degrees
    friend bool operator==(const HueChip&, const HueChip&) = default;
};

struct SliderKind {
    double min = 0.0;
    double max = 1.0;
    double step = 1.0;
    double def = 0.0;
    SliderUnit unit = SliderUnit::None;
    bool is_signed = false;  // the page writes positive values with a plus sign
    bool wrap = false;       // cyclic between min and max
    friend bool operator==(const SliderKind&, const SliderKind&) = default;
};

struct CheckboxKind {
    bool def = false;
    friend bool operator==(const CheckboxKind&, const CheckboxKind&) = default;
};

struct SelectKind {
    std::vector<SelectOption> options;
    std::string def;  // one of the option ids
    friend bool operator==(const SelectKind&, const SelectKind&) = default;
};

struct HueKind {
    double def = 0.0;  // degrees
    std::vector<HueChip> chips;
    friend bool operator==(const HueKind&, const HueKind&) = default;
};

// The control and its numbers; the alternative index is the kind.
using ParamKind = std::variant<SliderKind, CheckboxKind, SelectKind, HueKind>;

// Catalogue name of a kind: "slider", "checkbox", "select", "hue".
std::string_view param_kind_name(const ParamKind& k) noexcept;

// Shown only while parameter `param` of the same filter equals `equals`.
struct VisibleIf {
    std::string param;
    nlohmann::json equals;
    friend bool operator==(const VisibleIf&, const VisibleIf&) = default;
};

// Flags of slider(...): combine with |.
enum SliderFlags : unsigned { Plain = 0u, Signed = 1u, Wrap = 2u };

struct ParamSchema {
    std::string id;     // key in the parameter map
    std::string label;  // translation key
    std::optional<std::string> hint;
    ParamKind kind;
    std::optional<VisibleIf> visible_if;

    const SliderKind* slider() const noexcept { return std::get_if<SliderKind>(&kind); }
    const CheckboxKind* checkbox() const noexcept { return std::get_if<CheckboxKind>(&kind); }
    const SelectKind* select() const noexcept { return std::get_if<SelectKind>(&kind); }
    const HueKind* hue() const noexcept { return std::get_if<HueKind>(&kind); }

    // Builder helpers. with_hint() uses the label key followed by "Hint".
    ParamSchema&& with_hint() && {
        hint = label + "Hint";
        return std::move(*this);
    }
    ParamSchema&& with_hint(std::string key) && {
        hint = std::move(key);
        return std::move(*this);
    }
    ParamSchema&& shown_if(std::string param, nlohmann::json equals) && {
        visible_if = VisibleIf{std::move(param), std::move(equals)};
        return std::move(*this);
    }

    friend bool operator==(const ParamSchema&, const ParamSchema&) = default;
};

struct ParamGroup {
    std::string id;
    std::string label;  // translation key
    std::vector<ParamSchema> params;
    friend bool operator==(const ParamGroup&, const ParamGroup&) = default;
};

// A named parameter set. `values` is sorted by parameter id in byte order,
// one entry per id.
struct Preset {
    std::string id;
    std::string label;  // translation key
    std::vector<std::pair<std::string, nlohmann::json>> values;
    friend bool operator==(const Preset&, const Preset&) = default;
};

// Narrows the page's random choice for one parameter.
struct DiceRule {
    std::string param;
    std::optional<double> min;
    std::optional<double> max;
    std::vector<std::string> options;  // empty: any option

    DiceRule&& range(double lo, double hi) && {
        min = lo;
        max = hi;
        return std::move(*this);
    }
    DiceRule&& at_least(double lo) && {
        min = lo;
        return std::move(*this);
    }
    DiceRule&& at_most(double hi) && {
        max = hi;
        return std::move(*this);
    }
    DiceRule&& only(std::vector<std::string> ids) && {
        options = std::move(ids);
        return std::move(*this);
    }
    friend bool operator==(const DiceRule&, const DiceRule&) = default;
};

struct FilterSchema {
    std::string id;
    uint32_t version = 1;
    std::string name;  // translation key: prefix + "Name"
    std::string hint;  // translation key: prefix + "Hint"
    std::vector<ParamGroup> groups;
    std::vector<Preset> presets;
    std::vector<DiceRule> dice;

    // The first parameter with that id (groups, then parameters, in order).
    const ParamSchema* find(std::string_view param_id) const noexcept;

    // Builder helpers.
    FilterSchema&& add(ParamGroup g) && {
        groups.push_back(std::move(g));
        return std::move(*this);
    }
    FilterSchema&& add(Preset p) && {
        presets.push_back(std::move(p));
        return std::move(*this);
    }
    FilterSchema&& add(DiceRule d) && {
        dice.push_back(std::move(d));
        return std::move(*this);
    }

    friend bool operator==(const FilterSchema&, const FilterSchema&) = default;
};

// ---- readers -----------------------------------------------------------------

// The number for `id`: hues wrapped into [0, 360), sliders clamped or wrapped,
// the default for missing, non-numeric or non-finite values; 0.0 for an id
// the schema lacks and for checkboxes and selects.
double param_number(const FilterSchema& schema, const ParamMap& params, std::string_view id);
// A checkbox: the JSON boolean when present, else its default; false for
// any other id.
bool param_bool(const FilterSchema& schema, const ParamMap& params, std::string_view id);
// A select: the option id (the schema's own text) when the map names one
// exactly, else its default; "" for any other id.
std::string_view param_select(const FilterSchema& schema, const ParamMap& params, std::string_view id);

// Every parameter at its default, as a parameter map (sliders and hues as
// floats, checkboxes as booleans, selects as text).
ParamMap default_params(const FilterSchema& schema);

// ---- preset helpers ----------------------------------------------------------

// Finite numbers become JSON floats, non-finite ones null.
std::vector<std::pair<std::string, nlohmann::json>> preset_numbers_to_json(
    std::vector<std::pair<std::string, double>> pairs);
// Sorts by id (stably) and keeps the last pair of each id.
std::vector<std::pair<std::string, nlohmann::json>> preset_values(
    std::vector<std::pair<std::string, nlohmann::json>> pairs);

// ---- schema builders -------------------------------------------------------

namespace schema {

// id, version, and the key prefix of the name and hint ("bas" gives
// "basName" and "basHint").
inline FilterSchema filter(std::string id, uint32_t version, const std::string& key_prefix) {
    FilterSchema s;
    s.id = std::move(id);
    s.version = version;
    s.name = key_prefix + "Name";
    s.hint = key_prefix + "Hint";
    return s;
}

inline ParamSchema slider(std::string id, std::string label, double min, double max, double step, double def,
                          SliderUnit unit = SliderUnit::None, unsigned flags = Plain) {
    return ParamSchema{std::move(id), std::move(label), std::nullopt,
                       SliderKind{min, max, step, def, unit, (flags & Signed) != 0, (flags & Wrap) != 0},
                       std::nullopt};
}

inline ParamSchema checkbox(std::string id, std::string label, bool def) {
    return ParamSchema{std::move(id), std::move(label), std::nullopt, CheckboxKind{def}, std::nullopt};
}

inline ParamSchema select(std::string id, std::string label, std::vector<SelectOption> options, std::string def) {
    return ParamSchema{std::move(id), std::move(label), std::nullopt, SelectKind{std::move(options), std::move(def)},
                       std::nullopt};
}

inline ParamSchema hue(std::string id, std::string label, double def, std::vector<HueChip> chips = {}) {
    return ParamSchema{std::move(id), std::move(label), std::nullopt, HueKind{def, std::move(chips)}, std::nullopt};
}

inline ParamGroup group(std::string id, std::string label, std::vector<ParamSchema> params) {
    return ParamGroup{std::move(id), std::move(label), std::move(params)};
}

// Values as JSON: 21 stays an integer, 21.0 is a float, "x" text, true a
// boolean. Sorted by id; the last of a repeated id wins.
inline Preset preset(std::string id, std::string label, std::vector<std::pair<std::string, nlohmann::json>> values) {
    return Preset{std::move(id), std::move(label), preset_values(std::move(values))};
}

// All values numbers, written as floats (non-finite as null).
inline Preset preset_numbers(std::string id, std::string label, std::vector<std::pair<std::string, double>> values) {
    return Preset{std::move(id), std::move(label), preset_values(preset_numbers_to_json(std::move(values)))};
}

inline DiceRule dice(std::string param) { return DiceRule{std::move(param), std::nullopt, std::nullopt, {}}; }

}  // namespace schema

}  // namespace karvelo
