// Shared pieces of the JPEG layer: the format error type, the metadata blocks
// carried from a source photo to its previews and exports, and the glue that
// keeps libjpeg from ever calling exit() or printing to stderr.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/image.h"
#include "core/result.h"

#include <jpeglib.h>

namespace karvelo::formats {

// The error of the JPEG and metadata layer. Seven variants, each with a fixed
// display text; `Core` shows the wrapped CoreError's message unchanged.
class FormatError {
public:
    struct NotJpeg { std::string format; };     // "not a JPEG file: {}"
    struct Image { std::string message; };      // "image error: {}"
    struct Encode { std::string message; };     // "jpeg encoding error: {}"
    struct Io { std::string message; };         // "io error: {}"
    struct Core { CoreError error; };           // "{}"
    struct Metadata { std::string message; };   // "metadata error: {}"
    struct Resize { std::string message; };     // "resize error: {}"

    enum class Kind { NotJpeg, Image, Encode, Io, Core, Metadata, Resize };
    using Variant = std::variant<NotJpeg, Image, Encode, Io, Core, Metadata, Resize>;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V>>>
    FormatError(V v) : v_(std::move(v)) {}
    // Lets KARVELO_TRY pass a CoreError straight through as `Core`.
    FormatError(CoreError e) : v_(Core{std::move(e)}) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    const Variant& variant() const noexcept { return v_; }
    template <class V>
    const V* as() const noexcept { return std::get_if<V>(&v_); }
    std::string message() const;

private:
    Variant v_;
};

using Bytes = std::vector<uint8_t>;

// The pixel density of a JFIF header: unit 0 (none: the two values give only
// the pixel aspect ratio), 1 (dots per inch) or 2 (dots per centimetre).
struct JfifDensity {
    uint8_t unit = 0;
    uint16_t x = 1, y = 1;
    friend bool operator==(const JfifDensity&, const JfifDensity&) = default;
};

// Raw metadata blocks of a source file; each is absent when the file has none.
struct JpegMetadata {
    std::optional<Bytes> exif;  // TIFF structure, starting with "II" or "MM" (no "Exif\0\0")
    std::optional<Bytes> icc;   // the joined ICC profile, without chunk headers
    std::optional<Bytes> xmp;   // the XMP packet, without the namespace signature
    std::optional<JfifDensity> jfif = std::nullopt;  // the density of its JFIF header
};

struct DecodedJpeg {
    RgbImage image;             // upright: the EXIF orientation is already applied
    JpegMetadata metadata;
    uint8_t orientation = 1;    // what the file declared, 1..8 (1 when none or unusable)
};

// Segment signatures.
inline constexpr char EXIF_SIGNATURE[] = "Exif\0";                        // + NUL: 6 bytes
inline constexpr std::size_t EXIF_SIGNATURE_LEN = 6;
inline constexpr char XMP_SIGNATURE[] = "http://ns.adobe.com/xap/1.0/";  // + NUL: 29 bytes
inline constexpr std::size_t XMP_SIGNATURE_LEN = 29;
inline constexpr char ICC_SIGNATURE[] = "ICC_PROFILE";                   // + NUL: 12 bytes
inline constexpr std::size_t ICC_SIGNATURE_LEN = 12;
inline constexpr std::size_t ICC_CHUNK_HEADER_LEN = 14;                  // signature, seq no, count
inline constexpr std::size_t ICC_MAX_CHUNK_DATA = 65519;                 // 65533 - 14
inline constexpr std::size_t ICC_MAX_CHUNKS = 254;
inline constexpr std::size_t MAX_SEGMENT_PAYLOAD = 65533;

// True when the segment payload starts with the given signature (sig_len
// bytes, the terminating NULs included).
bool has_signature(std::span<const uint8_t> payload, const char* sig, std::size_t sig_len) noexcept;

// A profile goes into a written JPEG only when it holds at least a full
// 128-byte header and its data colour space field (bytes 16..19) is "RGB ".
bool icc_profile_qualifies(std::span<const uint8_t> icc) noexcept;

// ---------------------------------------------------------------------------
// libjpeg error handling.
//
// libjpeg reports fatal errors through error_exit, which must not return. Ours
// formats the message into the manager and longjmps back to the guard that
// called into the library. Warnings are never printed; the ones listed as
// fatal (set_fatal_warning) are raised as errors instead.
//
// Rule for callers of jpeg_guard: the callable must not own objects with
// non-trivial destructors while it is inside libjpeg (a longjmp skips them).
// Keep C++ objects outside the lambda and pass raw pointers in.
struct JpegErrorManager {
    jpeg_error_mgr pub;            // must stay first: libjpeg sees only this
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int fatal_warnings[4];         // libjpeg message codes turned into errors; -1 = unused
    unsigned warning_count;

    JpegErrorManager();
    // Makes a libjpeg warning code fatal (up to four codes).
    void set_fatal_warning(int msg_code) noexcept;
    // The text of the last error ("" when none).
    std::string text() const { return std::string(message); }
};

// Points cinfo->err at the manager (call before jpeg_create_*).
void attach_error_manager(jpeg_decompress_struct& cinfo, JpegErrorManager& mgr) noexcept;
void attach_error_manager(jpeg_compress_struct& cinfo, JpegErrorManager& mgr) noexcept;

// Raises a fatal error with our own text from inside a libjpeg callback (a
// source/destination manager or a progress monitor). Does not return.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo, const char* text) noexcept;

// Runs f(); answers false when libjpeg raised an error while it ran (the text
// is then in mgr.text()). See the rule above about f's locals. Never inlined,
// so the jump target is this small frame and not the caller's.
template <class F>
[[gnu::noinline]] bool jpeg_guard(JpegErrorManager& mgr, F&& f) noexcept {
    if (setjmp(mgr.jump) != 0) return false;
    f();
    return true;
}

// A libjpeg destination that writes into a std::vector, growing it with
// fallible allocations (a failed growth is a libjpeg error "out of memory").
// After jpeg_finish_compress the vector holds exactly the written bytes.
struct VectorDestination {
    jpeg_destination_mgr pub;  // must stay first
    Bytes* out;

    // Installs the destination on cinfo; out is cleared.
    VectorDestination(jpeg_compress_struct& cinfo, Bytes& out);
};

// Writes an ICC profile as APP2 chunks ("ICC_PROFILE", NUL, seq 1..n, n), at
// most ICC_MAX_CHUNK_DATA profile bytes each. Call after jpeg_start_compress
// and before the first scanline. Answers false, writing nothing, when the
// profile is empty or needs more than ICC_MAX_CHUNKS chunks.
bool write_icc_chunks(jpeg_compress_struct& cinfo, std::span<const uint8_t> icc) noexcept;

}  // namespace karvelo::formats
