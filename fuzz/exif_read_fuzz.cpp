// EXIF blocks through the strict reader, the summary and the orientation walk.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "formats/exif_read.h"
#include "fuzz_check.h"

using namespace karvelo::formats;

namespace {

// Treats a string as valid UTF-8 exactly when lossy decoding gives it back unchanged.
bool valid_utf8(const std::string& s) { return utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())) == s; }

// A summary field that is present must be non-empty, valid UTF-8 and already trimmed of Unicode
// space.
void check_field(const std::optional<std::string>& f) {
    if (!f) return;
    FUZZ_CHECK(!f->empty());
    FUZZ_CHECK(valid_utf8(*f));
    FUZZ_CHECK(trim_unicode_space(*f) == *f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 70000) return -1;
    const std::span<const uint8_t> block(data, size);
    const uint8_t o = read_exif_orientation(block);
    // Whatever the bytes, the walk must land in 1..8.
    FUZZ_CHECK(o >= 1 && o <= 8);

    const ExifSummary s = read_exif_summary(block);
    check_field(s.make);
    check_field(s.model);
    check_field(s.taken_at);

    if (auto parsed = ExifData::parse(block)) {
        // For each of these IFD0 tags that parses, the texts together cannot be longer than the
        // input they were read from.
        for (uint16_t tag : {uint16_t(271), uint16_t(272), uint16_t(274), uint16_t(305)}) {
            if (const auto* e = parsed->find(tag, ExifDir::Ifd0)) {
                if (auto texts = parsed->ascii_texts(*e)) {
                    std::size_t total = 0;
                    for (const std::string& t : *texts) total += t.size();
                    FUZZ_CHECK(total <= size);
                }
            }
        }
        // This tag is looked up in the EXIF directory and its texts are read only to reach the
        // code; nothing about them is checked.
        if (const auto* e = parsed->find(36867, ExifDir::Exif)) (void)parsed->ascii_texts(*e);
    } else {
        // The summary reads through the same strict parse.
        FUZZ_CHECK(!s.make && !s.model && !s.taken_at);
    }
    return 0;
}
