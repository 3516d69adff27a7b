// The "preview" scheme: the last JPEG of a render slot, or the cached thumbnail
// of a file; and the thumbnail cache on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "desktop/fileio.h"
#include "desktop/slots.h"

namespace karvelo::desktop {

struct PreviewResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
};

// The value of the first query piece named `key` (compared undecoded),
// decoded: "+" is a blank, "%XX" a byte. A broken escape or decoded bytes that
// are not UTF-8 give none.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

// 64-bit FNV-1a of the path's bytes, as 16 lower-case hexadecimal digits and
// ".jpg".
std::string thumb_cache_name(std::string_view path);

// Answers one request. `path` and `query` are the raw (still encoded) path and
// query of the URL; `query` is none when the URL has no "?".
PreviewResponse serve_preview(const SlotMap& slots, const std::optional<PrivateFolder>& thumb_dir,
                              std::string_view path, std::optional<std::string_view> query);

// Splits a raw URL into its path and query (both still encoded), dropping the
// scheme, the authority and any fragment.
std::pair<std::string, std::optional<std::string>> split_url(std::string_view url);

// The cached thumbnail of a file, or none (a link at its name is not followed).
std::optional<Bytes> read_cached_thumb(const PrivateFolder& dir, std::string_view path);

// Writes the thumbnail of `path` into the cache and prunes the cache to the
// newest THUMBS_KEPT thumbnails (the one just stored is always kept).
Result<void, std::string> store_thumb(const PrivateFolder& dir, std::string_view path, const Bytes& jpeg);

// Pruning, given the cached thumbnails in listing order with their last-write
// times: the names to delete so that `kept` remain, the newest first (equal
// times keep the listing order), never `just_stored`.
struct CachedThumb {
    std::string name;
    std::filesystem::file_time_type written;
};
std::vector<std::string> thumbs_to_prune(const std::vector<CachedThumb>& listing, std::size_t kept,
                                         std::string_view just_stored);

}  // namespace karvelo::desktop
