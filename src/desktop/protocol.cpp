/*
 * Handles requests on the preview scheme and keeps the thumbnail cache on disk. split_url yields
 * the raw path and query, and serve_preview sends "thumb" to the cache (using the decoded "p"
 * parameter as the file path) and any other path to a copy of that slot's bytes. store_thumb
 * writes a thumbnail under the hashed name from thumb_cache_name, then lists the folder's ".jpg"
 * files and removes those thumbs_to_prune picks; read_cached_thumb looks up the same hashed name.
 */
#include "desktop/protocol.h"

#include <algorithm>
#include <cstdio>

#include <glib.h>

#include "desktop/config.h"
#include "desktop/fileio.h"

namespace karvelo::desktop {
namespace fs = std::filesystem;

namespace {

// -1 marks a non-hex character, which makes query_param reject the escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
    std::size_t start = 0;
    // The <= test lets the empty piece after a trailing "&" be checked too, for instance a bare
    // key with no "=", whose value is "".
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (name == key) {
            std::string out;
            out.reserve(value.size());
            for (std::size_t i = 0; i < value.size(); ++i) {
                char c = value[i];
                if (c == '+') {
                    out += ' ';
                } else if (c == '%') {
                    // Two characters must follow the "%": "%4" or a trailing "%" gives none.
                    if (i + 2 >= value.size()) return std::nullopt;
                    int hi = hex_digit(value[i + 1]);
                    int lo = hex_digit(value[i + 2]);
                    if (hi < 0 || lo < 0) return std::nullopt;
                    // For example "%41" gives 4*16+1 = 65.
                    out += static_cast<char>(hi * 16 + lo);
                    i += 2;
                } else {
                    out += c;
                }
            }
            // Validated after decoding, so escapes that form invalid UTF-8 are refused.
            if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return std::nullopt;
            return out;
        }
        if (end == query.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::string thumb_cache_name(std::string_view path) {
    // The path as it is: two names that differ only in case are two files.
    uint64_t h = 0xcbf29ce484222325ull;
    // Each byte is xored in, then multiplied; the unsigned product wraps modulo 2^64.
    for (unsigned char b : path) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    // 16 hex digits, ".jpg" and the terminator need 21 bytes, which fits.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx.jpg", static_cast<unsigned long long>(h));
    return buf;
}

std::pair<std::string, std::optional<std::string>> split_url(std::string_view url) {
    std::size_t hash = url.find('#');
    if (hash != std::string_view::npos) url = url.substr(0, hash);
    std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    if (scheme != std::string_view::npos) {
        std::size_t slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    std::size_t q = rest.find('?');
    if (q == std::string_view::npos) return {std::string(rest.empty() ? "/" : rest), std::nullopt};
    std::string path(rest.substr(0, q));
    if (path.empty()) path.push_back('/');
    return {path, std::string(rest.substr(q + 1))};
}

PreviewResponse serve_preview(const SlotMap& slots, const std::optional<PrivateFolder>& thumb_dir,
                              std::string_view path, std::optional<std::string_view> query) {
    // Leading slashes are stripped, so "/thumb" and "//thumb" both reach the cache; any other path
    // names a slot directly.
    std::size_t first = path.find_first_not_of('/');
    std::string_view rest = first == std::string_view::npos ? std::string_view() : path.substr(first);
    std::optional<Bytes> body;
    if (rest == "thumb") {
        if (query && thumb_dir) {
            if (auto p = query_param(*query, "p")) body = read_cached_thumb(*thumb_dir, *p);
        }
    } else {
        body = slots.copy(std::string(rest));
    }
    PreviewResponse r;
    // Nothing found (no query, no cache folder, unknown slot) leaves the default 404 with an empty
    // body.
    if (!body) return r;
    r.status = 200;
    r.headers = {{"Content-Type", "image/jpeg"}, {"Cache-Control", "public, max-age=31536000, immutable"}};
    r.body = std::move(*body);
    return r;
}

std::optional<Bytes> read_cached_thumb(const PrivateFolder& dir, std::string_view path) {
    auto folder = find_private_folder(dir);
    // A failed lookup and an absent folder both give none.
    if (!folder || !*folder) return std::nullopt;
    auto bytes = read_private_file(**folder, thumb_cache_name(path));
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

std::vector<std::string> thumbs_to_prune(const std::vector<CachedThumb>& listing, std::size_t kept,
                                         std::string_view just_stored) {
    std::vector<const CachedThumb*> order;
    for (const CachedThumb& t : listing) order.push_back(&t);
    // Stable sort by write time, newest first; equal times keep listing order.
    std::stable_sort(order.begin(), order.end(),
                     [](const CachedThumb* a, const CachedThumb* b) { return a->written > b->written; });
    // The file just stored counts first: a coarse clock must not make it lose a tie.
    auto it = std::find_if(order.begin(), order.end(), [&](const CachedThumb* t) { return t->name == just_stored; });
    // Moves the just-stored entry to the front without reordering the rest. Example, kept 2: A at
    // 3, B at 5, C at 5 (just stored), D at 1 sorts to B, C, A, D, rotates to C, B, A, D, and
    // prunes A and D.
    if (it != order.end()) std::rotate(order.begin(), it, it + 1);
    std::vector<std::string> out;
    for (std::size_t i = kept; i < order.size(); ++i) out.push_back(order[i]->name);
    return out;
}

Result<void, std::string> store_thumb(const PrivateFolder& dir, std::string_view path, const Bytes& jpeg) {
    // The thumbnails show what the user opened: the folder and its files are
    // the user's alone.
    auto made = make_private_folder(dir);
    // Failures are prefixed with "create ".
    if (!made) return err("create " + made.error());
    const OpenFolder& folder = made.value();

    const std::string name = thumb_cache_name(path);
    // A unique temporary file, written and flushed, then renamed into place:
    // a reader sees the old complete thumbnail or the new one.
    KARVELO_TRY(write_private_file(folder, name, jpeg));

    std::vector<CachedThumb> listing;
    for (FolderFile& f : files_in(folder)) {
        const std::string& file = f.name;
        // Only names longer than four characters ending in ".jpg" take part in pruning.
        if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".jpg") != 0) continue;
        listing.push_back(CachedThumb{std::move(f.name), f.written});
    }
    // Removal results are ignored; a file that cannot be removed just stays.
    for (const std::string& victim : thumbs_to_prune(listing, THUMBS_KEPT, name)) remove_file_in(folder, victim);
    return {};
}

}  // namespace karvelo::desktop
