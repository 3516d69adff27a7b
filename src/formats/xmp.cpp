/*
 * Prepares an XMP packet for export by prefixing the signature, setting every tiff:Orientation
 * value 1..8 to 1 in both attribute and element form, and removing the first HasExtendedXMP
 * attribute. A separate check reports whether the packet mentions gain-map, container or
 * motion-photo data. Both work on raw bytes by substring search, without parsing XML.
 */
#include "formats/xmp.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "formats/jpeg_common.h"

namespace karvelo::formats {

namespace {

bool matches_at(std::span<const uint8_t> data, std::size_t pos, std::string_view pattern) noexcept {
    // Checking pos first and then comparing against data.size() - pos keeps pos + pattern.size()
    // from overflowing.
    return pos <= data.size() && pattern.size() <= data.size() - pos &&
           std::memcmp(data.data() + pos, pattern.data(), pattern.size()) == 0;
}

bool contains(std::span<const uint8_t> data, std::string_view pattern) noexcept {
    if (pattern.size() > data.size()) return false;
    const auto* begin = reinterpret_cast<const char*>(data.data());
    return std::string_view(begin, data.size()).find(pattern) != std::string_view::npos;
}

// Sets every orientation value that follows `opener` (an 18-byte pattern) and
// is a digit 1..8 to 1. `packet` is the packet part of the payload.
void reset_orientation_values(std::span<uint8_t> packet, std::string_view opener) noexcept {
    const std::size_t len = packet.size();
    std::size_t p = 0;
    // The strict < keeps the value byte v inside the packet: with len 19 and an 18-byte opener
    // only p = 0 is tried, reading v = 18.
    while (p + opener.size() < len) {
        const std::size_t v = p + opener.size();
        if (matches_at(packet, p, opener) && packet[v] >= '1' && packet[v] <= '8') {
            packet[v] = '1';
            p = v + 1;
        } else {
            ++p;
        }
    }
}

bool is_xml_space(uint8_t c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<uint8_t> rewrite_xmp(std::span<const uint8_t> packet) {
    std::vector<uint8_t> out(XMP_SIGNATURE_LEN + packet.size());
    std::memcpy(out.data(), XMP_SIGNATURE, XMP_SIGNATURE_LEN);  // the NUL included
    if (!packet.empty()) std::memcpy(out.data() + XMP_SIGNATURE_LEN, packet.data(), packet.size());

    // Orientation edits change single bytes in place, so the length only changes at the erase
    // below.
    std::span<uint8_t> body(out.data() + XMP_SIGNATURE_LEN, packet.size());
    reset_orientation_values(body, "tiff:Orientation=\"");
    reset_orientation_values(body, "<tiff:Orientation>");

    // Drop the first extended-XMP note with the whitespace that leads into it.
    constexpr std::string_view note = "xmpNote:HasExtendedXMP=\"";
    const std::string_view all(reinterpret_cast<const char*>(out.data()), out.size());
    const std::size_t d = all.find(note);
    if (d == std::string_view::npos) return out;
    const std::size_t q = all.find('"', d + note.size());
    if (q == std::string_view::npos) return out;
    // Widening start over preceding whitespace removes ` xmpNote:HasExtendedXMP="x"` whole,
    // through its closing quote. An unclosed note is left untouched.
    std::size_t start = d;
    while (start > 0 && is_xml_space(out[start - 1])) --start;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(start), out.begin() + static_cast<std::ptrdiff_t>(q + 1));
    return out;
}

bool xmp_describes_companion_data(std::span<const uint8_t> packet) noexcept {
    // Each size guard skips packets shorter than the pattern it tests for.
    if (packet.size() > 5 && contains(packet, "hdrgm:")) return true;
    if (packet.size() > 18 && (contains(packet, "Container:Directory") || contains(packet, "GCamera:MotionPhoto")))
        return true;
    return false;
}

}  // namespace karvelo::formats
