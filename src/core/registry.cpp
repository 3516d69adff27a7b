/*
 * Builds the ordered filter table from the X-macro list, answers lookups by id, and turns filter
 * schemas into the catalogue document. Each table entry names an accessor `<id>_factory()`; all()
 * calls each of them once to fill a static array. find and lookup scan that array. The catalogue
 * path runs build_catalogue_json, then catalogue_json, then schema_to_json and param_to_json to
 * build nlohmann::ordered_json values, and finally write_value to serialise them by hand. Member
 * order comes from insertion order, and number forms are kept so the text layout stays fixed.
 */
#include "core/registry.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace karvelo {

// The registry table, in catalogue order. One line per filter; filters not
// built yet keep their place as a comment.
#define KARVELO_REGISTRY_TABLE(X) \
    X(basic)                      \
    X(auto_levels)                \
    X(local_contrast)             \
    X(bw_mixer)                   \
    X(color_splash)               \
    X(split_tone)                 \
    X(duotone)                    \
    X(halation_film)              \
    X(jpeg_dehancer)              \
    X(orton)                      \
    X(sky_gradient)               \
    X(star_reduction)             \
    X(chroma_denoise)             \
    X(anamorphic)                 \
    X(film)                       \
    X(light_leak)                 \
    X(film_burn)                  \
    X(film_frame)                 \
    X(pro_mist)                   \
    X(dust)                       \
    X(bleach_bypass)              \
    X(cross_process)              \
    X(sabattier)                  \
    X(aerochrome)                 \
    X(alt_print)                  \
    X(diffraction)                \
    X(lens_flare)                 \
    X(vignette)                   \
    X(tilt_shift)                 \
    X(chromatic)                  \
    X(distortion)                 \
    X(motion_blur)                \
    X(little_planet)              \
    X(kaleidoscope)               \
    X(risograph)                  \
    X(halftone)                   \
    X(engraving)                  \
    X(oil_paint)                  \
    X(pixel_sort)                 \
    X(vhs)                        \
    X(mosaic)                     \
    X(color_reduction)            \
    X(anaglyph)

namespace factories {
// Each table entry expands to a declaration of `<id>_factory()` in karvelo::factories.
// KARVELO_DEFINE_FACTORY in registry.h gives the matching definition, so every X(id) line needs
// one such definition to link.
#define KARVELO_DECLARE_FACTORY(id) const FilterFactory& id##_factory();
KARVELO_REGISTRY_TABLE(KARVELO_DECLARE_FACTORY)
#undef KARVELO_DECLARE_FACTORY
}  // namespace factories

std::span<const FilterFactory* const> FilterRegistry::all() {
#define KARVELO_ENTRY(id) &factories::id##_factory(),
    // Function-local static, initialised once on the first call (thread-safe by the language
    // rules). Filling it calls every accessor, which builds each factory's static instance.
    static const FilterFactory* const table[] = {KARVELO_REGISTRY_TABLE(KARVELO_ENTRY)};
#undef KARVELO_ENTRY
    return table;
}

// Linear scan in table order, so if two factories report the same id, the earlier one always wins.
const FilterFactory* FilterRegistry::find(std::string_view id) noexcept {
    for (const FilterFactory* f : all())
        if (f->id() == id) return f;
    return nullptr;
}

Result<const FilterFactory*, CoreError> FilterRegistry::lookup(std::string_view id) {
    // A found pointer converts through Result's value constructor. On a miss, the id is copied
    // into an owned string because the string_view may not outlive the error.
    if (const FilterFactory* f = find(id)) return f;
    return err(UnknownFilter{std::string(id)});
}

// ---- catalogue ---------------------------------------------------------------

namespace {

using OJ = nlohmann::ordered_json;

// nlohmann::json to ordered_json, keeping number forms (object keys of a
// json are already in byte order).
OJ to_ordered(const nlohmann::json& v) {
    // The source object's keys iterate in byte order, so they are inserted into the ordered object
    // in that order. Each number keeps its JSON type: 21 stays an integer and 21.0 a float, which
    // write_value later prints as "21" versus "21.0". Null and every other type become null.
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            OJ o = OJ::object();
            for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_ordered(it.value());
            return o;
        }
        case nlohmann::json::value_t::array: {
            OJ a = OJ::array();
            for (const auto& e : v) a.push_back(to_ordered(e));
            return a;
        }
        case nlohmann::json::value_t::string: return OJ(v.get<std::string>());
        case nlohmann::json::value_t::boolean: return OJ(v.get<bool>());
        case nlohmann::json::value_t::number_integer: return OJ(v.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: return OJ(v.get<uint64_t>());
        case nlohmann::json::value_t::number_float: return OJ(v.get<double>());
        default: return OJ(nullptr);
    }
}

// ordered_json keeps insertion order, so the member order written here is the order in the
// catalogue. That order is id, label, hint (only when set), kind, the kind's own members, and
// visible_if only when present.
OJ param_to_json(const ParamSchema& p) {
    OJ o = OJ::object();
    o["id"] = p.id;
    o["label"] = p.label;
    if (p.hint) o["hint"] = *p.hint;
    o["kind"] = std::string(param_kind_name(p.kind));
    // The kind is a variant, so exactly one of these branches runs.
    if (const auto* s = p.slider()) {
        o["min"] = s->min;
        o["max"] = s->max;
        o["step"] = s->step;
        o["default"] = s->def;
        o["unit"] = std::string(slider_unit_name(s->unit));
        o["signed"] = s->is_signed;
        o["wrap"] = s->wrap;
    } else if (const auto* c = p.checkbox()) {
        o["default"] = c->def;
    } else if (const auto* sel = p.select()) {
        OJ opts = OJ::array();
        for (const auto& op : sel->options) {
            OJ j = OJ::object();
            j["id"] = op.id;
            j["label"] = op.label;
            opts.push_back(std::move(j));
        }
        o["options"] = std::move(opts);
        o["default"] = sel->def;
    } else if (const auto* h = p.hue()) {
        o["default"] = h->def;
        OJ chips = OJ::array();
        for (const auto& ch : h->chips) {
            OJ j = OJ::object();
            j["label"] = ch.label;
            j["hue"] = ch.hue;
            chips.push_back(std::move(j));
        }
        o["chips"] = std::move(chips);
    }
    if (p.visible_if) {
        OJ v = OJ::object();
        v["param"] = p.visible_if->param;
        // Goes through to_ordered so an `equals` of 2 is written "2" and 2.0 is written "2.0", as
        // the schema gave it.
        v["equals"] = to_ordered(p.visible_if->equals);
        o["visible_if"] = std::move(v);
    }
    return o;
}

// NaN and infinities have no JSON form, so they are written as null.
void write_float(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Plain decimal notation, never an exponent: the shortest digits that read
    // back as v. The longest double in this form (5e-324) takes 326 chars.
    char buf[400];
    // Fixed format with no precision gives the shortest digits that read back exactly, without an
    // exponent. For example, 0.5 gives "0.5" and 1e20 gives "100000000000000000000". The largest
    // finite double needs about 309 digits plus a sign, so 400 chars is enough either way.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    out += s;
    // A whole value such as 3.0 comes out as "3"; appending ".0" keeps it visibly a float, giving
    // "3.0".
    if (s.find('.') == std::string_view::npos) out += ".0";
}

void write_string(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Recursive writer, where `indent` is the column of the line the value starts on. Members and
// elements go one per line at indent + 2, separated by ",\n", and the closing bracket goes back at
// `indent`. Empty containers stay inline as {} or [].
void write_value(std::string& out, const OJ& v, int indent) {
    const auto pad = [&](int n) { out.append(std::size_t(n), ' '); };
    switch (v.type()) {
        case OJ::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ",\n";
                first = false;
                pad(indent + 2);
                write_string(out, it.key());
                out += ": ";
                write_value(out, it.value(), indent + 2);
            }
            out += '\n';
            pad(indent);
            out += '}';
            return;
        }
        case OJ::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ",\n";
                first = false;
                pad(indent + 2);
                write_value(out, e, indent + 2);
            }
            out += '\n';
            pad(indent);
            out += ']';
            return;
        }
        case OJ::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
        case OJ::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        // Integers print without a fractional part, unlike floats.
        case OJ::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
        case OJ::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
        case OJ::value_t::number_float: write_float(out, v.get<double>()); return;
        default: out += "null"; return;
    }
}

}  // namespace

// Top-level member order is id, version, name, hint, groups and presets. Dice is added last, and
// only when the schema has dice rules.
nlohmann::ordered_json schema_to_json(const FilterSchema& s) {
    OJ o = OJ::object();
    o["id"] = s.id;
    // version is uint32_t, so it is stored as an unsigned number and written as an integer.
    o["version"] = s.version;
    o["name"] = s.name;
    o["hint"] = s.hint;
    OJ groups = OJ::array();
    for (const auto& g : s.groups) {
        OJ gj = OJ::object();
        gj["id"] = g.id;
        gj["label"] = g.label;
        OJ params = OJ::array();
        for (const auto& p : g.params) params.push_back(param_to_json(p));
        gj["params"] = std::move(params);
        groups.push_back(std::move(gj));
    }
    o["groups"] = std::move(groups);
    OJ presets = OJ::array();
    for (const auto& p : s.presets) {
        OJ pj = OJ::object();
        pj["id"] = p.id;
        pj["label"] = p.label;
        OJ values = OJ::object();
        // Preset values are already sorted and deduplicated by preset_values, so this object gets
        // one member per id, in byte order.
        for (const auto& [k, v] : p.values) values[k] = to_ordered(v);
        pj["values"] = std::move(values);
        presets.push_back(std::move(pj));
    }
    o["presets"] = std::move(presets);
    if (!s.dice.empty()) {
        OJ dice = OJ::array();
        for (const auto& d : s.dice) {
            OJ dj = OJ::object();
            dj["param"] = d.param;
            // min, max and options appear only when set. An absent options member matches the rule
            // that an empty list allows any option.
            if (d.min) dj["min"] = *d.min;
            if (d.max) dj["max"] = *d.max;
            if (!d.options.empty()) {
                OJ opts = OJ::array();
                for (const auto& op : d.options) opts.push_back(op);
                dj["options"] = std::move(opts);
            }
            dice.push_back(std::move(dj));
        }
        o["dice"] = std::move(dice);
    }
    return o;
}

std::string write_catalogue_style(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

// Every pointer in `schemas` is dereferenced, so none may be null. Unlike write_catalogue_style,
// this adds the final line feed.
std::string catalogue_json(std::span<const FilterSchema* const> schemas) {
    OJ doc = OJ::array();
    for (const FilterSchema* s : schemas) doc.push_back(schema_to_json(*s));
    std::string out = write_catalogue_style(doc);
    out += '\n';
    return out;
}

std::string build_catalogue_json() {
    std::vector<const FilterSchema*> schemas;
    // Holding addresses is fine here because schema() returns the same object on every call, per
    // FilterFactory.
    for (const FilterFactory* f : FilterRegistry::all()) schemas.push_back(&f->schema());
    return catalogue_json(schemas);
}

}  // namespace karvelo
