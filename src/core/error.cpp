/*
 * Produces the one-line English text of a CoreError. Message has one call operator per error
 * alternative, and std::visit calls the one matching the value v_ holds, so adding an alternative
 * without an operator here fails to compile.
 */
#include "core/error.h"

namespace karvelo {
namespace {
std::string d(uint64_t v) { return std::to_string(v); }

struct Message {
    std::string operator()(const ZeroSize&) const { return "image has zero width or height"; }
    std::string operator()(const TooLarge& e) const {
        return "image side " + d(e.side) + " exceeds the limit of " + d(e.limit) + " px";
    }
    std::string operator()(const BufferLength& e) const {
        // The expected length shown is width x height x 3, matching the check this error reports.
        return "pixel buffer length " + d(e.len) + " does not match " + d(e.width) + "x" + d(e.height) + "x3";
    }
    std::string operator()(const OutOfMemory& e) const { return "out of memory allocating " + d(e.bytes) + " bytes"; }
    std::string operator()(const RectOutside& e) const {
        return "rectangle " + d(e.x) + "," + d(e.y) + " " + d(e.w) + "x" + d(e.h) + " does not fit into " +
               d(e.image_width) + "x" + d(e.image_height);
    }
    std::string operator()(const SizeMismatch& e) const {
        return "images differ in size: " + d(e.w1) + "x" + d(e.h1) + " vs " + d(e.w2) + "x" + d(e.h2);
    }
    // The id is inserted as given, without quoting or escaping.
    std::string operator()(const UnknownFilter& e) const { return "unknown filter: " + e.id; }
    std::string operator()(const ParamError& e) const { return "parameter " + e.name + ": " + e.message; }
};
}  // namespace

std::string CoreError::message() const { return std::visit(Message{}, v_); }

}  // namespace karvelo
