// Whole files through the decoder and the EXIF summary of what it extracted.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/exif_read.h"
#include "formats/jpeg_decode.h"
#include "fuzz_check.h"

using namespace karvelo;
using namespace karvelo::formats;

// Large inputs only slow the search down; real structure fits well below this.
constexpr std::size_t MAX_INPUT = 256 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > MAX_INPUT) return -1;
    const std::span<const uint8_t> bytes(data, size);
    auto decoded = decode_jpeg(bytes);
    if (!decoded.ok()) {
        FUZZ_CHECK(!decoded.error().message().empty());
        return 0;
    }
    const DecodedJpeg& d = decoded.value();
    const RgbImage& img = d.image;
    FUZZ_CHECK(img.width() >= 1 && img.width() <= MAX_IMAGE_SIDE);
    FUZZ_CHECK(img.height() >= 1 && img.height() <= MAX_IMAGE_SIDE);
    FUZZ_CHECK(img.bytes().size() == std::size_t(img.width()) * img.height() * 3);
    FUZZ_CHECK(d.orientation >= 1 && d.orientation <= 8);
    if (d.metadata.exif) {
        const auto& exif = *d.metadata.exif;
        FUZZ_CHECK(exif.size() <= size);
        FUZZ_CHECK(read_exif_orientation(exif) == d.orientation);
        (void)read_exif_summary(exif);
    } else {
        FUZZ_CHECK(d.orientation == 1);
    }
    if (d.metadata.xmp) FUZZ_CHECK(d.metadata.xmp->size() <= size);
    // Every ICC chunk carries at most one segment's worth of profile.
    if (d.metadata.icc) FUZZ_CHECK(!d.metadata.icc->empty() && d.metadata.icc->size() <= size);
    return 0;
}
