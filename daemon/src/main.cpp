#include <cstdio>

int main() {
    std::fprintf(stderr, "vornd: the daemon is not built yet\n");
    return 2;
}
