// Replays saved inputs through one fuzz target without libFuzzer: every file
// named on the command line, and every regular file inside a named folder,
// goes through LLVMFuzzerTestOneInput once. A folder marked "required" (a
// leading "+" on its name) must hold at least one input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

static bool replay(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty vector's data() may be null; the fuzzer never passes null.
    static const uint8_t none = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
    return true;
}

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const bool required = !arg.empty() && arg[0] == '+';
        if (required) arg.erase(0, 1);
        const fs::path p(arg);
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(p, ec))
                if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
            std::sort(files.begin(), files.end());
            if (required && files.empty()) {
                std::fprintf(stderr, "no inputs in %s\n", p.c_str());
                return 1;
            }
            for (const fs::path& f : files) {
                if (!replay(f)) return 1;
                ++count;
            }
        } else if (fs::is_regular_file(p, ec)) {
            if (!replay(p)) return 1;
            ++count;
        } else if (required) {
            std::fprintf(stderr, "missing %s\n", p.c_str());
            return 1;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
