#include <cstdio>

#include "cli/run_cli.hpp"

int main(int argc, char** argv) {
    const auto outcome = nuvrel::cli::run_cli(argc, argv);
    if (!outcome) {
        std::fprintf(stderr, "Error: %s\n", outcome.error().c_str());
        return 1;
    }
    if (*outcome) return 0;
    std::fprintf(stderr, "Error: the desktop application is not available in this build\n");
    return 1;
}
