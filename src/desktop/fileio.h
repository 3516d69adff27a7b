// File reading and writing of the desktop commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace karvelo::desktop {

// Reads a whole regular file. Refuses paths that are not UTF-8 and anything
// that is not a regular file (a FIFO or device never blocks the read).
// Errors: "read {path}: {reason}".
Result<std::vector<uint8_t>, std::string> read_regular_file(const std::string& path);

// Replaces `target` by a file holding `bytes`: written to a uniquely named
// temporary file in the target's folder (created exclusively), flushed to
// disk, then renamed over the target. The temporary file is removed after any
// failure. Errors: "write {temporary}: {reason}", "rename to {target}: {reason}".
Result<void, std::string> write_file_replacing(const std::filesystem::path& target, std::span<const uint8_t> bytes);
inline Result<void, std::string> write_file_replacing(const std::filesystem::path& target,
                                                      const std::vector<uint8_t>& bytes) {
    return write_file_replacing(target, std::span<const uint8_t>(bytes));
}

// The temporary file name used for `target` on attempt `n`: in the same
// folder, the target's name with a unique part and ".tmp" appended.
std::filesystem::path temporary_path_for(const std::filesystem::path& target, uint64_t unique);

}  // namespace karvelo::desktop
