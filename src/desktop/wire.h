// The command transport's wire forms: the message the page posts, the reply it
// gets back, and the readers of command arguments. Pure C++, no toolkit.
//
// A message is the JSON text {"cmd": name, "args": object}; a reply is the JSON
// text {"ok": value} or {"err": "text"}. Integer and float forms survive both
// ways because both sides exchange JSON text.
#pragma once

#include <cstdint>
#include <initializer_list>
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

// The arguments of one command with the places of repeated object keys
// (JSON pointers of the repeated members, e.g. "/steps/0/filter").
struct WireArgs {
    Json value = Json::object();
    std::set<std::string> repeated;
};

struct Message {
    std::string cmd;
    WireArgs args;
};

// Parses a posted message. A missing "args" is an empty object.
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
