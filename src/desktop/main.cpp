#include "core/alloc.h"
#include "desktop/shell.h"

int main(int argc, char** argv) {
    karvelo::keep_freed_memory_for_reuse();
    return karvelo::desktop::run(argc, argv);
}
