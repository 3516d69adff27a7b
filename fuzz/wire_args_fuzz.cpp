// Command messages and argument texts through the wire parser and every
// argument reader the commands use.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/wire.h"
#include "fuzz_check.h"

using namespace karvelo;
using namespace karvelo::desktop;

namespace {

// Every reader runs on its fixed key whether or not the key exists. A failed steps or rect read
// must carry a non-empty error, and every step read must hold object params.
void read_all(const WireArgs& args) {
    const ArgReader a("fuzz", args);
    if (auto steps = a.steps("steps"); steps.ok()) {
        for (const StepIn& s : steps.value()) FUZZ_CHECK(s.params.is_object());
    } else {
        FUZZ_CHECK(!steps.error().empty());
    }
    if (auto r = a.rect("rect"); !r.ok()) FUZZ_CHECK(!r.error().empty());
    // A u8 or u32 that reads ok must equal the JSON number at that key once widened to double, so
    // a reader that rounds, wraps or takes a non-number fails here.
    if (auto v = a.u8("marks"); v.ok()) {
        const Json& j = args.value.at("marks");
        FUZZ_CHECK(j.is_number() && j.get<double>() == double(v.value()));
    }
    if (auto v = a.u32("edge"); v.ok()) {
        const Json& j = args.value.at("edge");
        FUZZ_CHECK(j.is_number() && j.get<double>() == double(v.value()));
    }
    (void)a.u64("bytes");
    (void)a.f32("at");
    // A success is an index into the two listed names, so it must be 0 or 1.
    if (auto w = a.variant("which", {"source", "result"}); w.ok()) FUZZ_CHECK(w.value() < 2);
    (void)a.string("path");
    (void)a.optional_string("name");
    (void)a.boolean("dirty");
    (void)a.strings("paths");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Returning -1 keeps inputs over 64 KiB out of the corpus.
    if (size > 64 * 1024) return -1;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The same text goes through both parsers; only a failed message parse must explain itself.
    if (auto args = parse_args(text); args.ok()) read_all(args.value());
    if (auto msg = parse_message(text); msg.ok()) {
        read_all(msg.value().args);
    } else {
        FUZZ_CHECK(!msg.error().empty());
    }
    return 0;
}
