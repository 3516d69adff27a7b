/*
 * Reads TIFF-structured EXIF blocks in two ways. read_exif_orientation and read_exif_resolution
 * make one tolerant pass over IFD0 and fall back to a default or to nothing on bad data.
 * ExifData::parse copies the block and strictly parses IFD0, IFD1 and the Exif sub-IFD into
 * entries that record where each value lies, failing on any structural fault. Text fields are then
 * cut from those entries at NULs, made valid UTF-8 and trimmed of Unicode white space.
 */
#include "formats/exif_read.h"

#include <algorithm>

namespace karvelo::formats {

namespace {
constexpr uint16_t TYPE_ASCII = 2;
constexpr uint16_t TAG_ORIENTATION_ = 274;
constexpr uint16_t TYPE_SHORT_ = 3;
constexpr uint16_t TAG_EXIF_POINTER = 34665;
constexpr uint16_t TYPE_LONG_ = 4;
constexpr uint16_t TYPE_IFD = 13;
// One IFD entry: tag (2), type (2), count (4), then the value or its offset (4).
constexpr uint64_t ENTRY = 12;

// Parses one IFD strictly. Entries of unknown type are kept with value_pos 0.
bool parse_ifd(const ByteReader& r, uint64_t off, std::vector<ExifData::Entry>& out, uint32_t* next) {
    // An offset below 8 would point into the TIFF header itself.
    if (off < 8) return false;
    const auto n = r.u16(off);
    // Checking all n entries plus the 4-byte next-IFD offset in one go is what lets the reads in
    // the loop and after it go unchecked.
    if (!n || !r.has(off + 2, ENTRY * *n + 4)) return false;
    out.reserve(*n);
    for (uint64_t i = 0; i < *n; ++i) {
        const uint64_t p = off + 2 + ENTRY * i;
        ExifData::Entry e{*r.u16(p), *r.u16(p + 2), *r.u32(p + 4), 0};
        const uint64_t sz = tiff_type_size(e.type);
        if (sz != 0) {
            // sz is at most 8 and count below 2^32, so len cannot overflow; values of up to 4
            // bytes sit inline at p + 8, and larger ones must lie wholly inside the block at the
            // stored offset.
            const uint64_t len = sz * e.count;
            if (len <= 4) {
                e.value_pos = p + 8;
            } else {
                e.value_pos = *r.u32(p + 8);
                if (!r.has(e.value_pos, len)) return false;
            }
        }
        out.push_back(e);
    }
    if (next) *next = *r.u32(off + 2 + ENTRY * *n);
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one code point of valid UTF-8 at s[i]; advances i.
char32_t next_code_point(const std::string& s, std::size_t& i) {
    // No bounds or validity checks: callers pass valid UTF-8, so the lead byte alone gives the
    // length.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) { i += 1; return c; }
    if (c < 0xE0) { char32_t v = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); i += 2; return v; }
    if (c < 0xF0) {
        char32_t v = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        i += 3;
        return v;
    }
    char32_t v = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    i += 4;
    return v;
}
}  // namespace

uint8_t read_exif_orientation(std::span<const uint8_t> exif) noexcept {
    const auto order = tiff_byte_order(exif);
    if (!order) return 1;
    const ByteReader r(exif, *order);
    // tiff_byte_order has ensured 8 bytes, so this read succeeds; a bad IFD0 offset makes the u16
    // read below fail instead.
    const uint64_t ifd0 = *r.u32(4);
    const auto n = r.u16(ifd0);
    if (!n) return 1;
    for (uint64_t i = 0; i < *n; ++i) {
        const uint64_t p = ifd0 + 2 + ENTRY * i;
        if (!r.has(p, ENTRY)) return 1;
        // Only a single SHORT counts; its value sits inline at p + 8, and anything outside 1..8
        // gives 1.
        if (*r.u16(p) != TAG_ORIENTATION_ || *r.u16(p + 2) != TYPE_SHORT_ || *r.u32(p + 4) != 1) continue;
        const uint16_t v = *r.u16(p + 8);
        return (v >= 1 && v <= 8) ? uint8_t(v) : uint8_t(1);
    }
    return 1;
}

std::optional<ExifResolution> read_exif_resolution(std::span<const uint8_t> exif) noexcept {
    constexpr uint16_t TAG_X = 282, TAG_Y = 283, TAG_UNIT = 296, TYPE_RATIONAL = 5;
    const auto order = tiff_byte_order(exif);
    if (!order) return std::nullopt;
    const ByteReader r(exif, *order);
    const uint64_t ifd0 = *r.u32(4);
    const auto n = r.u16(ifd0);
    if (!n) return std::nullopt;
    std::optional<double> x, y;
    ExifResolution res;
    for (uint64_t i = 0; i < *n; ++i) {
        const uint64_t p = ifd0 + 2 + ENTRY * i;
        if (!r.has(p, ENTRY)) return std::nullopt;
        const uint16_t tag = *r.u16(p), type = *r.u16(p + 2);
        const uint32_t count = *r.u32(p + 4);
        // Entries with another count are skipped rather than failing the read.
        if (count != 1) continue;
        if (tag == TAG_UNIT && type == TYPE_SHORT_) {
            res.unit = *r.u16(p + 8);
        } else if ((tag == TAG_X || tag == TAG_Y) && type == TYPE_RATIONAL) {
            const uint64_t at = *r.u32(p + 8);
            // An out-of-block rational or a zero denominator skips the entry; a later entry with
            // the same tag can still set that axis, the last valid one winning.
            if (!r.has(at, 8)) continue;
            const uint32_t num = *r.u32(at), den = *r.u32(at + 4);
            if (den == 0) continue;
            (tag == TAG_X ? x : y) = double(num) / double(den);
        }
    }
    if (!x || !y) return std::nullopt;
    res.x = *x;
    res.y = *y;
    return res;
}

std::optional<ExifData> ExifData::parse(std::span<const uint8_t> block) {
    const auto order = tiff_byte_order(block);
    if (!order) return std::nullopt;
    ExifData d;
    // The copy keeps value_pos offsets valid for ascii_texts after the caller's span is gone.
    d.block_.assign(block.begin(), block.end());
    d.order_ = *order;
    const ByteReader r(d.block_, d.order_);
    uint32_t next = 0;
    if (!parse_ifd(r, *r.u32(4), d.ifd0_, &next)) return std::nullopt;
    // IFD1 is parsed only so that a broken thumbnail directory fails the whole parse; its entries
    // are dropped.
    if (next != 0) {
        std::vector<Entry> ifd1;
        if (!parse_ifd(r, next, ifd1, nullptr)) return std::nullopt;
    }
    const auto ptr = std::find_if(d.ifd0_.begin(), d.ifd0_.end(), [](const Entry& e) { return e.tag == TAG_EXIF_POINTER; });
    if (ptr != d.ifd0_.end()) {
        // A single LONG or IFD has its 4-byte value inline, so value_pos points straight at the
        // sub-IFD offset.
        if ((ptr->type != TYPE_LONG_ && ptr->type != TYPE_IFD) || ptr->count != 1) return std::nullopt;
        if (!parse_ifd(r, *r.u32(ptr->value_pos), d.exif_, nullptr)) return std::nullopt;
    }
    return d;
}

const ExifData::Entry* ExifData::find(uint16_t tag, ExifDir dir) const noexcept {
    const auto& v = dir == ExifDir::Ifd0 ? ifd0_ : exif_;
    const auto it = std::find_if(v.begin(), v.end(), [&](const Entry& e) { return e.tag == tag; });
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::vector<std::string>> ExifData::ascii_texts(const Entry& e) const {
    if (e.type != TYPE_ASCII) return std::nullopt;
    std::vector<std::string> texts;
    // All count bytes are inside the block: parse_ifd range-checked out-of-line values, and inline
    // ones lie within the checked entry.
    const uint8_t* p = block_.data() + e.value_pos;
    std::string cur;
    bool open = false;
    // E.g. "Canon\0" gives {"Canon"}, "A\0\0" gives {"A", ""}, and "AB" with no NUL gives {"AB"}.
    for (uint32_t i = 0; i < e.count; ++i) {
        if (p[i] == 0) {
            texts.push_back(std::move(cur));
            cur.clear();
            open = false;
        } else {
            cur.push_back(static_cast<char>(p[i]));
            open = true;
        }
    }
    if (open) texts.push_back(std::move(cur));
    return texts;
}

std::string utf8_lossy(std::span<const uint8_t> s) {
    std::string out;
    out.reserve(s.size());
    // cont is false past the end, so a sequence cut off by the end of the input counts as invalid.
    const auto cont = [&](std::size_t k) { return k < s.size() && (s[k] & 0xC0) == 0x80; };
    std::size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = s[i];
        std::size_t len = 0;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3;
        else if (c >= 0xF0 && c <= 0xF4) len = 4;
        if (len == 0) {  // a byte that never starts a sequence
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Check the second byte's tighter range, then the rest; on failure
        // replace the maximal valid prefix with one U+FFFD.
        std::size_t good = 1;
        if (len >= 2) {
            // E.g. E2 82 41: E2 wants 3 bytes, 82 is in range so good = 2, 41 is not a
            // continuation byte, so E2 82 becomes one U+FFFD and 41 is read next.
            uint8_t lo = 0x80, hi = 0xBF;
            // These bounds rule out overlong forms (E0, F0), surrogates (ED) and code points above
            // U+10FFFF (F4).
            if (c == 0xE0) lo = 0xA0;
            else if (c == 0xED) hi = 0x9F;
            else if (c == 0xF0) lo = 0x90;
            else if (c == 0xF4) hi = 0x8F;
            if (i + 1 < s.size() && s[i + 1] >= lo && s[i + 1] <= hi) {
                good = 2;
                while (good < len && cont(i + good)) ++good;
            }
        }
        if (good == len) out.append(reinterpret_cast<const char*>(s.data() + i), len);
        else out += "\xEF\xBF\xBD";
        // Advancing by good rather than len lets the byte that broke a sequence start the next
        // one.
        i += good;
    }
    return out;
}

std::string trim_unicode_space(const std::string& s) {
    std::size_t begin = 0, i = 0;
    bool seen = false;
    std::size_t end = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        // begin marks the start of the first non-space code point and end the end of the last one;
        // e.g. " ab " gives begin 1 and end 3.
        const char32_t c = next_code_point(s, i);
        if (!is_white_space(c)) {
            if (!seen) { begin = at; seen = true; }
            end = i;
        }
    }
    return seen ? s.substr(begin, end - begin) : std::string();
}

std::optional<std::string> exif_ascii_field(const ExifData& data, uint16_t tag, ExifDir dir) {
    const ExifData::Entry* e = data.find(tag, dir);
    if (!e) return std::nullopt;
    const auto texts = data.ascii_texts(*e);
    if (!texts || texts->empty()) return std::nullopt;
    const std::string& first = texts->front();
    std::string t = trim_unicode_space(
        utf8_lossy({reinterpret_cast<const uint8_t*>(first.data()), first.size()}));
    if (t.empty()) return std::nullopt;
    return t;
}

ExifSummary read_exif_summary(std::span<const uint8_t> exif) {
    const auto data = ExifData::parse(exif);
    if (!data) return {};
    return {exif_ascii_field(*data, 271, ExifDir::Ifd0), exif_ascii_field(*data, 272, ExifDir::Ifd0),
            exif_ascii_field(*data, 36867, ExifDir::Exif)};
}

}  // namespace karvelo::formats
