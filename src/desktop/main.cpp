#include <cstdio>

int main() {
    std::printf("%s %s\n", KARVELO_PRODUCT, KARVELO_VERSION);
    return 0;
}
