// Byte-order helpers for TIFF-structured data (EXIF), shared by the EXIF
// reader and the EXIF patcher. All reads are bounds-checked by the caller's
// span; offsets are 64-bit so hostile values cannot wrap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace karvelo::formats {

enum class ByteOrder { Little, Big };

class ByteReader {
public:
    ByteReader(std::span<const uint8_t> data, ByteOrder order) : d_(data), o_(order) {}

    std::span<const uint8_t> data() const { return d_; }
    ByteOrder order() const { return o_; }
    uint64_t size() const { return d_.size(); }
    bool has(uint64_t off, uint64_t len) const { return off <= d_.size() && len <= d_.size() - off; }

    std::optional<uint16_t> u16(uint64_t off) const {
        if (!has(off, 2)) return std::nullopt;
        const uint8_t* p = d_.data() + off;
        return o_ == ByteOrder::Little ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]);
    }
    std::optional<uint32_t> u32(uint64_t off) const {
        if (!has(off, 4)) return std::nullopt;
        const uint8_t* p = d_.data() + off;
        return o_ == ByteOrder::Little
                   ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24)
                   : (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }

private:
    std::span<const uint8_t> d_;
    ByteOrder o_;
};

inline void put_u16(uint8_t* p, uint16_t v, ByteOrder o) {
    if (o == ByteOrder::Little) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
    else { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
}
inline void put_u32(uint8_t* p, uint32_t v, ByteOrder o) {
    if (o == ByteOrder::Little) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24); }
    else { p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v); }
}

// Bytes per value of the TIFF types 1 to 13 (BYTE to DOUBLE, and IFD, an
// offset); 0 for any other type, whose size is unknown.
inline uint64_t tiff_type_size(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;
    }
}

// Reads the TIFF header ("II*\0" or "MM\0*") at the start of data: the byte
// order, or nothing when the header is not there.
inline std::optional<ByteOrder> tiff_byte_order(std::span<const uint8_t> d) {
    if (d.size() < 8) return std::nullopt;
    if (d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0) return ByteOrder::Little;
    if (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42) return ByteOrder::Big;
    return std::nullopt;
}

}  // namespace karvelo::formats
