// Placeholder command-line tool until its commands land.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argv;
    if (argc < 2) {
        std::fprintf(stderr, "usage: tarn COMMAND [ARGS]\n");
        return 2;
    }
    std::fprintf(stderr, "tarn: unknown command\n");
    return 2;
}
