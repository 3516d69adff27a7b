/*
 * Program entry: hands argc and argv to run and returns its exit code.
 */
#include "desktop/shell.h"

int main(int argc, char** argv) {
    return karvelo::desktop::run(argc, argv);
}
