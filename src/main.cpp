#include <cstdint>
#include <cstdio>
#include <span>

#include "base/files.hpp"
#include "cli/run_cli.hpp"
#include "pages/listing.hpp"
#include "shell/desktop.hpp"

// The window module's bytes, placed in the program by the build.
extern "C" const std::uint8_t nuvrel_window_module_start[];
extern "C" const std::uint8_t nuvrel_window_module_end[];

int main(int argc, char** argv) {
    nuvrel::shell::prepare_main_thread();
    nuvrel::base::raise_open_file_limit();
    const auto outcome = nuvrel::cli::run_cli(argc, argv);
    if (!outcome) {
        std::fprintf(stderr, "Error: %s\n", outcome.error().c_str());
        return 1;
    }
    if (*outcome) return 0;
    // The command line has consumed the arguments (--tray included); the window takes none.
    int desktop_argc = 1;
    // The page list of a large vault at the next start, from what this run listed.
    nuvrel::pages::keep_listings_in_vaults();
    return nuvrel::shell::run_desktop(
        desktop_argc, argv, std::span<const std::uint8_t>(nuvrel_window_module_start, nuvrel_window_module_end));
}
