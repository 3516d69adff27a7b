/*
 * Checks the preview protocol: thumb_cache_name maps a photo path to a cache file name, split_url
 * and query_param pull the path and the decoded p value out of a preview URL, and serve_preview
 * answers either from a SlotMap of rendered images or from the thumbnail folder. The SlotMap tests
 * cover version ordering and the generation check that stops a render started before clear() from
 * filling a slot again. store_thumb, thumbs_to_prune and read_cached_thumb run against a real
 * temporary folder, where file write times decide which sixteen thumbnails remain.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "desktop/fileio.h"
#include "desktop/protocol.h"
#include "temp_dir.h"

namespace karvelo::desktop {
namespace protocol_test {
namespace {
namespace fs = std::filesystem;

using test::TempDir;

// Copies a string's characters into shared immutable bytes, the form the SlotMap::store calls
// below are given.
SharedBytes bytes_of(std::string s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

// The name is a fixed hash of the exact path bytes followed by ".jpg", sixteen hex digits long
// even for the empty path; no case folding or separator change happens before hashing.
TEST(ThumbCacheName, HashesThePathAsItIs) {
    EXPECT_EQ(thumb_cache_name("c:\\photos\\img_0001.jpg"), "2e577bc9073ecca5.jpg");
    EXPECT_EQ(thumb_cache_name("C:/Photos/IMG_0001.JPG"), "3e7cbae2a45c340f.jpg");
    EXPECT_EQ(thumb_cache_name(""), "cbf29ce484222325.jpg");
    // Names that differ only in case, or in "/" against "\\", are different files.
    EXPECT_EQ(thumb_cache_name("/home/u/IMG.jpg"), "238a75e08174e98c.jpg");
    EXPECT_EQ(thumb_cache_name("/home/u/img.jpg"), "a62e659efad7196c.jpg");
    EXPECT_NE(thumb_cache_name("/home/u/a\\b.jpg"), thumb_cache_name("/home/u/a/b.jpg"));
}

// The query is split on "&", and only the first piece whose undecoded name equals the key counts.
// Its value is percent-decoded, with "+" read as a blank, and must be valid UTF-8, otherwise the
// result is nullopt with no fallback to later pieces. A bare "p" gives an empty value, empty
// pieces are skipped, and only the first "=" separates the name from the value.
TEST(QueryParam, Vectors) {
    struct Case {
        const char* query;
        const char* key;
        std::optional<std::string> want;
    };
    // Hex digits after "%" may be in either case, while a truncated escape or a non-hex digit
    // rejects the whole value.
    const Case cases[] = {
        {"x=1&p=C%3A%5Ca+b.jpg", "p", "C:\\a b.jpg"},
        {"p=%2Fhome%2Fu%2F%C3%A4.jpg&v=3", "p", "/home/u/\u00e4.jpg"},
        {"p=%2f%2F", "p", "//"},
        {"p=abc%4", "p", std::nullopt},
        {"p=abc%", "p", std::nullopt},
        {"p=%zz1", "p", std::nullopt},
        {"p=%FF", "p", std::nullopt},  // not UTF-8
        {"p=%4&p=ok", "p", std::nullopt},  // the first piece decides
        {"p", "p", ""},
        {"P=x", "p", std::nullopt},
        {"%70=x", "p", std::nullopt},  // names are not decoded
        {"", "p", std::nullopt},
        {"a=1&&p=2", "p", "2"},
        {"p==x", "p", "=x"},
    };
    for (const Case& c : cases) EXPECT_EQ(query_param(c.query, c.key), c.want) << c.query;
}

// split_url drops the scheme, host and fragment but leaves the query percent-encoded, so an
// encoded "&" inside p still reaches query_param as part of one value. A URL with no path gives
// "/", and a doubled leading slash is kept.
TEST(SplitUrl, KeepsTheRawQuery) {
    auto [p1, q1] = split_url("preview://localhost/thumb?p=a%26b&v=1#frag");
    EXPECT_EQ(p1, "/thumb");
    EXPECT_EQ(q1, std::optional<std::string>("p=a%26b&v=1"));
    auto [p2, q2] = split_url("preview://localhost");
    EXPECT_EQ(p2, "/");
    EXPECT_FALSE(q2.has_value());
    auto [p3, q3] = split_url("preview://localhost//fit_result?v=2");
    EXPECT_EQ(p3, "//fit_result");
}

// Slot paths match with one, two or no leading slashes, while a trailing slash, a change of case
// or an escape misses, and v plays no part in slot lookups. Thumb requests look up the decoded p,
// so "+" and "%20" reach the same file.
TEST(ServePreview, SlotsAndThumbs) {
    SlotMap slots;
    // The generation is read at the moment of the store, so this store is accepted.
    ASSERT_TRUE(slots.store("fit_result", 1, bytes_of("JPEG"), slots.generation()));
    TempDir dir("proto");
    const PrivateFolder thumbs{dir.path, "thumbs"};
    // Stored under the decoded path with its blank, which the /thumb cases below reach through two
    // encodings.
    ASSERT_TRUE(store_thumb(thumbs, "/photos/a b.jpg", Bytes{1, 2, 3}).ok());

    struct Case {
        const char* path;
        std::optional<std::string> query;
        int status;
    };
    const Case cases[] = {
        {"/fit_result", "v=1", 200},
        {"//fit_result", "v=9", 200},
        {"fit_result", std::nullopt, 200},
        {"/fit_result/", "v=1", 404},
        {"/FIT_RESULT", "v=1", 404},
        {"/fit%5Fresult", "v=1", 404},  // slot names are not decoded
        {"/draft_result", "v=1", 404},
        {"/", std::nullopt, 404},
        {"/thumb", "p=%2Fphotos%2Fa+b.jpg&v=5", 200},
        {"/thumb", "p=%2Fphotos%2Fa%20b.jpg", 200},
        {"/thumb", "p=%2FPHOTOS%2Fa%20b.jpg", 404},  // another file
        {"/thumb", "v=5", 404},
        {"/thumb", std::nullopt, 404},
        {"/thumb", "p=%2Fphotos%2Fa+b.jpg%4", 404},
        {"/thumb", "p=%2Fother.jpg", 404},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> q;
        if (c.query) q = *c.query;
        PreviewResponse r = serve_preview(slots, thumbs, c.path, q);
        EXPECT_EQ(r.status, c.status) << c.path << "?" << c.query.value_or("");
        // Every hit carries exactly a JPEG content type and a year-long immutable cache header,
        // and every miss has neither headers nor body.
        if (r.status == 200) {
            ASSERT_EQ(r.headers.size(), 2u);
            EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/jpeg"}));
            EXPECT_EQ(r.headers[1].second, "public, max-age=31536000, immutable");
            EXPECT_FALSE(r.body.empty());
        } else {
            EXPECT_TRUE(r.headers.empty());
            EXPECT_TRUE(r.body.empty());
        }
    }
    // Without a thumbnail folder every thumb request is 404.
    EXPECT_EQ(serve_preview(slots, std::nullopt, "/thumb", std::string_view("p=%2Fphotos%2Fa+b.jpg")).status, 404);
}

// store takes the generation that was read when a render began. It refuses a version older than
// the one in the slot, and it refuses any store whose generation predates a clear(), so a render
// that finishes late is dropped.
TEST(SlotMap, NewerVersionsOnlyAndNoRefillAfterClear) {
    SlotMap slots;
    const uint64_t before = slots.generation();
    EXPECT_TRUE(slots.store("fit_result", 2, bytes_of("two"), before));
    EXPECT_FALSE(slots.store("fit_result", 1, bytes_of("one"), before));  // an older render finished later
    EXPECT_EQ(*slots.copy("fit_result"), Bytes({'t', 'w', 'o'}));
    EXPECT_TRUE(slots.store("fit_result", 3, bytes_of("three"), before));
    slots.clear();  // a photo was opened
    EXPECT_FALSE(slots.store("draft_result", 4, bytes_of("stale"), before));
    // The refused store left the cleared map empty.
    EXPECT_EQ(slots.size(), 0u);
    EXPECT_TRUE(slots.store("draft_result", 5, bytes_of("new"), slots.generation()));
}

// Entries are ranked newest first, with ties kept in listing order, and the result lists the
// pruned names in that ranking. The just-stored name always takes one of the keep places. With
// keep 2 and e.jpg just stored, e.jpg takes one place and b.jpg, the first of the two ties at 3s,
// takes the other, so d, c and a are pruned.
TEST(ThumbPruning, NewestKeptTiesInListingOrderJustStoredNeverLost) {
    using namespace std::chrono_literals;
    const fs::file_time_type t0{};
    std::vector<CachedThumb> listing = {
        {"a.jpg", t0 + 1s}, {"b.jpg", t0 + 3s}, {"c.jpg", t0 + 2s}, {"d.jpg", t0 + 3s}, {"e.jpg", t0 + 0s},
    };
    EXPECT_EQ(thumbs_to_prune(listing, 3, "b.jpg"), (std::vector<std::string>{"a.jpg", "e.jpg"}));
    EXPECT_EQ(thumbs_to_prune(listing, 1, "b.jpg"), (std::vector<std::string>{"d.jpg", "c.jpg", "a.jpg", "e.jpg"}));
    // With a coarse clock the file just stored may tie with or trail others; it stays.
    EXPECT_EQ(thumbs_to_prune(listing, 2, "e.jpg"), (std::vector<std::string>{"d.jpg", "c.jpg", "a.jpg"}));
    // A listing shorter than keep prunes nothing, even when the just-stored name is not in it.
    EXPECT_TRUE(thumbs_to_prune(listing, 16, "x.jpg").empty());
}

// The folder and its parent are created by the first store. Only names ending in ".jpg" with
// something before the extension are pruned, so the stray .tmp file and the bare ".jpg" survive
// and take no place among the sixteen.
TEST(StoreThumb, KeepsTheNewestSixteenAndOnlyJpgFiles) {
    TempDir dir("proto");
    const PrivateFolder cache{dir.path, "app/thumbs"};  // created on first store
    std::ofstream(dir.path / "keep.tmp") << "x";
    for (int i = 0; i < 17; ++i) {
        ASSERT_TRUE(store_thumb(cache, "/p/" + std::to_string(i) + ".jpg", Bytes{uint8_t(i)}).ok());
        // Distinct write times, oldest first.
        fs::last_write_time(cache.path() / thumb_cache_name("/p/" + std::to_string(i) + ".jpg"),
                            fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
    std::ofstream(cache.path() / "stray.tmp") << "x";
    std::ofstream(cache.path() / ".jpg") << "x";
    // This eighteenth store is two over sixteen, so the two oldest, /p/0.jpg and /p/1.jpg, are
    // pruned.
    ASSERT_TRUE(store_thumb(cache, "/p/last.jpg", Bytes{99}).ok());
    int jpgs = 0;
    for (const auto& e : fs::directory_iterator(cache.path())) {
        const std::string n = e.path().filename().string();
        if (n.size() > 4 && n.substr(n.size() - 4) == ".jpg") ++jpgs;
    }
    EXPECT_EQ(jpgs, 16);
    EXPECT_TRUE(fs::exists(cache.path() / "stray.tmp"));
    EXPECT_TRUE(fs::exists(cache.path() / ".jpg"));
    EXPECT_EQ(read_cached_thumb(cache, "/p/last.jpg"), std::optional<Bytes>(Bytes{99}));
    EXPECT_FALSE(read_cached_thumb(cache, "/p/0.jpg").has_value());
    EXPECT_FALSE(read_cached_thumb(cache, "/p/1.jpg").has_value());
    EXPECT_TRUE(read_cached_thumb(cache, "/p/2.jpg").has_value());
    // Storing a path again replaces its file; a name that differs only in
    // case has a thumbnail of its own.
    ASSERT_TRUE(store_thumb(cache, "/p/last.jpg", Bytes{7}).ok());
    ASSERT_TRUE(store_thumb(cache, "/p/LAST.jpg", Bytes{8}).ok());
    EXPECT_EQ(read_cached_thumb(cache, "/p/last.jpg"), std::optional<Bytes>(Bytes{7}));
    EXPECT_EQ(read_cached_thumb(cache, "/p/LAST.jpg"), std::optional<Bytes>(Bytes{8}));
}

// The folder's parent is a regular file, so the thumbs folder cannot be created and store_thumb
// returns a status that is not ok.
TEST(StoreThumb, UnwritableFolderIsReported) {
    TempDir dir("proto");
    std::ofstream(dir.path / "file") << "x";
    EXPECT_FALSE(store_thumb(PrivateFolder{dir.path / "file", "thumbs"}, "/a.jpg", Bytes{1}).ok());
}

}  // namespace
}  // namespace protocol_test
}  // namespace karvelo::desktop
