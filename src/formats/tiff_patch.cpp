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

// A directory checked as read_ifd checks it, its entries read where they
// stand: the patches that only look at a directory allocate nothing.
struct IfdTable {
    uint64_t first;  // position of the first entry
    uint16_t count;

    IfdEntry entry(const ByteReader& r, uint64_t i) const noexcept {
        const uint64_t p = first + ENTRY_SIZE * i;
        return IfdEntry{p + 8, *r.u32(p + 4), *r.u16(p), *r.u16(p + 2)};
    }
    uint64_t next_ifd_field() const noexcept { return first + ENTRY_SIZE * count; }
    // The first entry with the tag and type, as find_entry finds it.
    std::optional<IfdEntry> find(const ByteReader& r, uint16_t tag, uint16_t type) const noexcept {
        for (uint64_t i = 0; i < count; ++i)
            if (const IfdEntry e = entry(r, i); e.tag == tag && e.type == type) return e;
        return std::nullopt;
    }
};

std::optional<IfdTable> ifd_table(const ByteReader& r, uint32_t offset) noexcept {
    const auto n = r.u16(offset);
    if (!n || *n < 1 || *n > MAX_IFD_ENTRIES) return std::nullopt;
    const uint64_t first = uint64_t(offset) + 2;
    if (!r.has(first, ENTRY_SIZE * *n + 4)) return std::nullopt;
    return IfdTable{first, *n};
}

// ---- what the block's bytes belong to ---------------------------------------

constexpr uint16_t TIFF_SLONG = 9;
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

// What a directory is read as; a directory that several pointers reach may
// be more than one of these at once.
enum Role : uint8_t { IFD0 = 1, EXIF = 2, GPS = 4, INTEROP = 8 };

// The directory an entry of a directory read as `role` points to, if it is
// a pointer there: the Exif and GPS pointers of IFD0, the Interop pointer of
// the Exif IFD.
uint8_t pointed_role(uint8_t role, uint16_t tag) noexcept {
    if (role == IFD0 && tag == TAG_EXIF_IFD) return EXIF;
    if (role == IFD0 && tag == TAG_GPS_IFD) return GPS;
    if (role == EXIF && tag == TAG_INTEROP_IFD) return INTEROP;
    return 0;
}

// The offset a pointer entry holds, read as readers read it: a SHORT, LONG,
// SLONG or IFD value, the first one where the count is larger; in the value
// field when all of them fit there (a count of 0 too), else out of line.
std::optional<uint64_t> pointer_value(const ByteReader& r, uint16_t type, uint32_t count, uint64_t field) {
    if (type != TIFF_SHORT && type != TIFF_LONG && type != TIFF_SLONG && type != TIFF_IFD) return std::nullopt;
    uint64_t at = field;
    if (tiff_type_size(type) * count > 4) {
        const auto stored = r.u32(field);
        if (!stored) return std::nullopt;
        at = *stored;
    }
    if (type == TIFF_SHORT) {
        const auto v = r.u16(at);
        return v ? std::optional<uint64_t>(*v) : std::nullopt;
    }
    const auto v = r.u32(at);
    return v ? std::optional<uint64_t>(*v) : std::nullopt;
}

// Walks IFD0 and the directories reachable from it (the Exif and GPS IFDs
// from IFD0, the Interop IFD from the Exif IFD) and lists every part it
// finds. Each directory's parts are listed once, and each pointer it holds
// in any role it is reached in is followed. Entries are read as far as they
// lie inside the block; a value of a type without a known size is not
// counted.
//
// The cost is bounded by the block: a block's distinct directories hold
// at most one entry for every 12 of its bytes, so a walk that reads more
// (directories laid over one another) stops and answers nothing. A
// directory read again in another role is read for its pointers only, at
// most once more.
std::optional<std::vector<Part>> block_parts(std::span<const uint8_t> block, const Header& h) {
    const ByteReader r(block, h.order);
    const uint64_t budget = block.size() / ENTRY_SIZE;
    uint64_t read = 0;
    std::vector<Part> parts{{Part::Kind::Header, 0, 8, 0}};
    std::vector<std::pair<uint64_t, uint8_t>> todo{{h.ifd0, IFD0}};
    std::vector<uint8_t> roles(block.size(), 0);  // the roles each offset was read in
    while (!todo.empty()) {
        const auto [at, role] = todo.back();
        todo.pop_back();
        bool first = true;
        if (at < block.size()) {
            if (roles[at] & role) continue;
            first = roles[at] == 0;
            roles[at] |= role;
        }
        const bool has_pointers = role == IFD0 || role == EXIF;
        if (!first && !has_pointers) continue;
        const auto n = r.u16(at);
        if (first) parts.push_back({Part::Kind::Directory, at, n ? 2 + ENTRY_SIZE * *n + 4 : 2, 0});
        if (!n) continue;
        for (uint64_t i = 0; i < *n; ++i) {
            const uint64_t p = at + 2 + ENTRY_SIZE * i;
            if (!r.has(p, ENTRY_SIZE)) break;
            if (first && ++read > budget) return std::nullopt;
            const uint16_t tag = *r.u16(p), type = *r.u16(p + 2);
            const uint32_t count = *r.u32(p + 4);
            const uint64_t field = p + 8;
            const uint64_t len = tiff_type_size(type) * count;
            if (first && len > 4) parts.push_back({Part::Kind::Value, *r.u32(field), len, field});
            if (!has_pointers) continue;
            if (const uint8_t to = pointed_role(role, tag))
                if (const auto target = pointer_value(r, type, count, field)) todo.emplace_back(*target, to);
        }
    }
    return parts;
}

// An in-place write of an ASCII entry of IFD0: the entry's value field and
// the old storage of its g bytes.
struct InPlace {
    uint64_t field;
    uint64_t storage;
    uint64_t g;
};

// Where set_ascii_in_place would write, when the text fits the first ASCII
// entry with the tag and everything lies inside the block.
std::optional<InPlace> in_place_target(std::span<const uint8_t> block, const Header& h, const Ifd& ifd0,
                                       uint16_t tag, std::string_view text) noexcept {
    const ByteReader r(block, h.order);
    const IfdEntry* e = find_entry(ifd0, tag, TIFF_ASCII);
    if (!e) return std::nullopt;
    const uint64_t g = e->count;
    const uint64_t m = uint64_t(text.size()) + 1;
    if (g < m) return std::nullopt;
    if (!inside(block, e->value_offset, 4)) return std::nullopt;
    const uint64_t storage = g <= 4 ? e->value_offset : uint64_t(*r.u32(e->value_offset));
    if (!inside(block, storage, g)) return std::nullopt;
    return InPlace{e->value_offset, storage, g};
}

// Whether the write leaves every other part as it was: no part but the
// entry's own old value lies over its count field, over its value field when
// the text goes there (at most 3 bytes), or over old out-of-line storage,
// even when the new text moves into the value field. IFD0's own table holds
// the entry's fields. A block that shares those bytes is damaged or hostile:
// the text then goes into a rebuilt directory instead.
bool in_place_leaves_others(const std::vector<Part>& parts, const Header& h, const InPlace& t,
                            std::string_view text) noexcept {
    const uint64_t fields = text.size() + 1 <= 4 ? 8 : 4;  // count field, and value field when written
    for (const Part& p : parts) {
        if (p.kind == Part::Kind::Value && p.owner == t.field) continue;
        const bool ifd0_table = p.kind == Part::Kind::Directory && p.begin == h.ifd0;
        if (!ifd0_table && overlaps(p, t.field - 4, fields)) return false;
        if (t.g > 4 && overlaps(p, t.storage, t.g)) return false;
    }
    return true;
}

void write_in_place(std::span<uint8_t> block, const Header& h, const InPlace& t, std::string_view text) noexcept {
    const uint64_t m = uint64_t(text.size()) + 1;
    if (m <= 4) {
        write_short_text(block.data() + t.field, text);
    } else {
        std::memset(block.data() + t.storage, 0, t.g);
        std::memcpy(block.data() + t.storage, text.data(), text.size());
    }
    put_u32(block.data() + t.field - 4, static_cast<uint32_t>(m), h.order);
}

}  // namespace

std::optional<Ifd> read_ifd(std::span<const uint8_t> block, bool big_endian, uint32_t offset) {
    const ByteReader r(block, big_endian ? ByteOrder::Big : ByteOrder::Little);
    const auto table = ifd_table(r, offset);
    if (!table) return std::nullopt;
    Ifd ifd;
    ifd.entries.reserve(table->count);
    for (uint64_t i = 0; i < table->count; ++i) ifd.entries.push_back(table->entry(r, i));
    ifd.next_ifd_field = table->next_ifd_field();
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
    const ByteReader r(block, h->order);
    const auto ifd0 = ifd_table(r, h->ifd0);
    if (!ifd0) return false;
    const auto ptr = ifd0->find(r, TAG_EXIF_IFD, TIFF_LONG);
    if (!ptr) return false;
    const auto exif_offset = r.u32(ptr->value_offset);
    if (!exif_offset) return false;
    const auto exif = ifd_table(r, *exif_offset);
    if (!exif) return false;

    bool wrote = false;
    for (uint64_t i = 0; i < exif->count; ++i) {
        const IfdEntry e = exif->entry(r, i);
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
    const auto ifd0 = ifd_table(ByteReader(block, h->order), h->ifd0);
    if (!ifd0 || !inside(block, ifd0->next_ifd_field(), 4)) return false;
    std::memset(block.data() + ifd0->next_ifd_field(), 0, 4);
    return true;
}

bool set_ascii_in_place(std::span<uint8_t> block, uint16_t tag, std::string_view text) {
    if (!is_plain_ascii(text)) return false;
    const auto h = check_header(block);
    if (!h) return false;
    const auto ifd0 = read_ifd(block, h->order == ByteOrder::Big, h->ifd0);
    if (!ifd0) return false;
    const auto target = in_place_target(block, *h, *ifd0, tag, text);
    if (!target) return false;
    const auto parts = block_parts(block, *h);
    if (!parts || !in_place_leaves_others(*parts, *h, *target, text)) return false;
    write_in_place(block, *h, *target, text);
    return true;
}

bool set_ascii_tag(std::vector<uint8_t>& block, uint16_t tag, std::string_view text) {
    if (!is_plain_ascii(text)) return false;
    const auto h = check_header(block);
    if (!h) return false;
    const auto ifd0 = read_ifd(block, h->order == ByteOrder::Big, h->ifd0);
    if (!ifd0) return false;
    // One walk serves both the write in place and the rebuild.
    const auto parts = block_parts(block, *h);
    if (!parts) return false;
    if (const auto target = in_place_target(block, *h, *ifd0, tag, text);
        target && in_place_leaves_others(*parts, *h, *target, text)) {
        write_in_place(block, *h, *target, text);
        return true;
    }
    if (!inside(block, ifd0->next_ifd_field, 4)) return false;
    // Every entry kept keeps its offsets, and the new bytes go past the old
    // end and into the header's IFD0 offset: refuse when anything the kept
    // entries lead to lies past the end or over that offset, as it would then
    // read the new bytes. The replaced entries' own values go with them: a
    // value whose owner is the value field of an IFD0 entry with the tag.
    const ByteReader r(block, h->order);
    const uint64_t first_field = uint64_t(h->ifd0) + 2 + 8;
    const auto replaced = [&](uint64_t field) {
        return field >= first_field && (field - first_field) % ENTRY_SIZE == 0 &&
               (field - first_field) / ENTRY_SIZE < ifd0->entries.size() && *r.u16(field - 8) == tag;
    };
    for (const Part& p : *parts) {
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
