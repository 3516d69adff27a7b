/*
 * Turns posted JSON text into commands and reads typed arguments from them. Each text is walked
 * twice. First the SAX scanner WireScan walks it, stopping at excessive nesting and recording keys
 * repeated within one object in a RepeatedKeys tree. Then the DOM parser builds the value, keeping
 * only the last of any duplicate keys. parse_message and parse_args hand the value and that record
 * to ArgReader, whose readers look up a key, check its JSON type or range, and return the value or
 * an error text naming the command and the argument. Reply::to_text serialises a command's answer.
 */
#include "desktop/wire.h"

#include <cmath>
#include <limits>
#include <unordered_set>

namespace karvelo::desktop {
namespace {

// Walks a JSON text once, refusing nesting beyond MAX_WIRE_DEPTH as soon as
// it is reached, and records every object member whose key already occurred
// in the same object (the DOM parser keeps only the last one, so this pass is
// how a repeated key is noticed). A path into RepeatedKeys is made only for
// an object that holds a repeated key, and each of its steps only once.
class WireScan : public nlohmann::json_sax<Json> {
public:
    // The repeated-key record is built during the scan and moved out by parse_tracked only after
    // the scan has accepted the whole text.
    RepeatedKeys repeated;
    // Set only when open() refuses a container, so that parse_tracked can report depth separately
    // from a syntax error.
    bool too_deep = false;

    // Each scalar is one element of an enclosing array, so every scalar callback advances the
    // index that names array path steps.
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        // A key whose insertion fails is a repeat. Only then are this object's node, and its
        // parents' nodes, created in the record, so objects without repeats cost no nodes.
        if (!f.keys.insert(k).second) repeated.add(node_of(frames_.size() - 1), k);
        // Remembering the key lets a container nested under it take this member's name as its path
        // step.
        f.member = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    // Returning false makes sax_parse stop and report failure, which parse_tracked turns into "not
    // a JSON text" unless too_deep is set.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One open container. The keys set is scoped to it, so the same key in sibling or nested
    // objects is not a repeat.
    struct Frame {
        bool object = false;
        std::size_t index = 0;     // arrays: the element being read
        std::string member;        // objects: the key being read
        std::unordered_set<std::string> keys;
        // Stays NO_NODE until a repeated key at or below this container needs a path to it.
        std::size_t node = NO_NODE;
    };
    static constexpr std::size_t NO_NODE = static_cast<std::size_t>(-1);

    // The RepeatedKeys node of frame i, made with those of its parents when missing.
    std::size_t node_of(std::size_t i) {
        if (frames_[i].node != NO_NODE) return frames_[i].node;
        std::size_t parent = RepeatedKeys::ROOT;
        if (i > 0) {
            parent = node_of(i - 1);
            const Frame& up = frames_[i - 1];
            // The step is the parent frame's current member name or array index. For a text like
            // {"args":{"steps":[a,b,{...}]}}, the third element's object gets the path args,
            // steps, 2.
            frames_[i].node = repeated.child(parent, up.object ? up.member : std::to_string(up.index));
        } else {
            // The outermost container maps to the record's root.
            frames_[i].node = parent;
        }
        return frames_[i].node;
    }
    bool open(bool object) {
        // The check happens before pushing, so at most MAX_WIRE_DEPTH containers are ever open and
        // the 65th nested opening fails.
        if (frames_.size() >= MAX_WIRE_DEPTH) {
            too_deep = true;
            return false;
        }
        frames_.emplace_back().object = object;
        return true;
    }
    bool value() {
        advance();
        return true;
    }
    bool close() {
        frames_.pop_back();
        // Once closed, the container counts as one finished element of its parent, if that parent
        // is an array.
        advance();
        return true;
    }
    void advance() {
        // Members of objects are named by key, so only arrays keep a running index.
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }

    std::vector<Frame> frames_;
};

// The scan first: a text it refuses is never built as a value.
Result<std::pair<Json, RepeatedKeys>, std::string> parse_tracked(std::string_view text) {
    WireScan scan;
    // The DOM is built only after the scan succeeds, so a too-deep text is never materialised.
    if (!Json::sax_parse(text.begin(), text.end(), &scan)) {
        if (scan.too_deep) {
            return err("malformed message: nested deeper than " + std::to_string(MAX_WIRE_DEPTH) + " levels");
        }
        return err(std::string("malformed message: not a JSON text"));
    }
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return err(std::string("malformed message: not a JSON text"));
    return std::pair{std::move(value), std::move(scan.repeated)};
}

std::string type_name(const Json& v) {
    // Floats are tested first because is_number is also true for them. Signed and unsigned
    // integers both read as "an integer".
    if (v.is_number_float()) return "a float";
    if (v.is_number()) return "an integer";
    if (v.is_string()) return "a string";
    if (v.is_boolean()) return "a boolean";
    if (v.is_null()) return "null";
    if (v.is_array()) return "an array";
    return "an object";
}

}  // namespace

bool RepeatedKeys::contains(std::initializer_list<std::string_view> path, std::string_view key) const {
    // NONE means no path survived, for example after descend("args") found no such child, so
    // nothing is repeated.
    if (root_ == NONE) return false;
    std::size_t n = root_;
    for (std::string_view step : path) {
        auto it = nodes_[n].children.find(step);
        if (it == nodes_[n].children.end()) return false;
        n = it->second;
    }
    // Only keys recorded at the node exactly at the path are matched; a repeat deeper down is not
    // reported here.
    return nodes_[n].keys.find(key) != nodes_[n].keys.end();
}

std::size_t RepeatedKeys::child(std::size_t parent, std::string_view step) {
    auto it = nodes_[parent].children.find(step);
    // An existing step returns its node, so each step is stored once. A new node takes the next
    // index in nodes_.
    if (it != nodes_[parent].children.end()) return it->second;
    const std::size_t id = nodes_.size();
    nodes_.emplace_back();
    nodes_[parent].children.emplace(std::string(step), id);
    return id;
}

void RepeatedKeys::add(std::size_t node, std::string_view key) {
    if (nodes_[node].keys.find(key) == nodes_[node].keys.end()) nodes_[node].keys.emplace(key);
}

// Moves the root to the named child. Nodes outside that subtree stay in the vector but are
// unreachable through contains.
void RepeatedKeys::descend(std::string_view step) {
    if (root_ == NONE) return;
    auto it = nodes_[root_].children.find(step);
    root_ = it == nodes_[root_].children.end() ? NONE : it->second;
}

std::string Reply::to_text() const {
    OrderedJson doc = OrderedJson::object();
    if (ok) doc["ok"] = value;
    else doc["err"] = error;
    // The dump has no indentation and no ASCII escaping, and invalid UTF-8 in strings is replaced
    // instead of throwing.
    return doc.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<Message, std::string> parse_message(std::string_view text) {
    auto parsed = parse_tracked(text);
    if (!parsed.ok()) return err(parsed.error());
    auto& [value, repeated] = parsed.value();
    if (!value.is_object()) return err(std::string("malformed message: not an object"));
    auto cmd = value.find("cmd");
    // The command name must be a JSON string; an empty string still passes.
    if (cmd == value.end() || !cmd->is_string()) return err(std::string("malformed message: no command name"));
    Message m;
    m.cmd = cmd->get<std::string>();
    auto args = value.find("args");
    // A missing or null "args" leaves the default empty object and an empty record.
    if (args != value.end() && !args->is_null()) {
        if (!args->is_object()) return err(std::string("malformed message: arguments are not an object"));
        m.args.value = std::move(*args);
        // The repeated keys found inside "args", relative to it.
        m.args.repeated = std::move(repeated);
        // Repeated keys in the envelope outside "args" are dropped, so readers' paths start at the
        // arguments' root.
        m.args.repeated.descend("args");
    }
    return m;
}

Result<WireArgs, std::string> parse_args(std::string_view text) {
    auto parsed = parse_tracked(text);
    if (!parsed.ok()) return err(parsed.error());
    auto& [value, repeated] = parsed.value();
    if (!value.is_object()) return err(std::string("malformed message: arguments are not an object"));
    return WireArgs{std::move(value), std::move(repeated)};
}

// Each of the three JSON number kinds is checked on its own terms. Strings, booleans and
// containers give none.
std::optional<uint64_t> whole_unsigned(const Json& v, uint64_t max) {
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        return u <= max ? std::optional(u) : std::nullopt;
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if (i < 0 || static_cast<uint64_t>(i) > max) return std::nullopt;
        return static_cast<uint64_t>(i);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // NaN, infinities, negatives and fractions are refused: 3.0 is accepted as 3, while 3.5
        // and -0.5 are not.
        if (!std::isfinite(d) || d < 0.0 || d != std::floor(d)) return std::nullopt;
        // 2^64 itself is out of range; below it every whole double converts exactly.
        if (d >= 18446744073709551616.0) return std::nullopt;
        auto u = static_cast<uint64_t>(d);
        return u <= max ? std::optional(u) : std::nullopt;
    }
    return std::nullopt;
}

// Builds the shared error form; for key `w` of command `c` it reads "invalid argument `w` of
// command `c`: " followed by the detail.
std::string ArgReader::fail(std::string_view key, std::string_view detail) const {
    std::string s = "invalid argument `";
    s += key;
    s += "` of command `";
    s += cmd_;
    s += "`: ";
    s += detail;
    return s;
}

const Json* ArgReader::find(std::string_view key) const {
    // The JSON object's find takes a std::string, so the key view is copied for the lookup.
    auto it = args_.value.find(std::string(key));
    return it == args_.value.end() ? nullptr : &*it;
}

Result<const Json*, std::string> ArgReader::require(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return err("command `" + cmd_ + "` is missing the argument `" + std::string(key) + "`");
    return v;
}

Result<std::string, std::string> ArgReader::string(std::string_view key) const {
    const Json* v = KARVELO_TRY(require(key));
    if (!v->is_string()) return err(fail(key, "expected a string, got " + type_name(*v)));
    return v->get<std::string>();
}

Result<std::string, std::string> ArgReader::absolute_path(std::string_view key) const {
    auto s = KARVELO_TRY(string(key));
    // The checks run in order (empty, then NUL byte, then leading '/'), so front() is only reached
    // on a non-empty string.
    if (s.empty()) return err(fail(key, "expected an absolute path, got an empty one"));
    if (s.find('\0') != std::string::npos) return err(fail(key, "the path contains a NUL byte"));
    if (s.front() != '/') return err(fail(key, "expected an absolute path, got a relative one"));
    return s;
}

Result<std::optional<std::string>, std::string> ArgReader::optional_string(std::string_view key) const {
    const Json* v = find(key);
    // Unlike require-based readers, a missing key or a null gives an empty optional rather than an
    // error.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return err(fail(key, "expected a string or null, got " + type_name(*v)));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool, std::string> ArgReader::boolean(std::string_view key) const {
    const Json* v = KARVELO_TRY(require(key));
    if (!v->is_boolean()) return err(fail(key, "expected a boolean, got " + type_name(*v)));
    return v->get<bool>();
}

Result<uint8_t, std::string> ArgReader::u8(std::string_view key) const {
    const Json* v = KARVELO_TRY(require(key));
    auto u = whole_unsigned(*v, 255);
    // The error echoes the raw JSON through dump, so 256, -1 or 1.5 appear as sent.
    if (!u) return err(fail(key, "expected a whole number from 0 to 255, got " + v->dump()));
    return static_cast<uint8_t>(*u);
}

Result<uint32_t, std::string> ArgReader::u32(std::string_view key) const {
    const Json* v = KARVELO_TRY(require(key));
    auto u = whole_unsigned(*v, std::numeric_limits<uint32_t>::max());
    if (!u) return err(fail(key, "expected a whole number from 0 to 4294967295, got " + v->dump()));
    return static_cast<uint32_t>(*u);
}

Result<uint64_t, std::string> ArgReader::u64(std::string_view key) const {
    const Json* v = KARVELO_TRY(require(key));
    auto u = whole_unsigned(*v, std::numeric_limits<uint64_t>::max());
    if (!u) return err(fail(key, "expected a whole non-negative 64-bit number, got " + v->dump()));
    return *u;
}

Result<float, std::string> ArgReader::f32(std::string_view key) const {
    const Json* v = KARVELO_TRY(require(key));
    if (!v->is_number()) return err(fail(key, "expected a number, got " + type_name(*v)));
    // Any JSON number, integer or float, is accepted and narrowed to float through double, so
    // precision can be lost.
    return static_cast<float>(v->get<double>());
}

Result<std::size_t, std::string> ArgReader::variant(std::string_view key,
                                                    std::initializer_list<std::string_view> names) const {
    const Json* v = KARVELO_TRY(require(key));
    std::string expected;
    for (std::string_view n : names) {
        if (!expected.empty()) expected += " or ";
        // With names {"a","b"} the expected text reads `a` or `b`, and it is used by both type and
        // value errors.
        expected += "`" + std::string(n) + "`";
    }
    if (!v->is_string()) return err(fail(key, "expected " + expected + ", got " + type_name(*v)));
    const std::string& s = v->get_ref<const std::string&>();
    std::size_t i = 0;
    for (std::string_view n : names) {
        // Answers the position of the first matching name; with names {"fit","fill"}, "fill" gives
        // 1.
        if (s == n) return i;
        ++i;
    }
    return err(fail(key, "unknown variant `" + s + "`, expected " + expected));
}

// Each element is either an object {"filter": name, "params": object} or a two-element array
// [name, params]. The first bad element fails the whole read, naming its index.
Result<std::vector<StepIn>, std::string> ArgReader::steps(std::string_view key) const {
    const Json* v = KARVELO_TRY(require(key));
    if (!v->is_array()) return err(fail(key, "expected an array of steps, got " + type_name(*v)));
    std::vector<StepIn> out;
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        const Json& s = (*v)[i];
        const std::string at = "step " + std::to_string(i) + ": ";
        const Json* filter = nullptr;
        const Json* params = nullptr;
        if (s.is_object()) {
            const std::string index = std::to_string(i);
            for (const char* field : {"filter", "params"}) {
                // The DOM kept only the last of duplicate members, so repeats are looked up in the
                // scan's record at the path key, index, relative to the arguments.
                if (args_.repeated.contains({key, index}, field))
                    return err(fail(key, at + "repeated key `" + field + "`"));
            }
            auto f = s.find("filter");
            auto p = s.find("params");
            if (f == s.end()) return err(fail(key, at + "missing key `filter`"));
            if (p == s.end()) return err(fail(key, at + "missing key `params`"));
            filter = &*f;
            params = &*p;
        } else if (s.is_array()) {
            if (s.size() != 2) return err(fail(key, at + "expected [filter, params]"));
            filter = &s[0];
            params = &s[1];
        } else {
            return err(fail(key, at + "expected an object, got " + type_name(s)));
        }
        if (!filter->is_string()) return err(fail(key, at + "`filter` must be a string"));
        if (!params->is_object()) return err(fail(key, at + "`params` must be an object, got " + type_name(*params)));
        // The params object is copied into the step, so the result does not depend on the reader's
        // arguments.
        out.push_back(StepIn{filter->get<std::string>(), *params});
    }
    return out;
}

Result<Rect, std::string> ArgReader::rect(std::string_view key) const {
    const Json* v = KARVELO_TRY(require(key));
    static constexpr const char* FIELDS[4] = {"x", "y", "w", "h"};
    uint32_t vals[4] = {};
    const uint64_t max = std::numeric_limits<uint32_t>::max();
    if (v->is_object()) {
        for (int i = 0; i < 4; ++i) {
            // The path is just {key}, since a rectangle object sits directly under the arguments;
            // a repeat is refused before the value is read.
            if (args_.repeated.contains({key}, FIELDS[i]))
                return err(fail(key, std::string("repeated key `") + FIELDS[i] + "`"));
            auto f = v->find(FIELDS[i]);
            if (f == v->end()) return err(fail(key, std::string("missing key `") + FIELDS[i] + "`"));
            auto u = whole_unsigned(*f, max);
            // Fields are checked in the order x, y, w, h, and the first failure is reported. There
            // is no check that x+w or y+h stays in range.
            if (!u) return err(fail(key, std::string("`") + FIELDS[i] + "` must be a whole number from 0 to 4294967295"));
            vals[i] = static_cast<uint32_t>(*u);
        }
    } else if (v->is_array()) {
        // The array form needs exactly four elements, read positionally as x, y, w, h.
        if (v->size() != 4) return err(fail(key, "expected [x, y, w, h]"));
        for (int i = 0; i < 4; ++i) {
            auto u = whole_unsigned((*v)[i], max);
            if (!u) return err(fail(key, std::string("`") + FIELDS[i] + "` must be a whole number from 0 to 4294967295"));
            vals[i] = static_cast<uint32_t>(*u);
        }
    } else {
        return err(fail(key, "expected a rectangle, got " + type_name(*v)));
    }
    return Rect{vals[0], vals[1], vals[2], vals[3]};
}

Result<std::vector<std::string>, std::string> ArgReader::strings(std::string_view key) const {
    const Json* v = KARVELO_TRY(require(key));
    if (!v->is_array()) return err(fail(key, "expected an array of strings, got " + type_name(*v)));
    std::vector<std::string> out;
    for (const Json& s : *v) {
        // A single non-string element fails the whole read, and the error does not name its index.
        if (!s.is_string()) return err(fail(key, "expected an array of strings"));
        out.push_back(s.get<std::string>());
    }
    return out;
}

}  // namespace karvelo::desktop
