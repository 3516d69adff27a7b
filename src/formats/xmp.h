// Rewriting of an XMP packet for an exported file: plain byte edits on a copy,
// no XML parsing. The orientation is reset (the exported pixels are upright)
// and the extended-XMP announcement is removed (the extension segments are not
// copied into the export).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace karvelo::formats {

// The complete APP1 payload for the export: the XMP namespace signature
// (XMP_SIGNATURE with its NUL, 29 bytes) followed by the edited packet. At
// most packet.size() + 29 bytes; never fails.
std::vector<uint8_t> rewrite_xmp(std::span<const uint8_t> packet);

// True when the packet describes a gain map, a container directory or a motion
// photo, whose companion data the export does not carry.
bool xmp_describes_companion_data(std::span<const uint8_t> packet) noexcept;

}  // namespace karvelo::formats
