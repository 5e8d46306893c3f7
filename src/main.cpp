#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/desktop.hpp"

int main(int argc, char** argv) {
    nuvrel::shell::prepare_main_thread();
    if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("nuvrel %s\n", NUVREL_VERSION);
        return 0;
    }
    int first = 1;
    if (argc >= 2 && std::strcmp(argv[1], "--tray") == 0) {
        setenv("NUVREL_TRAY_ONLY", "1", 1);
        first = 2;
    }
    if (argc <= first) return nuvrel::shell::run_desktop(argc, argv);
    std::fprintf(stderr, "error: unrecognized subcommand '%s'\n", argv[first]);
    return 2;
}
