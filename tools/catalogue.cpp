// Writes the filter catalogue JSON (as the page receives it) to stdout.
#include <cstdio>
#include <string>

#include "core/registry.h"

int main() {
    const std::string text = karvelo::build_catalogue_json();
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return ok && std::fflush(stdout) == 0 ? 0 : 1;
}
