#include "formats/tiff_patch.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "formats/byte_order.h"

namespace karvelo::formats {

namespace {

constexpr uint64_t ENTRY_SIZE = 12;

struct Header {
    ByteOrder order;
    uint32_t ifd0;
};

// The strict header check shared by every operation but the orientation
// reset: a byte-order mark with its 42, and IFD0 at 8 or later inside the block.
std::optional<Header> check_header(std::span<const uint8_t> block) {
    const auto order = tiff_byte_order(block);
    if (!order) return std::nullopt;
    const auto ifd0 = ByteReader(block, *order).u32(4);
    if (!ifd0 || *ifd0 < 8 || *ifd0 >= block.size()) return std::nullopt;
    return Header{*order, *ifd0};
}

bool is_plain_ascii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

bool inside(std::span<const uint8_t> block, uint64_t off, uint64_t len) noexcept {
    return off <= block.size() && len <= block.size() - off;
}

// Text, NUL and zero padding to 4 bytes, for a value stored in the value field.
void write_short_text(uint8_t* field, std::string_view text) noexcept {
    std::memset(field, 0, 4);
    std::memcpy(field, text.data(), text.size());
}

const IfdEntry* find_entry(const Ifd& ifd, uint16_t tag, uint16_t type) noexcept {
    for (const IfdEntry& e : ifd.entries)
        if (e.tag == tag && e.type == type) return &e;
    return nullptr;
}

// ---- what the block's bytes belong to ---------------------------------------

constexpr uint16_t TIFF_IFD = 13;
constexpr uint16_t TAG_GPS_IFD = 34853;
constexpr uint16_t TAG_INTEROP_IFD = 40965;

// A stretch of the block that something in it owns: the header, a directory
// (count, entries and next-IFD field) or an entry's out-of-line value. The
// stretch may reach past the block's end, where the source itself is cut.
struct Part {
    enum class Kind { Header, Directory, Value } kind;
    uint64_t begin;
    uint64_t size;
    uint64_t owner;  // a value's entry: the position of its value field
};

bool overlaps(const Part& p, uint64_t begin, uint64_t size) noexcept {
    return p.begin < begin + size && begin < p.begin + p.size;
}

// Walks IFD0 and the directories reachable from it (the Exif and GPS IFDs
// from IFD0, the Interop IFD from the Exif IFD), each directory once, and
// lists every part it finds. Entries are read as far as they lie inside the
// block; a value of a type without a known size is not counted.
std::vector<Part> block_parts(std::span<const uint8_t> block, const Header& h) {
    enum class Dir { Ifd0, Exif, Gps, Interop };
    const ByteReader r(block, h.order);
    std::vector<Part> parts{{Part::Kind::Header, 0, 8, 0}};
    std::vector<std::pair<uint64_t, Dir>> todo{{h.ifd0, Dir::Ifd0}};
    std::vector<uint64_t> seen;
    while (!todo.empty()) {
        const auto [at, dir] = todo.back();
        todo.pop_back();
        if (std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
        seen.push_back(at);
        const auto n = r.u16(at);
        parts.push_back({Part::Kind::Directory, at, n ? 2 + ENTRY_SIZE * *n + 4 : 2, 0});
        if (!n) continue;
        for (uint64_t i = 0; i < *n; ++i) {
            const uint64_t p = at + 2 + ENTRY_SIZE * i;
            if (!r.has(p, ENTRY_SIZE)) break;
            const uint16_t tag = *r.u16(p), type = *r.u16(p + 2);
            const uint64_t field = p + 8, value = *r.u32(field);
            const uint64_t len = tiff_type_size(type) * *r.u32(p + 4);
            if (len > 4) parts.push_back({Part::Kind::Value, value, len, field});
            if (type != TIFF_LONG && type != TIFF_IFD) continue;
            if (dir == Dir::Ifd0 && tag == TAG_EXIF_IFD) todo.emplace_back(value, Dir::Exif);
            else if (dir == Dir::Ifd0 && tag == TAG_GPS_IFD) todo.emplace_back(value, Dir::Gps);
            else if (dir == Dir::Exif && tag == TAG_INTEROP_IFD) todo.emplace_back(value, Dir::Interop);
        }
    }
    return parts;
}

}  // namespace

std::optional<Ifd> read_ifd(std::span<const uint8_t> block, bool big_endian, uint32_t offset) {
    const ByteReader r(block, big_endian ? ByteOrder::Big : ByteOrder::Little);
    const auto n = r.u16(offset);
    if (!n || *n < 1 || *n > MAX_IFD_ENTRIES) return std::nullopt;
    const uint64_t first = uint64_t(offset) + 2;
    if (!r.has(first, ENTRY_SIZE * *n + 4)) return std::nullopt;
    Ifd ifd;
    ifd.entries.reserve(*n);
    for (uint64_t i = 0; i < *n; ++i) {
        const uint64_t p = first + ENTRY_SIZE * i;
        ifd.entries.push_back(IfdEntry{p + 8, *r.u32(p + 4), *r.u16(p), *r.u16(p + 2)});
    }
    ifd.next_ifd_field = first + ENTRY_SIZE * *n;
    return ifd;
}

std::vector<IfdEntry> collect_other_entries(std::span<const IfdEntry> entries, uint16_t tag) {
    std::vector<IfdEntry> kept;
    kept.reserve(entries.size());
    for (const IfdEntry& e : entries)
        if (e.tag != tag) kept.push_back(e);
    return kept;
}

std::vector<uint8_t> build_minimal_exif(std::string_view text) {
    std::string clean(text);
    for (char& c : clean) {
        const auto b = static_cast<uint8_t>(c);
        if (b == 0 || b >= 0x80) c = '?';
    }
    const uint64_t m = uint64_t(clean.size()) + 1;
    std::vector<uint8_t> block(38 + (m > 4 ? m : 0), 0);
    constexpr ByteOrder le = ByteOrder::Little;
    block[0] = 'I';
    block[1] = 'I';
    put_u16(&block[2], 42, le);
    put_u32(&block[4], 8, le);
    put_u16(&block[8], 2, le);
    put_u16(&block[10], TAG_ORIENTATION, le);
    put_u16(&block[12], TIFF_SHORT, le);
    put_u32(&block[14], 1, le);
    put_u32(&block[18], 1, le);
    put_u16(&block[22], TAG_SOFTWARE, le);
    put_u16(&block[24], TIFF_ASCII, le);
    put_u32(&block[26], static_cast<uint32_t>(m), le);
    // the next-IFD offset at 34 stays zero, as does the NUL after the text
    if (m <= 4) {
        write_short_text(&block[30], clean);
    } else {
        put_u32(&block[30], 38, le);
        std::memcpy(&block[38], clean.data(), clean.size());
    }
    return block;
}

void reset_exif_orientation(std::span<uint8_t> block) noexcept {
    const auto order = tiff_byte_order(block);
    if (!order) return;
    const ByteReader r(block, *order);
    const uint64_t ifd0 = *r.u32(4);
    const auto n = r.u16(ifd0);
    if (!n) return;
    for (uint64_t i = 0; i < *n; ++i) {
        const uint64_t p = ifd0 + 2 + ENTRY_SIZE * i;
        if (!r.has(p, ENTRY_SIZE)) return;
        if (*r.u16(p) != TAG_ORIENTATION || *r.u16(p + 2) != TIFF_SHORT || *r.u32(p + 4) != 1) continue;
        const uint16_t v = *r.u16(p + 8);
        if (v >= 1 && v <= 8) put_u16(block.data() + p + 8, 1, *order);
        return;
    }
}

bool patch_pixel_dimensions(std::span<uint8_t> block, uint32_t width, uint32_t height) noexcept {
    const auto h = check_header(block);
    if (!h) return false;
    const bool big = h->order == ByteOrder::Big;
    const ByteReader r(block, h->order);
    const auto ifd0 = read_ifd(block, big, h->ifd0);
    if (!ifd0) return false;
    const IfdEntry* ptr = find_entry(*ifd0, TAG_EXIF_IFD, TIFF_LONG);
    if (!ptr) return false;
    const auto exif_offset = r.u32(ptr->value_offset);
    if (!exif_offset) return false;
    const auto exif = read_ifd(block, big, *exif_offset);
    if (!exif) return false;

    bool wrote = false;
    for (const IfdEntry& e : exif->entries) {
        if (e.count != 1) continue;
        uint32_t value;
        if (e.tag == TAG_PIXEL_X_DIMENSION) value = width;
        else if (e.tag == TAG_PIXEL_Y_DIMENSION) value = height;
        else continue;
        if (e.type == TIFF_SHORT) {
            if (value > 0xFFFF || !inside(block, e.value_offset, 2)) continue;
            put_u16(block.data() + e.value_offset, static_cast<uint16_t>(value), h->order);
            wrote = true;
        } else if (e.type == TIFF_LONG) {
            if (!inside(block, e.value_offset, 4)) continue;
            put_u32(block.data() + e.value_offset, value, h->order);
            wrote = true;
        }
    }
    return wrote;
}

bool unlink_ifd1(std::span<uint8_t> block) noexcept {
    const auto h = check_header(block);
    if (!h) return false;
    const auto ifd0 = read_ifd(block, h->order == ByteOrder::Big, h->ifd0);
    if (!ifd0 || !inside(block, ifd0->next_ifd_field, 4)) return false;
    std::memset(block.data() + ifd0->next_ifd_field, 0, 4);
    return true;
}

bool set_ascii_in_place(std::span<uint8_t> block, uint16_t tag, std::string_view text) noexcept {
    if (!is_plain_ascii(text)) return false;
    const auto h = check_header(block);
    if (!h) return false;
    const ByteReader r(block, h->order);
    const auto ifd0 = read_ifd(block, h->order == ByteOrder::Big, h->ifd0);
    if (!ifd0) return false;
    const IfdEntry* e = find_entry(*ifd0, tag, TIFF_ASCII);
    if (!e) return false;
    const uint64_t g = e->count;
    const uint64_t m = uint64_t(text.size()) + 1;
    if (g < m) return false;
    if (!inside(block, e->value_offset, 4)) return false;
    const uint64_t storage = g <= 4 ? e->value_offset : uint64_t(*r.u32(e->value_offset));
    if (!inside(block, storage, g)) return false;
    // Out-of-line storage that also holds the header, a directory or another
    // entry's value (a damaged or hostile block) would wipe it with the new
    // text: refuse it, so that the text goes into a rebuilt directory instead.
    if (g > 4) {
        for (const Part& p : block_parts(block, *h))
            if (!(p.kind == Part::Kind::Value && p.owner == e->value_offset) && overlaps(p, storage, g)) return false;
    }

    if (m <= 4) {
        write_short_text(block.data() + e->value_offset, text);
    } else {
        std::memset(block.data() + storage, 0, g);
        std::memcpy(block.data() + storage, text.data(), text.size());
    }
    put_u32(block.data() + e->value_offset - 4, static_cast<uint32_t>(m), h->order);
    return true;
}

bool set_ascii_tag(std::vector<uint8_t>& block, uint16_t tag, std::string_view text) {
    if (set_ascii_in_place(block, tag, text)) return true;
    if (!is_plain_ascii(text)) return false;
    const auto h = check_header(block);
    if (!h) return false;
    const auto ifd0 = read_ifd(block, h->order == ByteOrder::Big, h->ifd0);
    if (!ifd0 || !inside(block, ifd0->next_ifd_field, 4)) return false;
    // Every entry kept keeps its offsets, and the new bytes go past the old
    // end and into the header's IFD0 offset: refuse when anything the kept
    // entries lead to lies past the end or over that offset, as it would then
    // read the new bytes. The replaced entries' own values go with them.
    const auto replaced = [&](uint64_t field) {
        return std::any_of(ifd0->entries.begin(), ifd0->entries.end(),
                           [&](const IfdEntry& e) { return e.tag == tag && e.value_offset == field; });
    };
    for (const Part& p : block_parts(block, *h)) {
        if (p.kind == Part::Kind::Header || (p.kind == Part::Kind::Value && replaced(p.owner))) continue;
        if (!inside(block, p.begin, p.size) || overlaps(p, 4, 4)) return false;
    }
    uint8_t next_ifd[4];
    std::memcpy(next_ifd, block.data() + ifd0->next_ifd_field, 4);

    const std::vector<IfdEntry> kept = collect_other_entries(ifd0->entries, tag);
    if (kept.size() >= MAX_IFD_ENTRIES) return false;
    const uint64_t c = kept.size() + 1;
    const auto o = static_cast<std::size_t>(
        std::find_if(kept.begin(), kept.end(), [tag](const IfdEntry& e) { return e.tag > tag; }) - kept.begin());

    const uint64_t len = block.size();
    const uint64_t pad = len % 2;
    const uint64_t pos = len + pad;
    const uint64_t m = uint64_t(text.size()) + 1;
    const uint64_t text_at = pos + 2 + ENTRY_SIZE * c + 4;
    const uint64_t new_len = text_at + (m > 4 ? m : 0);
    if (new_len > MAX_EXIF_BLOCK) return false;

    // Build the new directory apart, then append it in one go so a failure
    // cannot leave the block half-written.
    std::vector<uint8_t> tail(new_len - len, 0);
    uint8_t* out = tail.data() + pad;
    put_u16(out, static_cast<uint16_t>(c), h->order);
    out += 2;
    auto copy_kept = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            std::memcpy(out, block.data() + kept[i].value_offset - 8, ENTRY_SIZE);
            out += ENTRY_SIZE;
        }
    };
    copy_kept(0, o);
    put_u16(out, tag, h->order);
    put_u16(out + 2, TIFF_ASCII, h->order);
    put_u32(out + 4, static_cast<uint32_t>(m), h->order);
    if (m <= 4) write_short_text(out + 8, text);
    else put_u32(out + 8, static_cast<uint32_t>(text_at), h->order);
    out += ENTRY_SIZE;
    copy_kept(o, kept.size());
    std::memcpy(out, next_ifd, 4);
    out += 4;
    if (m > 4) std::memcpy(out, text.data(), text.size());  // NUL is already there

    block.insert(block.end(), tail.begin(), tail.end());
    put_u32(block.data() + 4, static_cast<uint32_t>(pos), h->order);
    return true;
}

}  // namespace karvelo::formats
