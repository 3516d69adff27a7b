// The photos named on the command line, as the desktop's launcher passes them
// ("karvelo %f") or as a user types them.
#pragma once

#include <string>
#include <vector>

namespace karvelo::desktop {

// The files among the arguments (the program's name not included), in the
// order given, as absolute local paths in UTF-8 like the paths of a drop.
// Arguments starting with "-" are options and skipped, until a "--", after
// which every argument names a file. A relative path is taken from `cwd`
// ("." and ".." resolved by name); a "file:" URI stands for its local path.
// URIs of other schemes and paths that are not UTF-8 are left out, as a drop
// leaves them out.
std::vector<std::string> start_files(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace karvelo::desktop
