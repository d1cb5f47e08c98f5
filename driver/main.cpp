#include <cstdio>

int main() {
    std::fprintf(stderr, "quarvelle-headless: the preview driver is not built yet\n");
    return 2;
}
