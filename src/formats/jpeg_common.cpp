/*
 * Glue between the application and libjpeg. FormatError::message dispatches each variant to a
 * Message overload for its display text. The error callbacks store libjpeg's message in the
 * JpegErrorManager and longjmp back to the setjmp taken by jpeg_guard, turning listed warnings
 * into errors and silencing output. VectorDestination's callbacks grow a byte vector as libjpeg
 * fills it and trim it at the end, and write_icc_chunks splits an ICC profile into APP2 segments.
 */
#include "formats/jpeg_common.h"

#include <algorithm>
#include <cstring>

#include "core/alloc.h"

namespace karvelo::formats {

namespace {
struct Message {
    std::string operator()(const FormatError::NotJpeg& e) const { return "not a JPEG file: " + e.format; }
    std::string operator()(const FormatError::Image& e) const { return "image error: " + e.message; }
    std::string operator()(const FormatError::Encode& e) const { return "jpeg encoding error: " + e.message; }
    std::string operator()(const FormatError::Io& e) const { return "io error: " + e.message; }
    std::string operator()(const FormatError::Core& e) const { return e.error.message(); }
    std::string operator()(const FormatError::Metadata& e) const { return "metadata error: " + e.message; }
    std::string operator()(const FormatError::Resize& e) const { return "resize error: " + e.message; }
};

JpegErrorManager& manager_of(j_common_ptr cinfo) {
    // pub is the first member, so the manager starts where libjpeg's view does.
    return *reinterpret_cast<JpegErrorManager*>(cinfo->err);
}

void on_error_exit(j_common_ptr cinfo) {
    JpegErrorManager& m = manager_of(cinfo);
    (*cinfo->err->format_message)(cinfo, m.message);
    // m.message is filled before the jump, so mgr.text() holds it once jpeg_guard returns false.
    std::longjmp(m.jump, 1);
}

void on_emit_message(j_common_ptr cinfo, int msg_level) {
    if (msg_level >= 0) return;  // trace output: never wanted
    JpegErrorManager& m = manager_of(cinfo);
    ++m.warning_count;
    // num_warnings is kept up to date as libjpeg's own emit_message would.
    cinfo->err->num_warnings++;
    for (int code : m.fatal_warnings) {
        // The code >= 0 test skips unused slots (-1); a match turns this warning into a fatal
        // error, and the call does not return.
        if (code >= 0 && code == cinfo->err->msg_code) on_error_exit(cinfo);
    }
}

// Discards any text libjpeg would print.
void on_output_message(j_common_ptr) {}

void attach(jpeg_error_mgr* pub, JpegErrorManager& mgr) {
    // Library defaults are filled in first, then the three callbacks that could exit or print are
    // replaced.
    jpeg_std_error(pub);
    pub->error_exit = on_error_exit;
    pub->emit_message = on_emit_message;
    pub->output_message = on_output_message;
    (void)mgr;
}

// Destination callbacks.
constexpr std::size_t INITIAL_OUTPUT = 64 * 1024;

VectorDestination& dest_of(j_compress_ptr cinfo) { return *reinterpret_cast<VectorDestination*>(cinfo->dest); }

void dest_init(j_compress_ptr cinfo) {
    VectorDestination& d = dest_of(cinfo);
    // A failed allocation is raised as a libjpeg error, so the compress call unwinds to
    // jpeg_guard.
    if (!try_resize(*d.out, INITIAL_OUTPUT).ok()) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), "out of memory");
    d.pub.next_output_byte = d.out->data();
    d.pub.free_in_buffer = d.out->size();
}

boolean dest_empty(j_compress_ptr cinfo) {
    VectorDestination& d = dest_of(cinfo);
    const std::size_t used = d.out->size();  // the whole buffer is full when libjpeg calls this
    // The buffer doubles: 64 KiB, 128 KiB, 256 KiB and so on, with writing resuming at the old
    // end.
    if (!try_resize(*d.out, used * 2).ok()) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), "out of memory");
    d.pub.next_output_byte = d.out->data() + used;
    d.pub.free_in_buffer = d.out->size() - used;
    return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
    VectorDestination& d = dest_of(cinfo);
    d.out->resize(d.out->size() - d.pub.free_in_buffer);  // shrinking never allocates
}
}  // namespace

std::string FormatError::message() const { return std::visit(Message{}, v_); }

bool has_signature(std::span<const uint8_t> payload, const char* sig, std::size_t sig_len) noexcept {
    return payload.size() >= sig_len && std::memcmp(payload.data(), sig, sig_len) == 0;
}

bool icc_profile_qualifies(std::span<const uint8_t> icc) noexcept {
    return icc.size() > 127 && icc[16] == 'R' && icc[17] == 'G' && icc[18] == 'B' && icc[19] == ' ';
}

JpegErrorManager::JpegErrorManager() : pub{}, jump{}, message{}, fatal_warnings{-1, -1, -1, -1}, warning_count(0) {}

void JpegErrorManager::set_fatal_warning(int msg_code) noexcept {
    // Reuses a slot already holding this code, otherwise takes the first free one; when all four
    // hold other codes, the call does nothing.
    for (int& c : fatal_warnings) {
        if (c < 0 || c == msg_code) { c = msg_code; return; }
    }
}

void attach_error_manager(jpeg_decompress_struct& cinfo, JpegErrorManager& mgr) noexcept {
    attach(&mgr.pub, mgr);
    cinfo.err = &mgr.pub;
}

void attach_error_manager(jpeg_compress_struct& cinfo, JpegErrorManager& mgr) noexcept {
    attach(&mgr.pub, mgr);
    cinfo.err = &mgr.pub;
}

void jpeg_fail(j_common_ptr cinfo, const char* text) noexcept {
    JpegErrorManager& m = manager_of(cinfo);
    // Passing text through "%s" keeps it from being read as a format; longer texts are cut to fit
    // the buffer.
    std::snprintf(m.message, sizeof m.message, "%s", text);
    std::longjmp(m.jump, 1);
}

VectorDestination::VectorDestination(jpeg_compress_struct& cinfo, Bytes& o) : pub{}, out(&o) {
    // Emptied here; dest_init sizes it once compression starts.
    out->clear();
    pub.init_destination = dest_init;
    pub.empty_output_buffer = dest_empty;
    pub.term_destination = dest_term;
    cinfo.dest = &pub;
}

bool write_icc_chunks(jpeg_compress_struct& cinfo, std::span<const uint8_t> icc) noexcept {
    if (icc.empty()) return false;
    // Ceiling division: e.g. a 100000-byte profile gives n = 2 chunks, of 65519 and 34481 bytes.
    const std::size_t n = (icc.size() + ICC_MAX_CHUNK_DATA - 1) / ICC_MAX_CHUNK_DATA;
    if (n > ICC_MAX_CHUNKS) return false;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t off = k * ICC_MAX_CHUNK_DATA;
        const std::size_t len = std::min(ICC_MAX_CHUNK_DATA, icc.size() - off);
        // The segment length counts the 14-byte chunk header plus this chunk's data.
        jpeg_write_m_header(&cinfo, JPEG_APP0 + 2, static_cast<unsigned>(ICC_CHUNK_HEADER_LEN + len));
        for (std::size_t i = 0; i < ICC_SIGNATURE_LEN; ++i) jpeg_write_m_byte(&cinfo, ICC_SIGNATURE[i]);
        // Sequence numbers start at 1, and every chunk also carries the total n.
        jpeg_write_m_byte(&cinfo, int(k + 1));
        jpeg_write_m_byte(&cinfo, int(n));
        for (std::size_t i = 0; i < len; ++i) jpeg_write_m_byte(&cinfo, icc[off + i]);
    }
    return true;
}

}  // namespace karvelo::formats
