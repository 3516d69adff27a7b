#include "formats/tiff_patch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "formats/byte_order.h"
#include "formats/jpeg_write.h"

// Allocation failure on demand for the calling thread: with fail_in at n,
// the n-th allocation from now through the global operator new throws
// std::bad_alloc. Every allocation of the thread is counted.
namespace tiff_patch_test_alloc {
thread_local uint64_t fail_in = 0;
thread_local uint64_t allocations = 0;

void* allocate(std::size_t n) {
    ++allocations;
    if (fail_in != 0 && --fail_in == 0) throw std::bad_alloc();
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void release(void* p) noexcept { std::free(p); }
}  // namespace tiff_patch_test_alloc

void* operator new(std::size_t n) { return tiff_patch_test_alloc::allocate(n); }
void* operator new[](std::size_t n) { return tiff_patch_test_alloc::allocate(n); }
void operator delete(void* p) noexcept { tiff_patch_test_alloc::release(p); }
void operator delete[](void* p) noexcept { tiff_patch_test_alloc::release(p); }
void operator delete(void* p, std::size_t) noexcept { tiff_patch_test_alloc::release(p); }
void operator delete[](void* p, std::size_t) noexcept { tiff_patch_test_alloc::release(p); }

namespace karvelo::formats {
namespace tiff_patch_test {
namespace {

// Writes TIFF-structured bytes in one byte order, so that a layout can be
// spelled out once and checked in both orders.
class TiffBytes {
public:
    explicit TiffBytes(ByteOrder o) : o_(o) {}
    TiffBytes& header(uint32_t ifd0) {
        raw(o_ == ByteOrder::Little ? "II" : "MM");
        u16(42);
        return u32(ifd0);
    }
    TiffBytes& u16(uint16_t v) {
        uint8_t b[2];
        put_u16(b, v, o_);
        b_.insert(b_.end(), b, b + 2);
        return *this;
    }
    TiffBytes& u32(uint32_t v) {
        uint8_t b[4];
        put_u32(b, v, o_);
        b_.insert(b_.end(), b, b + 4);
        return *this;
    }
    // An entry whose value field holds a 32-bit number (offset or LONG).
    TiffBytes& entry32(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        return u16(tag).u16(type).u32(count).u32(value);
    }
    // An entry whose value field holds a SHORT, left-aligned.
    TiffBytes& entry16(uint16_t tag, uint16_t type, uint32_t count, uint16_t value) {
        return u16(tag).u16(type).u32(count).u16(value).u16(0);
    }
    TiffBytes& raw(std::string_view s) {
        b_.insert(b_.end(), s.begin(), s.end());
        return *this;
    }
    TiffBytes& text(std::string_view s) { return raw(s).zeros(1); }
    TiffBytes& zeros(std::size_t n) {
        b_.insert(b_.end(), n, 0);
        return *this;
    }
    std::size_t size() const { return b_.size(); }
    std::vector<uint8_t> bytes() const { return b_; }

private:
    ByteOrder o_;
    std::vector<uint8_t> b_;
};

constexpr std::string_view SOFTWARE = KARVELO_PRODUCT " " KARVELO_VERSION;

// Camera-like block: IFD0 (Make, Model, Orientation 6, Exif pointer) linked to
// a thumbnail IFD1; the Exif IFD holds PixelXDimension LONG 6000 and
// PixelYDimension SHORT 4000. Layout: IFD0 at 8 (54 bytes), Make at 62, Model
// at 68, Exif IFD at 78 (30 bytes), IFD1 at 108 (30 bytes), 5 thumbnail bytes
// at 138; 143 bytes in all.
std::vector<uint8_t> camera_block(ByteOrder o) {
    TiffBytes t(o);
    t.header(8).u16(4);
    t.entry32(271, TIFF_ASCII, 6, 62);
    t.entry32(272, TIFF_ASCII, 10, 68);
    t.entry16(274, TIFF_SHORT, 1, 6);
    t.entry32(34665, TIFF_LONG, 1, 78);
    t.u32(108);
    t.text("Canon").text("Camera X1");
    t.u16(2).entry32(40962, TIFF_LONG, 1, 6000).entry16(40963, TIFF_SHORT, 1, 4000).u32(0);
    t.u16(2).entry32(513, TIFF_LONG, 1, 138).entry32(514, TIFF_LONG, 1, 5).u32(0);
    t.raw(std::string_view("\xFF\xD8\xFF\xD9\x00", 5));
    EXPECT_EQ(t.size(), 143u);
    return t.bytes();
}

// The same block after an export of a 4000 x 6000 upright image.
std::vector<uint8_t> exported_camera_block(ByteOrder o) {
    TiffBytes t(o);
    t.header(144).u16(4);
    t.entry32(271, TIFF_ASCII, 6, 62);
    t.entry32(272, TIFF_ASCII, 10, 68);
    t.entry16(274, TIFF_SHORT, 1, 1);
    t.entry32(34665, TIFF_LONG, 1, 78);
    t.u32(0);
    t.text("Canon").text("Camera X1");
    t.u16(2).entry32(40962, TIFF_LONG, 1, 4000).entry16(40963, TIFF_SHORT, 1, 6000).u32(0);
    t.u16(2).entry32(513, TIFF_LONG, 1, 138).entry32(514, TIFF_LONG, 1, 5).u32(0);
    t.raw(std::string_view("\xFF\xD8\xFF\xD9\x00", 5));
    t.zeros(1);  // pad to an even offset
    t.u16(5);
    t.entry32(271, TIFF_ASCII, 6, 62);
    t.entry32(272, TIFF_ASCII, 10, 68);
    t.entry16(274, TIFF_SHORT, 1, 1);
    t.entry32(305, TIFF_ASCII, 15, 210);
    t.entry32(34665, TIFF_LONG, 1, 78);
    t.u32(0);
    EXPECT_EQ(t.size(), 210u);
    t.text("Karvelo 0.9.43");
    return t.bytes();
}

void export_patch(std::vector<uint8_t>& block, uint32_t w, uint32_t h, std::string_view software) {
    reset_exif_orientation(block);
    patch_pixel_dimensions(block, w, h);
    unlink_ifd1(block);
    set_ascii_tag(block, TAG_SOFTWARE, software);
}

class BothOrders : public ::testing::TestWithParam<ByteOrder> {};
INSTANTIATE_TEST_SUITE_P(Tiff, BothOrders, ::testing::Values(ByteOrder::Little, ByteOrder::Big),
                         [](const auto& i) { return i.param == ByteOrder::Little ? "II" : "MM"; });

TEST_P(BothOrders, ExportPatchOfCameraBlockIsExact) {
    ASSERT_EQ(SOFTWARE, "Karvelo 0.9.43");
    auto block = camera_block(GetParam());
    export_patch(block, 4000, 6000, SOFTWARE);
    EXPECT_EQ(block, exported_camera_block(GetParam()));
}

TEST_P(BothOrders, SoftwareThatFitsIsWrittenInPlace) {
    const ByteOrder o = GetParam();
    const std::string old_text(31, 'x');
    TiffBytes t(o);
    t.header(8).u16(1).entry32(305, TIFF_ASCII, 32, 26).u32(0).text(old_text).raw("tail");
    auto block = t.bytes();

    ASSERT_TRUE(set_ascii_tag(block, TAG_SOFTWARE, SOFTWARE));
    TiffBytes want(o);
    want.header(8).u16(1).entry32(305, TIFF_ASCII, 15, 26).u32(0).text(SOFTWARE).zeros(32 - 15).raw("tail");
    EXPECT_EQ(block, want.bytes());

    // A text of at most 3 bytes goes into the value field, also when the
    // old value was stored out of line.
    ASSERT_TRUE(set_ascii_in_place(block, TAG_SOFTWARE, "ab"));
    TiffBytes small(o);
    small.header(8).u16(1).u16(305).u16(TIFF_ASCII).u32(3).raw("ab").zeros(2).u32(0).text(SOFTWARE).zeros(17).raw("tail");
    EXPECT_EQ(block, small.bytes());
}

TEST_P(BothOrders, NewSoftwareEntryKeepsTagOrder) {
    const ByteOrder o = GetParam();
    struct Case {
        std::vector<uint16_t> tags;    // IFD0 tags (SHORT entries, value = tag)
        std::vector<uint16_t> expect;  // tags of the rebuilt IFD0
    };
    const std::vector<Case> cases = {
        {{271}, {271, 305}},
        {{306, 400}, {305, 306, 400}},
        {{271, 305, 306}, {271, 305, 306}},  // a non-ASCII Software entry is replaced
        {{500, 100}, {305, 500, 100}},       // kept entries keep their own order
    };
    for (const Case& c : cases) {
        TiffBytes t(o);
        t.header(8).u16(static_cast<uint16_t>(c.tags.size()));
        for (uint16_t tag : c.tags) t.entry16(tag, TIFF_SHORT, 1, tag);
        t.u32(0);
        auto block = t.bytes();
        const std::size_t old_len = block.size();
        ASSERT_TRUE(set_ascii_tag(block, TAG_SOFTWARE, "abc"));
        const auto ifd = read_ifd(block, o == ByteOrder::Big, static_cast<uint32_t>(old_len));
        ASSERT_TRUE(ifd);
        std::vector<uint16_t> tags;
        for (const auto& e : ifd->entries) tags.push_back(e.tag);
        EXPECT_EQ(tags, c.expect);
        // "abc" and its NUL live in the value field; nothing follows the IFD.
        EXPECT_EQ(block.size(), old_len + 2 + 12 * c.expect.size() + 4);
        for (const auto& e : ifd->entries) {
            if (e.tag != 305) continue;
            const std::string value(block.begin() + e.value_offset, block.begin() + e.value_offset + 4);
            EXPECT_EQ(value, std::string("abc\0", 4));
        }
    }
}

TEST_P(BothOrders, PixelDimensionsByType) {
    const ByteOrder o = GetParam();
    struct Case {
        uint16_t type;
        uint32_t count;
        uint32_t width;
        bool written;
        uint32_t value;  // what the X entry reads afterwards
    };
    const std::vector<Case> cases = {
        {TIFF_LONG, 1, 70000, true, 70000}, {TIFF_SHORT, 1, 65535, true, 65535},
        {TIFF_SHORT, 1, 70000, false, 123},  // too large for a SHORT
        {TIFF_LONG, 2, 500, false, 123},     // count must be 1
        {5, 1, 500, false, 123},             // RATIONAL is not touched
    };
    for (const Case& c : cases) {
        TiffBytes t(o);
        t.header(8).u16(1).entry32(34665, TIFF_LONG, 1, 26).u32(0);
        t.u16(1);
        if (c.type == TIFF_SHORT) t.entry16(40962, c.type, c.count, 123);
        else t.entry32(40962, c.type, c.count, 123);
        t.u32(0);
        auto block = t.bytes();
        EXPECT_EQ(patch_pixel_dimensions(block, c.width, 9), c.written);
        const ByteReader r(block, o);
        const uint32_t v = c.type == TIFF_SHORT ? *r.u16(36) : *r.u32(36);
        EXPECT_EQ(v, c.value) << c.type << " " << c.width;
        if (c.type == TIFF_SHORT) {
            EXPECT_EQ(*r.u16(38), 0);  // the other two bytes stay
        }
    }
}

TEST_P(BothOrders, OrientationOnlyForShortOneToEight) {
    const ByteOrder o = GetParam();
    struct Case {
        uint16_t type;
        uint32_t count;
        uint16_t value;
        uint16_t after;
    };
    const std::vector<Case> cases = {
        {TIFF_SHORT, 1, 6, 1}, {TIFF_SHORT, 1, 8, 1}, {TIFF_SHORT, 1, 9, 9}, {TIFF_SHORT, 1, 0, 0},
        {TIFF_LONG, 1, 6, 6},  {TIFF_SHORT, 2, 6, 6},
    };
    for (const Case& c : cases) {
        TiffBytes t(o);
        t.header(8).u16(1).entry16(274, c.type, c.count, c.value).u32(0);
        auto block = t.bytes();
        reset_exif_orientation(block);
        EXPECT_EQ(*ByteReader(block, o).u16(18), c.after) << c.type << " " << c.count << " " << c.value;
    }
    // The first matching entry counts, after a non-matching one with the tag.
    TiffBytes t(o);
    t.header(8).u16(3).entry16(274, TIFF_LONG, 1, 6).entry16(274, TIFF_SHORT, 1, 3).entry16(274, TIFF_SHORT, 1, 5).u32(0);
    auto block = t.bytes();
    reset_exif_orientation(block);
    const ByteReader r(block, o);
    EXPECT_EQ(*r.u16(18), 6);
    EXPECT_EQ(*r.u16(30), 1);
    EXPECT_EQ(*r.u16(42), 5);
}

TEST_P(BothOrders, EntryCountOutOfRangeMakesOperationsNoOps) {
    const ByteOrder o = GetParam();
    for (uint16_t n : {uint16_t(0), uint16_t(513)}) {
        TiffBytes t(o);
        t.header(8).u16(n);
        for (uint16_t i = 0; i < n; ++i) t.entry16(i == 0 ? 274 : 305 + i, TIFF_SHORT, 1, 6);
        t.u32(1234);
        const auto original = t.bytes();
        auto block = original;
        EXPECT_FALSE(patch_pixel_dimensions(block, 1, 1));
        EXPECT_FALSE(unlink_ifd1(block));
        EXPECT_FALSE(set_ascii_in_place(block, TAG_SOFTWARE, "x"));
        EXPECT_FALSE(set_ascii_tag(block, TAG_SOFTWARE, "Karvelo"));
        EXPECT_EQ(block, original) << n;
        reset_exif_orientation(block);  // walks its own way
        if (n == 513) EXPECT_EQ(*ByteReader(block, o).u16(18), 1);
        else EXPECT_EQ(block, original);
    }
}

TEST(TiffPatch, MalformedHeadersChangeNothing) {
    const auto good = camera_block(ByteOrder::Little);
    auto with = [&](std::size_t at, std::vector<uint8_t> patch) {
        auto b = good;
        std::copy(patch.begin(), patch.end(), b.begin() + at);
        return b;
    };
    const std::vector<std::vector<uint8_t>> blocks = {
        {},
        {'I', 'I', 42, 0, 8, 0, 0},            // 7 bytes
        with(0, {'I', 'M'}),                   // mixed mark
        with(2, {0, 42}),                      // little-endian mark with big-endian 42
        with(4, {4, 0, 0, 0}),                 // IFD0 inside the header
        with(4, {143, 0, 0, 0}),               // IFD0 at the end
        with(4, {0xF0, 0xFF, 0xFF, 0xFF}),     // IFD0 far outside
        with(8 + 2 + 36 + 8, {0xF0, 0xFF, 0xFF, 0xFF}),  // Exif pointer far outside
        std::vector<uint8_t>(good.begin(), good.begin() + 60),  // cut inside IFD0
    };
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        auto block = blocks[i];
        const bool exif_pointer_case = i == 7;
        EXPECT_FALSE(patch_pixel_dimensions(block, 1, 1)) << i;
        if (!exif_pointer_case) {
            EXPECT_FALSE(unlink_ifd1(block)) << i;
            EXPECT_FALSE(set_ascii_tag(block, TAG_SOFTWARE, SOFTWARE)) << i;
            EXPECT_EQ(block, blocks[i]) << i;
        }
    }
}

TEST(TiffPatch, SoftwareRefusals) {
    // Non-ASCII text is never written, in place or by rebuilding.
    auto block = camera_block(ByteOrder::Little);
    const auto original = block;
    EXPECT_FALSE(set_ascii_tag(block, TAG_SOFTWARE, "Karvel\xC3\xB6"));
    EXPECT_EQ(block, original);

    // A rebuild that would pass 65527 bytes leaves the block as it was, while
    // one that ends exactly at the limit is made.
    auto padded_block = [](std::size_t len) {
        TiffBytes t(ByteOrder::Little);
        t.header(8).u16(1).entry16(274, TIFF_SHORT, 1, 1).u32(0);
        return t.zeros(len - t.size()).bytes();
    };
    block = padded_block(65500);
    const auto big = block;
    EXPECT_FALSE(set_ascii_tag(block, TAG_SOFTWARE, SOFTWARE));
    EXPECT_EQ(block, big);
    block = padded_block(65400);
    const std::size_t room = 65527 - 65400 - (2 + 24 + 4);  // text bytes with NUL
    const auto at_limit = block;
    EXPECT_FALSE(set_ascii_tag(block, TAG_SOFTWARE, std::string(room, 'k')));
    EXPECT_EQ(block, at_limit);
    EXPECT_TRUE(set_ascii_tag(block, TAG_SOFTWARE, std::string(room - 1, 'k')));
    EXPECT_EQ(block.size(), 65527u);

    // An in-place candidate too small stops the search: no later entry is tried.
    TiffBytes two(ByteOrder::Little);
    two.header(8).u16(2).entry32(305, TIFF_ASCII, 2, 0x0061).entry32(305, TIFF_ASCII, 20, 38).u32(0).zeros(20);
    block = two.bytes();
    EXPECT_FALSE(set_ascii_in_place(block, TAG_SOFTWARE, SOFTWARE));

    // Old storage laid over the header or over IFD0 itself is never wiped; the
    // text goes into a rebuilt directory instead.
    for (uint32_t storage : {0u, 4u, 10u, 24u}) {
        TiffBytes t(ByteOrder::Little);
        t.header(8).u16(1).entry32(305, TIFF_ASCII, 20, storage).u32(0).zeros(20);
        block = t.bytes();
        const auto original = block;
        EXPECT_FALSE(set_ascii_in_place(block, TAG_SOFTWARE, SOFTWARE)) << storage;
        EXPECT_EQ(block, original);
        ASSERT_TRUE(set_ascii_tag(block, TAG_SOFTWARE, SOFTWARE));
        EXPECT_TRUE(std::equal(original.begin() + 8, original.end(), block.begin() + 8)) << storage;
        EXPECT_EQ(*ByteReader(block, ByteOrder::Little).u32(4), original.size());
    }
}

// Software text the way a reader finds it: from the first Software entry of
// the IFD0 that the header names.
std::string software_of(const std::vector<uint8_t>& block, ByteOrder o) {
    const ByteReader r(block, o);
    const auto ifd0 = read_ifd(block, o == ByteOrder::Big, *r.u32(4));
    if (!ifd0) return "(no IFD0)";
    for (const IfdEntry& e : ifd0->entries) {
        if (e.tag != TAG_SOFTWARE) continue;
        const uint64_t at = e.count <= 4 ? e.value_offset : *r.u32(e.value_offset);
        if (e.count == 0 || !r.has(at, e.count)) return "(outside)";
        return std::string(block.begin() + at, block.begin() + at + e.count - 1);
    }
    return "(none)";
}

// The 12-byte entries of IFD0 other than Software.
std::vector<std::vector<uint8_t>> kept_entries(const std::vector<uint8_t>& block, ByteOrder o) {
    std::vector<std::vector<uint8_t>> kept;
    const auto ifd0 = read_ifd(block, o == ByteOrder::Big, *ByteReader(block, o).u32(4));
    if (!ifd0) return kept;
    for (const IfdEntry& e : ifd0->entries)
        if (e.tag != TAG_SOFTWARE) kept.emplace_back(block.begin() + e.value_offset - 8, block.begin() + e.value_offset + 4);
    return kept;
}

// Every entry that stays keeps what it reads: a block whose directories or
// values lie past its end is never rebuilt (they would read the appended
// directory), and old Software storage that also holds a directory or
// another entry's value is never wiped in place.
TEST_P(BothOrders, SoftwareNeverGivesOtherEntriesNewBytes) {
    const ByteOrder o = GetParam();
    enum class Want { Refused, Rebuilt, InPlace };
    constexpr uint16_t UNDEFINED = 7, RATIONAL = 5;
    auto exif_version = [](TiffBytes& t) -> TiffBytes& { return t.u16(36864).u16(UNDEFINED).u32(4).raw("0230"); };
    auto latitude_ref = [](TiffBytes& t) -> TiffBytes& { return t.u16(1).u16(TIFF_ASCII).u32(2).raw("N").zeros(3); };
    auto interop_index = [](TiffBytes& t) -> TiffBytes& { return t.u16(1).u16(TIFF_ASCII).u32(4).raw("R98").zeros(1); };
    struct Case {
        std::string what;
        std::function<void(TiffBytes&)> build;
        Want want;
    };
    std::vector<Case> cases = {
        // Parts past the end: the rebuild is refused.
        {"IFD0 text cut at the end (first part of a split EXIF), 31 bytes",
         [](TiffBytes& t) { t.header(8).u16(1).entry32(270, TIFF_ASCII, 12, 26).u32(0).raw("first"); }, Want::Refused},
        {"IFD0 text with its last 10 bytes past the end",
         [](TiffBytes& t) { t.header(8).u16(1).entry32(315, TIFF_ASCII, 20, 26).u32(0).raw("A. Photogr"); }, Want::Refused},
        {"Exif pointer equal to the block's length",
         [](TiffBytes& t) { t.header(8).u16(1).entry32(34665, TIFF_LONG, 1, 26).u32(0); }, Want::Refused},
        {"Exif IFD of 2 entries holding 1 before the end",
         [&](TiffBytes& t) { exif_version(t.header(8).u16(1).entry32(34665, TIFF_LONG, 1, 26).u32(0).u16(2)); },
         Want::Refused},
        {"Exif text cut by 8 bytes",
         [](TiffBytes& t) {
             t.header(8).u16(1).entry32(34665, TIFF_LONG, 1, 26).u32(0);
             t.u16(1).entry32(36867, TIFF_ASCII, 20, 44).u32(0).raw("2024:05:06 0");
         },
         Want::Refused},
        {"GPS IFD of 2 entries holding 1 before the end",
         [&](TiffBytes& t) { latitude_ref(t.header(8).u16(1).entry32(34853, TIFF_LONG, 1, 26).u32(0).u16(2)); },
         Want::Refused},
        {"GPS pointer past the end",
         [](TiffBytes& t) { t.header(8).u16(1).entry32(34853, TIFF_LONG, 1, 1000).u32(0); }, Want::Refused},
        {"Interop IFD of 2 entries holding 1 before the end",
         [&](TiffBytes& t) {
             t.header(8).u16(1).entry32(34665, TIFF_LONG, 1, 26).u32(0);
             interop_index(t.u16(1).entry32(40965, TIFF_LONG, 1, 44).u32(0).u16(2));
         },
         Want::Refused},
        {"Exif and GPS pointers to one directory, its Interop pointer just past the end",
         [](TiffBytes& t) {
             t.header(8).u16(2).entry32(34665, TIFF_LONG, 1, 38).entry32(34853, TIFF_LONG, 1, 38).u32(0);
             t.u16(1).entry32(40965, TIFF_LONG, 1, 56).u32(0);
         },
         Want::Refused},
        {"Exif pointer to IFD0 itself, its Interop pointer just past the end",
         [](TiffBytes& t) {
             t.header(8).u16(2).entry32(34665, TIFF_LONG, 1, 8).entry32(40965, TIFF_LONG, 1, 38).u32(0);
         },
         Want::Refused},
        {"IFD0 entry of type IFD with 2 values just past the end",
         [](TiffBytes& t) { t.header(8).u16(1).entry32(0xC6FD, 13, 2, 26).u32(0); }, Want::Refused},
        {"MakerNote cut short",
         [](TiffBytes& t) {
             t.header(8).u16(1).entry32(34665, TIFF_LONG, 1, 26).u32(0);
             t.u16(1).entry32(37500, UNDEFINED, 40, 44).u32(0).raw("MakerNote!");
         },
         Want::Refused},
        // Old Software storage (40 bytes at 38, after a 2-entry IFD0) shared
        // with another part: not wiped, the text goes into a rebuilt IFD0.
        {"Software storage holding the Exif IFD",
         [&](TiffBytes& t) {
             t.header(8).u16(2).entry32(305, TIFF_ASCII, 40, 38).entry32(34665, TIFF_LONG, 1, 56).u32(0);
             exif_version(t.text("Old Software 1.0").zeros(1).u16(1)).u32(0).zeros(4);
         },
         Want::Rebuilt},
        {"Software storage holding an Exif text",
         [](TiffBytes& t) {
             t.header(8).u16(2).entry32(305, TIFF_ASCII, 40, 56).entry32(34665, TIFF_LONG, 1, 38).u32(0);
             t.u16(1).entry32(36867, TIFF_ASCII, 20, 60).u32(0).text("Old").text("2024:05:06 08:00:00").zeros(16);
         },
         Want::Rebuilt},
        {"Software storage holding the GPS IFD",
         [&](TiffBytes& t) {
             t.header(8).u16(2).entry32(305, TIFF_ASCII, 40, 38).entry32(34853, TIFF_LONG, 1, 56).u32(0);
             latitude_ref(t.text("Old Software 1.0").zeros(1).u16(1)).u32(0).zeros(4);
         },
         Want::Rebuilt},
        {"Exif and GPS pointers to one directory, its Interop IFD in the Software storage",
         [&](TiffBytes& t) {
             t.header(8).u16(3).entry32(305, TIFF_ASCII, 40, 68);
             t.entry32(34665, TIFF_LONG, 1, 50).entry32(34853, TIFF_LONG, 1, 50).u32(0);
             t.u16(1).entry32(40965, TIFF_LONG, 1, 86).u32(0);
             interop_index(t.text("Old Software 1.0").zeros(1).u16(1)).u32(0).zeros(4);
         },
         Want::Rebuilt},
        {"ExposureTime over the Software entry's count and value field",
         [](TiffBytes& t) {
             t.header(8).u16(2).entry32(305, TIFF_ASCII, 40, 56).entry32(34665, TIFF_LONG, 1, 38).u32(0);
             t.u16(1).entry32(33434, RATIONAL, 1, 14).u32(0).text("Old Software 1.0").zeros(23);
         },
         Want::Rebuilt},
        {"HostComputer sharing the Software storage",
         [](TiffBytes& t) {
             t.header(8).u16(2).entry32(305, TIFF_ASCII, 20, 38).entry32(316, TIFF_ASCII, 20, 38).u32(0);
             t.text("Old Software 1.0").zeros(3);
         },
         Want::Rebuilt},
        {"Software storage running into Artist's text",
         [](TiffBytes& t) {
             t.header(8).u16(2).entry32(305, TIFF_ASCII, 30, 38).entry32(315, TIFF_ASCII, 12, 58).u32(0);
             t.text("Old Software 1.0").zeros(3).text("A. Photogr").zeros(1);
         },
         Want::Rebuilt},
        // Sound blocks.
        {"every directory and value inside",
         [&](TiffBytes& t) {
             t.header(8).u16(2).entry32(34665, TIFF_LONG, 1, 38).entry32(34853, TIFF_LONG, 1, 126).u32(0);
             t.u16(3).entry32(36867, TIFF_ASCII, 20, 80).entry32(37500, UNDEFINED, 8, 100);
             t.entry32(40965, TIFF_LONG, 1, 108).u32(0).text("2024:05:06 08:00:00").raw("MAKERNOT");
             interop_index(t.u16(1)).u32(0);
             latitude_ref(t.u16(2)).entry32(2, RATIONAL, 3, 156).u32(0);
             t.u32(35).u32(1).u32(30).u32(1).u32(0).u32(1);
             ASSERT_EQ(t.size(), 180u);
         },
         Want::Rebuilt},
        {"an Interop pointer leading back to its own Exif IFD",
         [](TiffBytes& t) {
             t.header(8).u16(1).entry32(34665, TIFF_LONG, 1, 26).u32(0).u16(1).entry32(40965, TIFF_LONG, 1, 26).u32(0);
         },
         Want::Rebuilt},
        {"Software storage ending where the Exif IFD begins",
         [&](TiffBytes& t) {
             t.header(8).u16(2).entry32(305, TIFF_ASCII, 18, 38).entry32(34665, TIFF_LONG, 1, 56).u32(0);
             exif_version(t.text("Old Software 1.00").u16(1)).u32(0);
         },
         Want::InPlace},
    };
    // GPS pointers of the other forms readers follow, as in the LONG rows
    // above: a SHORT, an SLONG, and a LONG of 2 values whose first one counts.
    struct Pointer {
        const char* name;
        uint16_t type;
        uint32_t count;
    };
    const Pointer pointers[] = {{"SHORT", TIFF_SHORT, 1}, {"SLONG", 9, 1}, {"LONG x 2", TIFF_LONG, 2}};
    for (const Pointer ptr : pointers) {
        // The entry, its two values (when it has them) stored at `values_at`.
        auto gps_pointer = [ptr](TiffBytes& t, uint32_t to, uint32_t values_at) -> TiffBytes& {
            if (ptr.type == TIFF_SHORT) return t.entry16(34853, ptr.type, 1, static_cast<uint16_t>(to));
            return t.entry32(34853, ptr.type, ptr.count, ptr.count == 1 ? to : values_at);
        };
        auto values = [ptr](TiffBytes& t, uint32_t to) {
            if (ptr.count == 2) t.u32(to).u32(to);
        };
        const std::string name = std::string("GPS pointer of ") + ptr.name;
        cases.push_back({name + " just past the end",
                         [=](TiffBytes& t) {
                             const uint32_t end = ptr.count == 1 ? 26 : 34;
                             gps_pointer(t.header(8).u16(1), end, 26).u32(0);
                             values(t, end);
                         },
                         Want::Refused});
        cases.push_back({name + " to a GPS IFD in the Software storage",
                         [=](TiffBytes& t) {
                             gps_pointer(t.header(8).u16(2).entry32(305, TIFF_ASCII, 40, 38), 56, 78).u32(0);
                             latitude_ref(t.text("Old Software 1.0").zeros(1).u16(1)).u32(0).zeros(4);
                             values(t, 56);
                         },
                         Want::Rebuilt});
    }
    // 510 Exif pointers into a run of 4400 Interop pointers (SHORT, all to one
    // Interop IFD), each pointer at the count field before an entry of the
    // run, so that the directory there holds the rest of the run. Apart, the
    // directories are laid over one another: the walk would read some 2.1
    // million entries, 430 times what the block holds, and stops. The same
    // pointers to one directory read it once: 4911 entries, as many as the
    // block can hold.
    for (const bool apart : {true, false}) {
        constexpr uint32_t POINTERS = 510, RUN = 4400;
        cases.push_back({apart ? "510 Exif pointers to directories laid over one another"
                               : "510 Exif pointers to one directory of 4400 entries",
                         [=](TiffBytes& t) {
                             const uint32_t run_at = 8 + 2 + 12 * POINTERS + 4 + 2, interop_at = run_at + 12 * RUN + 4;
                             t.header(8).u16(POINTERS);
                             for (uint32_t i = 0; i < POINTERS; ++i)
                                 t.entry32(34665, TIFF_LONG, 1, run_at - 2 + (apart ? 12 * i : 0));
                             t.u32(0).u16(RUN);
                             for (uint32_t i = 0; i < RUN; ++i) {
                                 // The value field's second half is the count of the directory after it.
                                 t.u16(40965).u16(TIFF_SHORT).u32(1).u16(static_cast<uint16_t>(interop_at));
                                 t.u16(static_cast<uint16_t>(RUN - i - 1));
                             }
                             interop_index(t.u32(0).u16(1)).u32(0);
                             ASSERT_EQ(t.size(), 58958u);
                         },
                         apart ? Want::Refused : Want::Rebuilt});
    }
    // One case; a failed assertion ends only its own case.
    auto check = [&](const Case& c) {
        TiffBytes t(o);
        c.build(t);
        const auto original = t.bytes();
        auto block = original;
        if (c.want == Want::Refused) {
            EXPECT_FALSE(set_ascii_tag(block, TAG_SOFTWARE, SOFTWARE));
            EXPECT_EQ(block, original);
            return;
        }
        if (c.want == Want::Rebuilt) {
            EXPECT_FALSE(set_ascii_in_place(block, TAG_SOFTWARE, SOFTWARE));
            EXPECT_EQ(block, original);
        }
        ASSERT_TRUE(set_ascii_tag(block, TAG_SOFTWARE, SOFTWARE));
        EXPECT_EQ(software_of(block, o), SOFTWARE);
        EXPECT_EQ(kept_entries(block, o), kept_entries(original, o));
        if (c.want == Want::InPlace) {
            // Only the Software entry's count and its storage change.
            ASSERT_EQ(block.size(), original.size());
            const ByteReader r(original, o);
            const uint64_t storage = *r.u32(18), end = storage + *r.u32(14);
            for (std::size_t i = 0; i < block.size(); ++i) {
                if ((i < 14 || i >= 18) && (i < storage || i >= end)) {
                    EXPECT_EQ(block[i], original[i]) << i;
                }
            }
        } else {
            // The old bytes stay as they were but for the header's IFD0 offset.
            ASSERT_GT(block.size(), original.size());
            EXPECT_TRUE(std::equal(original.begin(), original.begin() + 4, block.begin()));
            EXPECT_TRUE(std::equal(original.begin() + 8, original.end(), block.begin() + 8));
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(c);
    }
}

// The export's metadata step allocates (the block's copy, the walk, the
// rebuilt directory, the segments), as does the rest of the export: each of
// its allocations, failed on its own, ends the export with the out-of-memory
// error, never the process, and the next export writes what it would have
// written.
TEST_P(BothOrders, EveryFailedAllocationOfTheMetadataStepIsOutOfMemory) {
    const ByteOrder o = GetParam();
    constexpr uint16_t UNDEFINED = 7, RATIONAL = 5;
    // IFD0 (Make, Orientation, Exif and GPS pointers) linked to IFD1; the Exif
    // IFD with both pixel sizes, a maker note and the Interop pointer; the
    // Interop and GPS IFDs, a thumbnail.
    TiffBytes camera(o);
    camera.header(8).u16(4).entry32(271, TIFF_ASCII, 6, 62).entry16(274, TIFF_SHORT, 1, 6);
    camera.entry32(34665, TIFF_LONG, 1, 68).entry32(34853, TIFF_LONG, 1, 148).u32(202).text("Canon");
    camera.u16(4).entry32(40962, TIFF_LONG, 1, 6000).entry16(40963, TIFF_SHORT, 1, 4000);
    camera.entry32(37500, UNDEFINED, 8, 122).entry32(40965, TIFF_LONG, 1, 130).u32(0).raw("MAKERNOT");
    camera.u16(1).u16(1).u16(TIFF_ASCII).u32(4).raw("R98").zeros(1).u32(0);
    camera.u16(2).u16(1).u16(TIFF_ASCII).u32(2).raw("N").zeros(3).entry32(2, RATIONAL, 3, 178).u32(0);
    camera.u32(35).u32(1).u32(30).u32(1).u32(0).u32(1);
    camera.u16(2).entry32(513, TIFF_LONG, 1, 232).entry32(514, TIFF_LONG, 1, 5).u32(0);
    camera.raw(std::string_view("\xFF\xD8\xFF\xD9\x00", 5));
    ASSERT_EQ(camera.size(), 237u);
    // Software storage that takes the new text in place.
    TiffBytes in_place(o);
    in_place.header(8).u16(2).entry32(305, TIFF_ASCII, 18, 38).entry32(34665, TIFF_LONG, 1, 56).u32(0);
    in_place.text("Old Software 1.00").u16(1).entry32(40962, TIFF_LONG, 1, 6000).u32(0);
    // Exif pointers of the types IFD and SHORT.
    TiffBytes ifd_pointer(o), short_pointer(o);
    ifd_pointer.header(8).u16(1).entry32(34665, 13, 1, 26).u32(0);
    short_pointer.header(8).u16(1).entry16(34665, TIFF_SHORT, 1, 26).u32(0);
    for (TiffBytes* t : {&ifd_pointer, &short_pointer}) t->u16(1).entry32(40962, TIFF_LONG, 1, 6000).u32(0);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> blocks = {
        {"camera-like, rebuilt", camera.bytes()},
        {"camera block, rebuilt", camera_block(o)},
        {"Software written in place", in_place.bytes()},
        {"Exif pointer of type IFD", ifd_pointer.bytes()},
        {"Exif pointer of type SHORT", short_pointer.bytes()},
    };
    const auto img = RgbImage::create(8, 8).value();
    ExportOptions opt;
    opt.software = std::string(SOFTWARE);
    using namespace tiff_patch_test_alloc;
    for (const auto& [what, block] : blocks) {
        SCOPED_TRACE(what);
        JpegMetadata meta;
        meta.exif = block;
        meta.xmp = std::vector<uint8_t>{'<', 'x', '/', '>'};
        // The export alone, with `fail` as the allocation that fails (0: none).
        auto export_failing = [&](uint64_t fail) {
            ImageRowSource rows(img);
            allocations = 0;
            fail_in = fail;
            auto r = encode_export_jpeg(img.width(), img.height(), rows, opt, meta);
            fail_in = 0;
            return r;
        };
        const auto first = export_failing(0);
        ASSERT_TRUE(first.ok()) << first.error().message();
        const uint64_t n = allocations;
        EXPECT_GE(n, 3u);
        const std::vector<uint8_t> want(first.value().begin(), first.value().end());
        for (uint64_t k = 1; k <= n; ++k) {
            const auto r = export_failing(k);
            ASSERT_FALSE(r.ok()) << "allocation " << k << " of " << n;
            const auto* core = r.error().as<FormatError::Core>();
            ASSERT_NE(core, nullptr) << r.error().message();
            EXPECT_EQ(core->error.kind(), CoreError::Kind::OutOfMemory) << "allocation " << k;
        }
        const auto again = export_failing(0);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(std::vector<uint8_t>(again.value().begin(), again.value().end()), want);
    }
}

TEST(MinimalExif, GoldenBytes) {
    const std::vector<uint8_t> head = {
        0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00,              //
        0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // Orientation 1
        0x31, 0x01, 0x02, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x00,  // Software at 38
        0x00, 0x00, 0x00, 0x00,
    };
    std::vector<uint8_t> want = head;
    for (char c : std::string_view("Karvelo 0.9.43")) want.push_back(static_cast<uint8_t>(c));
    want.push_back(0);
    EXPECT_EQ(build_minimal_exif(SOFTWARE), want);

    struct Case {
        std::string text;
        std::vector<uint8_t> tail;  // bytes 26.. (count, value field, next IFD, out-of-line text)
    };
    const std::vector<Case> cases = {
        {"", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"abc", {4, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0}},
        {"abcd", {5, 0, 0, 0, 38, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd', 0}},
        {std::string("\x80" "a\0", 3), {4, 0, 0, 0, '?', 'a', '?', 0, 0, 0, 0, 0}},
        {"Karvel\xF6", {8, 0, 0, 0, 38, 0, 0, 0, 0, 0, 0, 0, 'K', 'a', 'r', 'v', 'e', 'l', '?', 0}},
    };
    for (const Case& c : cases) {
        const auto block = build_minimal_exif(c.text);
        ASSERT_GE(block.size(), 26u);
        EXPECT_TRUE(std::equal(head.begin(), head.begin() + 26, block.begin())) << c.text;
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + 26, block.end()), c.tail) << c.text;
    }
}

TEST(ReadIfd, BoundsAndNextField) {
    TiffBytes t(ByteOrder::Big);
    t.header(8).u16(2).entry16(1, TIFF_SHORT, 1, 7).entry32(2, TIFF_LONG, 1, 9).u32(0);
    const auto block = t.bytes();
    const auto ifd = read_ifd(block, true, 8);
    ASSERT_TRUE(ifd);
    ASSERT_EQ(ifd->entries.size(), 2u);
    EXPECT_EQ(ifd->entries[0], (IfdEntry{18, 1, 1, TIFF_SHORT}));
    EXPECT_EQ(ifd->entries[1], (IfdEntry{30, 1, 2, TIFF_LONG}));
    EXPECT_EQ(ifd->next_ifd_field, 34u);
    EXPECT_FALSE(read_ifd(std::span(block).first(37), true, 8));  // next-IFD field cut
    EXPECT_FALSE(read_ifd(block, false, 8));                     // 512 entries in LE reading
    EXPECT_FALSE(read_ifd(block, true, 0xFFFFFFFFu));
    EXPECT_EQ(collect_other_entries(ifd->entries, 1), std::vector<IfdEntry>{ifd->entries[1]});
}

}  // namespace
}  // namespace tiff_patch_test
}  // namespace karvelo::formats
