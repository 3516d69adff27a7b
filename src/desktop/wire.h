// The command transport's wire forms: the message the page posts, the reply it
// gets back, and the readers of command arguments. Pure C++, no toolkit.
//
// A message is the JSON text {"cmd": name, "args": object}; a reply is the JSON
// text {"ok": value} or {"err": "text"}. Integer and float forms survive both
// ways because both sides exchange JSON text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/image.h"
#include "core/result.h"

namespace karvelo::desktop {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A command's answer: a value or an error text.
struct Reply {
    bool ok = true;
    OrderedJson value;
    std::string error;

    static Reply success(OrderedJson v) { return Reply{true, std::move(v), {}}; }
    static Reply failure(std::string text) { return Reply{false, nullptr, std::move(text)}; }
    // {"ok": value} or {"err": text}
    std::string to_text() const;
};

// Containers nest at most this deep in a message (the envelope counts as
// one level); a deeper text is refused before any value is built.
inline constexpr std::size_t MAX_WIRE_DEPTH = 64;

// The object members whose key occurs more than once in the same object, as
// a tree of the paths that lead to them. Each path step and key is stored
// once, so the record stays linear in the size of the text.
class RepeatedKeys {
public:
    // Whether the object at `path` (member names and array indices as
    // decimal text, from the arguments' root) holds `key` more than once.
    bool contains(std::initializer_list<std::string_view> path, std::string_view key) const;

    // Building, for the parser: the node one step below `parent` (made when
    // missing), and a repeated key of the object at `node`.
    static constexpr std::size_t ROOT = 0;
    std::size_t child(std::size_t parent, std::string_view step);
    void add(std::size_t node, std::string_view key);
    // Keeps only what lies below `step` of the root (the arguments of a message).
    void descend(std::string_view step);

private:
    struct Node {
        std::map<std::string, std::size_t, std::less<>> children;
        std::set<std::string, std::less<>> keys;
    };
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::vector<Node> nodes_ = std::vector<Node>(1);
    std::size_t root_ = ROOT;  // NONE: nothing is repeated
};

// The arguments of one command with their repeated object keys.
struct WireArgs {
    Json value = Json::object();
    RepeatedKeys repeated;
};

struct Message {
    std::string cmd;
    WireArgs args;
};

// Parses a posted message. A missing "args" is an empty object. The work is
// linear in the text's size; nesting beyond MAX_WIRE_DEPTH is refused.
Result<Message, std::string> parse_message(std::string_view text);
// Parses one JSON text as arguments (tests and tools).
Result<WireArgs, std::string> parse_args(std::string_view text);

// One requested chain step as the page sends it.
struct StepIn {
    std::string filter;
    Json params;
};

// Reads the arguments of one command. Each reader fails with the shell's
// argument error text naming the command and the argument.
class ArgReader {
public:
    ArgReader(std::string_view cmd, const WireArgs& args) : cmd_(cmd), args_(args) {}

    Result<std::string, std::string> string(std::string_view key) const;
    // A string naming a file by its absolute path: an empty or relative
    // path, or one holding a NUL byte, is refused.
    Result<std::string, std::string> absolute_path(std::string_view key) const;
    // null or missing give none.
    Result<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
    Result<bool, std::string> boolean(std::string_view key) const;
    Result<uint8_t, std::string> u8(std::string_view key) const;
    Result<uint32_t, std::string> u32(std::string_view key) const;
    Result<uint64_t, std::string> u64(std::string_view key) const;
    Result<float, std::string> f32(std::string_view key) const;
    // One of the given strings; answers its index.
    Result<std::size_t, std::string> variant(std::string_view key, std::initializer_list<std::string_view> names) const;
    Result<std::vector<StepIn>, std::string> steps(std::string_view key) const;
    Result<Rect, std::string> rect(std::string_view key) const;
    // An array of strings.
    Result<std::vector<std::string>, std::string> strings(std::string_view key) const;

private:
    std::string fail(std::string_view key, std::string_view detail) const;
    const Json* find(std::string_view key) const;
    Result<const Json*, std::string> require(std::string_view key) const;

    std::string cmd_;
    const WireArgs& args_;
};

// Whole-number checks shared by the readers: a JSON number that is whole and
// within 0..max, else none.
std::optional<uint64_t> whole_unsigned(const Json& v, uint64_t max);

}  // namespace karvelo::desktop
