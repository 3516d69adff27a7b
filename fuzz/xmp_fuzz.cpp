// XMP packets through the export rewrite.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "formats/jpeg_common.h"
#include "formats/xmp.h"
#include "fuzz_check.h"

using namespace karvelo::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 140000) return -1;
    const std::span<const uint8_t> packet(data, size);
    const std::vector<uint8_t> out = rewrite_xmp(packet);
    // The output must start with XMP_SIGNATURE and grow by at most that signature, so the rewrite
    // can drop bytes but never add any.
    FUZZ_CHECK(out.size() >= XMP_SIGNATURE_LEN);
    FUZZ_CHECK(out.size() <= size + XMP_SIGNATURE_LEN);
    FUZZ_CHECK(std::memcmp(out.data(), XMP_SIGNATURE, XMP_SIGNATURE_LEN) == 0);
    // Example: a 100-byte packet giving 100 + XMP_SIGNATURE_LEN bytes lines up byte for byte with
    // the input.
    if (out.size() == size + XMP_SIGNATURE_LEN) {
        // Nothing removed: only orientation digits may have changed, each to '1'.
        for (std::size_t i = 0; i < size; ++i) {
            const uint8_t b = out[XMP_SIGNATURE_LEN + i];
            FUZZ_CHECK(b == data[i] || (b == '1' && data[i] >= '2' && data[i] <= '8'));
        }
    }
    (void)xmp_describes_companion_data(packet);
    return 0;
}
