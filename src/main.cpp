#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("nuvrel %s\n", NUVREL_VERSION);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "Error: the desktop application is not available in this build\n");
        return 1;
    }
    std::fprintf(stderr, "error: unrecognized subcommand '%s'\n", argv[1]);
    return 2;
}
