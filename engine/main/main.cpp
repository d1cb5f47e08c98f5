#include <cstdio>

int main() {
    std::fprintf(stderr, "quarvelle-xetex: the engine is not built yet\n");
    return 2;
}
