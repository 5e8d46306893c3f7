// A whole `nuvrel --version` process against `git --version`, interleaved, 300 runs each in one
// run: what a start of the command line costs before any command runs (the loading and binding of
// its libraries, its static set-up). Prints the medians and their ratio (target: at most 1.5).
// Usage: bench_cli_start [PATH-TO-nuvrel]   (default: nuvrel next to this program)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "processes.hpp"

using nuvrel::bench::median;
using nuvrel::bench::timed;

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const std::string nuvrel =
        argc > 1 ? argv[1] : (fs::read_symlink("/proc/self/exe").parent_path() / "nuvrel").string();
    const std::vector<std::string> ours = {nuvrel, "--version"};
    const std::vector<std::string> peer = {"/usr/bin/git", "--version"};
    // A few unmeasured rounds first, so both programs' files are in the page cache.
    for (int i = 0; i < 5; ++i) {
        timed(ours);
        timed(peer);
    }
    std::vector<double> a, b;
    for (int i = 0; i < 300; ++i) {
        a.push_back(timed(ours));
        b.push_back(timed(peer));
    }
    if (std::ranges::any_of(a, [](double v) { return v < 0; }) ||
        std::ranges::any_of(b, [](double v) { return v < 0; })) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    const double ma = median(a), mb = median(b);
    nuvrel::bench::print_result("nuvrel --version / git --version", ma, mb, "ms", ma / mb, true, 1.5);
    return 0;
}
