// File reading and writing of the desktop commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace karvelo::desktop {

// A path as messages to the user show it: invalid UTF-8 and control
// characters (a NUL among them) as U+FFFD, and a path of more than
// SHOWN_PATH_MAX characters cut to its start, an ellipsis and its file name
// (a file name of more than SHOWN_NAME_MAX characters keeps its start and end).
inline constexpr std::size_t SHOWN_PATH_MAX = 160;
inline constexpr std::size_t SHOWN_NAME_MAX = 80;
std::string shown_path(std::string_view path);

// A regular file open for reading; closed with the object.
class ReadableFile {
public:
    ReadableFile(int fd, uint64_t size) noexcept : fd_(fd), size_(size) {}
    ReadableFile(ReadableFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
    ReadableFile& operator=(ReadableFile&&) = delete;
    ReadableFile(const ReadableFile&) = delete;
    ~ReadableFile();

    int fd() const noexcept { return fd_; }
    // The size when it was opened.
    uint64_t size() const noexcept { return size_; }

private:
    int fd_;
    uint64_t size_;
};

// Opens a regular file for reading. Refuses a path holding a NUL byte or
// invalid UTF-8, and anything that is not a regular file (a FIFO or device
// never blocks the open). Errors: "read {shown path}: {reason}".
Result<ReadableFile, std::string> open_regular_file(const std::string& path);

// Where the new content is written before it takes the target's place.
enum class TempFile {
    // An unnamed file in the target's folder (O_TMPFILE), given a name only
    // once complete and synced; a file system without unnamed files gets
    // the named form.
    Unnamed,
    // A file named by temporary_name in the target's folder.
    Named,
};

// Replaces `target` by a file holding `bytes`. A target that is a symbolic
// link is written through: the file it points to is replaced, the link stays.
// A link is followed as the system follows one: in a sticky folder that
// everyone may write, only a link of the process's user or of the folder's
// owner ("Permission denied" otherwise). A target that is not a regular file
// (a FIFO, a device, a socket) is refused before anything is written.
// The new file is complete and synced before it is renamed over the target,
// and the folder is synced after, so the target is always either the old
// file or the new one. Nothing is left behind by a failure; a temporary
// file left by a crash is removed by the next write into its folder.
// A new file is created as any new file in its folder (0644 less the umask,
// or as the folder's default ACL says). One that replaces a file is created
// readable by its owner only and, once written, before it is named (an
// unnamed one) or takes the target's place, takes over the replaced file's
// owner where the process may give it (root may), its group, its permission
// bits (the 0777 ones) and its access ACL; when the process may not give the
// group, the group's bits are cleared instead. So no file in the folder is
// ever readable by more users than the target. A file system without Unix
// owners, modes or ACLs is no error.
// Errors name the target as given: "write {shown target}: {reason}",
// "rename to {shown target}: {reason}".
Result<void, std::string> write_file_replacing(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                                               TempFile how = TempFile::Unnamed);
inline Result<void, std::string> write_file_replacing(const std::filesystem::path& target,
                                                      const std::vector<uint8_t>& bytes,
                                                      TempFile how = TempFile::Unnamed) {
    return write_file_replacing(target, std::span<const uint8_t>(bytes), how);
}

// A folder of the application's own: `own` (one or more names, such as the
// application's id and "thumbs") below `base`, an XDG base folder. The base
// and everything above it are the user's choice: followed as the system
// follows a path, links included, and made readable by its owner only (0700)
// where missing. Each folder of `own` is made 0700 where missing; an existing
// one is used only when it is a folder, not a link, owned by the process's
// user.
struct PrivateFolder {
    std::filesystem::path base;
    std::filesystem::path own;
    std::filesystem::path path() const { return base / own; }
};

// A folder open by its descriptor; closed with the object.
class OpenFolder {
public:
    OpenFolder(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
    OpenFolder(OpenFolder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
    OpenFolder& operator=(OpenFolder&&) = delete;
    OpenFolder(const OpenFolder&) = delete;
    ~OpenFolder();

    int fd() const noexcept { return fd_; }
    // The path it was opened by, for messages.
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    int fd_;
    std::filesystem::path path_;
};

// A folder's path as the web view takes its paths. WebKit reads a path as
// UTF-8 and opens those very bytes, whatever file-name encoding GLib is told
// to use (G_FILENAME_ENCODING): a path is handed over as it stands, and only
// when it is valid UTF-8, since a path converted from another encoding would
// name another folder. Error: "the path is not valid UTF-8".
Result<std::string, std::string> web_view_path(const std::filesystem::path& folder);

// Opens a private folder, making what is missing of it. A folder of `own`
// that an earlier version left readable by others loses its group and other
// bits. Errors name the folder that fails: "{shown folder}: {reason}", the
// reason "a symbolic link, not followed", "owned by user {uid}, not by this
// user" or the system's.
Result<OpenFolder, std::string> make_private_folder(const PrivateFolder& folder);
// As make_private_folder, making and changing nothing: none when a folder of
// it is missing.
Result<std::optional<OpenFolder>, std::string> find_private_folder(const PrivateFolder& folder);

// As write_file_replacing, for the application's own file `name` in its
// folder: the new file is readable and writable by its owner only (0600),
// whatever it replaces, and a link at the name is replaced, never followed.
// Errors name "{folder}/{name}".
Result<void, std::string> write_private_file(const OpenFolder& folder, const std::string& name,
                                             std::span<const uint8_t> bytes, TempFile how = TempFile::Unnamed);

// The content of the regular file `name` in the folder; a link at the name
// is not followed. Errors: "read {shown path}: {reason}".
Result<std::vector<uint8_t>, std::string> read_private_file(const OpenFolder& folder, const std::string& name);

// The entries of a folder that are not folders, in listing order, each with
// its own last-write time (a link's own, not its target's).
struct FolderFile {
    std::string name;
    std::filesystem::file_time_type written;
};
std::vector<FolderFile> files_in(const OpenFolder& folder);
// Removes the entry `name` (not a folder) of the folder; a link goes, not its target.
void remove_file_in(const OpenFolder& folder, const std::string& name);

// Temporary files are named ".karvelo-", twelve lower-case hexadecimal
// digits and ".tmp", whatever the target's name: 25 bytes.
std::string temporary_name(uint64_t unique);
bool is_temporary_name(std::string_view name) noexcept;

}  // namespace karvelo::desktop
