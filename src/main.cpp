#include <cstdio>

#include "cli/run_cli.hpp"
#include "shell/desktop.hpp"

int main(int argc, char** argv) {
    nuvrel::shell::prepare_main_thread();
    const auto outcome = nuvrel::cli::run_cli(argc, argv);
    if (!outcome) {
        std::fprintf(stderr, "Error: %s\n", outcome.error().c_str());
        return 1;
    }
    if (*outcome) return 0;
    // The command line has consumed the arguments (--tray included); the window takes none.
    int desktop_argc = 1;
    return nuvrel::shell::run_desktop(desktop_argc, argv);
}
