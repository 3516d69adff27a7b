// "preview" URLs through the request parser and the handler, against a slot map
// with two slots and a thumbnail folder holding one thumbnail.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

#include "desktop/fileio.h"
#include "desktop/protocol.h"
#include "fuzz_check.h"

using namespace karvelo;
using namespace karvelo::desktop;

namespace {

// Two slots whose bodies start with 0xFF, plus a thumbnail folder, shared by every run.
struct Fixture {
    SlotMap slots;
    std::filesystem::path dir;
    std::optional<PrivateFolder> thumbs;

    Fixture() {
        slots.store("fit_result", 1, std::make_shared<const Bytes>(Bytes{0xFF, 0xD8, 0xFF, 0xD9}), 0);
        slots.store("region_source", 2, std::make_shared<const Bytes>(Bytes{0xFF, 0xD8, 0x00, 0xFF, 0xD9}), 0);
        // mkdtemp fills in the six Xs in place; on failure thumbs stays empty and requests are
        // served without a thumbnail folder.
        char made[] = "/tmp/karvelo-fuzz-thumbs-XXXXXX";
        if (mkdtemp(made) != nullptr) {
            dir = made;
            thumbs = PrivateFolder{dir, "thumbs"};
            (void)store_thumb(*thumbs, "C:\\a b.jpg", Bytes{0xFF, 0xD8, 0x01, 0xFF, 0xD9});
        }
    }
    // Removes the temporary folder at exit; errors land in ec and are ignored.
    ~Fixture() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// A function-local static, built on the first call and reused by every later input.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Accepts exactly 16 lowercase hex digits followed by ".jpg", 20 characters in all.
bool is_hex_name(const std::string& n) {
    if (n.size() != 20 || n.substr(16) != ".jpg") return false;
    for (std::size_t i = 0; i < 16; ++i)
        if (!((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'f'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 16 * 1024) return -1;
    Fixture& f = fixture();
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    auto [path, query] = split_url(url);
    // Any URL, even an empty one, must split into a non-empty path with the fragment removed.
    FUZZ_CHECK(!path.empty());
    FUZZ_CHECK(path.find('#') == std::string::npos);
    const std::optional<std::string_view> q = query ? std::optional<std::string_view>(*query) : std::nullopt;
    const PreviewResponse r = serve_preview(f.slots, f.thumbs, path, q);
    if (r.status == 200) {
        // A 200 needs a body starting with 0xFF, as every stored body does, and exactly two
        // headers; any other answer must be a 404 with no body and no headers.
        FUZZ_CHECK(!r.body.empty() && r.body[0] == 0xFF);
        FUZZ_CHECK(r.headers.size() == 2);
    } else {
        FUZZ_CHECK(r.status == 404 && r.body.empty() && r.headers.empty());
    }
    if (query) {
        // Decoded p and v values must be valid UTF-8 even when the escapes, such as %FF, are not.
        for (std::string_view key : {"p", "v"}) {
            if (auto v = query_param(*query, key)) FUZZ_CHECK(g_utf8_validate(v->data(), gssize(v->size()), nullptr));
        }
    }
    // The cache name comes from the whole URL, so every input must map to a 16-hex-digit .jpg
    // name.
    FUZZ_CHECK(is_hex_name(thumb_cache_name(url)));
    return 0;
}
