/*
 * Turns command-line arguments into absolute local UTF-8 paths. Each argument not taken as an
 * option is resolved through GIO against the given working directory, and is kept only when it has
 * a local path.
 */
#include "desktop/start_files.h"

#include <gio/gio.h>

namespace karvelo::desktop {

std::vector<std::string> start_files(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> out;
    bool options = true;
    for (const std::string& arg : args) {
        if (options && arg == "--") {
            options = false;
            continue;
        }
        // An empty argument is skipped even after "--". Before "--", any argument starting with
        // "-" counts as an option, including a lone "-".
        if ((options && arg.starts_with("-")) || arg.empty()) continue;
        GFile* file = g_file_new_for_commandline_arg_and_cwd(arg.c_str(), cwd.c_str());
        char* path = g_file_get_path(file);  // null for a URI with no local path
        if (path && g_utf8_validate(path, -1, nullptr)) out.emplace_back(path);
        g_free(path);
        g_object_unref(file);
    }
    return out;
}

}  // namespace karvelo::desktop
