/*
 * Reads filter parameter values from a JSON map according to a FilterSchema. A value that is
 * missing, of the wrong JSON type or not finite falls back to the schema default. Hues are folded
 * into [0, 360), and sliders are either wrapped or clamped to their range. Other helpers build the
 * map of defaults and prepare preset pairs: non-finite numbers become JSON null, and pairs are
 * sorted by id with duplicates removed.
 */
#include "core/params.h"

#include <algorithm>
#include <cmath>

namespace karvelo {

std::string_view slider_unit_name(SliderUnit u) noexcept {
    switch (u) {
        case SliderUnit::None: return "none";
        case SliderUnit::Percent: return "percent";
        case SliderUnit::Degrees: return "degrees";
        case SliderUnit::Stops: return "stops";
    }
    // Reached only for a value outside the listed enumerators.
    return "none";
}

std::string_view param_kind_name(const ParamKind& k) noexcept {
    // Goes by the variant's index: 0 slider, 1 checkbox, 2 select, and any other index is reported
    // as hue.
    switch (k.index()) {
        case 0: return "slider";
        case 1: return "checkbox";
        case 2: return "select";
        default: return "hue";
    }
}

const ParamSchema* FilterSchema::find(std::string_view param_id) const noexcept {
    // The first match in group order wins when an id appears more than once.
    for (const auto& g : groups)
        for (const auto& p : g.params)
            if (p.id == param_id) return &p;
    return nullptr;
}

namespace {

// The entry for id, or nullptr when the map is not an object or lacks it.
const nlohmann::json* entry(const ParamMap& params, std::string_view id) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(id);
    return it == params.end() ? nullptr : &*it;
}

double read_hue(const HueKind& h, const nlohmann::json* v) {
    if (!v || !v->is_number()) return h.def;
    const double x = v->get<double>();
    if (!std::isfinite(x)) return h.def;
    // fmod keeps the sign of x, so the negative case is shifted: -30 gives 330, and 725 gives 5.
    const double r = std::fmod(x, 360.0);
    return r < 0.0 ? r + 360.0 : r;
}

double read_slider(const SliderKind& s, const nlohmann::json* v) {
    if (!v || !v->is_number()) return s.def;
    const double x = v->get<double>();
    if (!std::isfinite(x)) return s.def;
    if (s.wrap) {
        const double span = s.max - s.min;
        // E.g. min -180, max 180, x 190: fmod(370, 360) = 10, so the result is -170; x -200 gives
        // -20, then 340, then 160.
        double r = std::fmod(x - s.min, span);
        if (r < 0.0) r += std::fabs(span);
        return r + s.min;
    }
    return std::clamp(x, s.min, s.max);
}

}  // namespace

double param_number(const FilterSchema& schema, const ParamMap& params, std::string_view id) {
    const ParamSchema* p = schema.find(id);
    // Unknown ids and parameters that are neither hue nor slider read as 0.
    if (!p) return 0.0;
    const nlohmann::json* v = entry(params, id);
    if (const auto* h = p->hue()) return read_hue(*h, v);
    if (const auto* s = p->slider()) return read_slider(*s, v);
    return 0.0;
}

bool param_bool(const FilterSchema& schema, const ParamMap& params, std::string_view id) {
    const ParamSchema* p = schema.find(id);
    if (!p) return false;
    const auto* c = p->checkbox();
    if (!c) return false;
    const nlohmann::json* v = entry(params, id);
    // Only a JSON boolean counts; the number 1 or the string "true" fall back to the default.
    if (v && v->is_boolean()) return v->get<bool>();
    return c->def;
}

std::string_view param_select(const FilterSchema& schema, const ParamMap& params, std::string_view id) {
    const ParamSchema* p = schema.find(id);
    if (!p) return {};
    const auto* s = p->select();
    if (!s) return {};
    const nlohmann::json* v = entry(params, id);
    if (v && v->is_string()) {
        const auto& text = v->get_ref<const std::string&>();
        for (const auto& o : s->options)
            if (o.id == text) return o.id;
    }
    return s->def;
}

ParamMap default_params(const FilterSchema& schema) {
    ParamMap m = ParamMap::object();
    for (const auto& g : schema.groups) {
        for (const auto& p : g.params) {
            if (m.contains(p.id)) continue;  // the first parameter of an id is the one read
            if (const auto* s = p.slider()) m[p.id] = s->def;
            else if (const auto* c = p.checkbox()) m[p.id] = c->def;
            else if (const auto* sel = p.select()) m[p.id] = sel->def;
            else if (const auto* h = p.hue()) m[p.id] = h->def;
        }
    }
    return m;
}

std::vector<std::pair<std::string, nlohmann::json>> preset_numbers_to_json(
    std::vector<std::pair<std::string, double>> pairs) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    out.reserve(pairs.size());
    for (auto& [id, v] : pairs) {
        // JSON has no NaN or infinity, so such values are written as null.
        if (std::isfinite(v)) out.emplace_back(std::move(id), nlohmann::json(v));
        else out.emplace_back(std::move(id), nlohmann::json(nullptr));
    }
    return out;
}

std::vector<std::pair<std::string, nlohmann::json>> preset_values(
    std::vector<std::pair<std::string, nlohmann::json>> pairs) {
    // The stable sort keeps the input order among equal ids, so the merge below keeps the last
    // value given for each id.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, nlohmann::json>> out;
    out.reserve(pairs.size());
    for (auto& pr : pairs) {
        if (!out.empty() && out.back().first == pr.first) out.back().second = std::move(pr.second);
        else out.push_back(std::move(pr));
    }
    return out;
}

}  // namespace karvelo
