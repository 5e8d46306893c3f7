// A whole `nuvrel status` process against `curl` of the same route on the same loopback stand-in,
// interleaved, 50 runs each in one run. Prints the medians and their ratio (target: at most 1.5).
// Usage: bench_cli_status [PATH-TO-nuvrel]   (default: nuvrel next to this program)
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.hpp"
#include "processes.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using nuvrel::bench::median;
using nuvrel::bench::spawn;
using nuvrel::bench::timed;

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // Without an argument the path comes from this program's own location through /proc/self/exe,
    // so the working directory doesn't matter.
    const std::string nuvrel =
        argc > 1 ? argv[1] : (fs::read_symlink("/proc/self/exe").parent_path() / "nuvrel").string();
    nuvrel::testing::TempDir dir;
    const fs::path port_file = dir.path() / "port";
    const pid_t standin = spawn({"/usr/bin/python3", std::string(NUVREL_SOURCE_DIR) + "/tests/standins/routed_api.py",
                                 port_file.string(), (dir.path() / "log").string(), (dir.path() / "routes").string()},
                                true);
    // The port file's appearance is the signal to go on; it is looked for every 10 ms, for at most
    // 20 seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!fs::exists(port_file) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A file that can't be opened leaves `port` empty, so the check below covers the timeout too.
    std::string port;
    std::ifstream(port_file) >> port;
    if (port.empty()) {
        kill(standin, SIGTERM);
        fmt::print(stderr, "the stand-in did not start\n");
        return 1;
    }
    const std::string token = "nvrs_" + std::string(64, 'a');
    // Set before the timed runs, for child processes that inherit this environment; curl gets the
    // same port and token in its arguments.
    setenv("NUVREL_API_PORT", port.c_str(), 1);
    setenv("NUVREL_API_TOKEN", token.c_str(), 1);
    const std::vector<std::string> ours = {nuvrel, "status"};
    // `-f` turns an HTTP error status into a non-zero exit, and `--noproxy *` keeps proxy settings
    // from rerouting the loopback request.
    const std::vector<std::string> peer = {"/usr/bin/curl",
                                           "-sf",
                                           "--noproxy",
                                           "*",
                                           "-H",
                                           "Authorization: Bearer " + token,
                                           "http://127.0.0.1:" + port + "/api/status"};
    std::vector<double> a, b;
    // No warm-up rounds here: the median takes index 25 of the 50 sorted times, so a few slow
    // first runs hardly move it.
    for (int i = 0; i < 50; ++i) {
        a.push_back(timed(ours));
        b.push_back(timed(peer));
    }
    // Stopped and reaped before the results are checked, so both returns below leave no server
    // running while `dir` is removed.
    kill(standin, SIGTERM);
    waitpid(standin, nullptr, 0);
    // A negative time marks a failed run; sorted in, it would pull the median down, so one is
    // enough to give up.
    if (std::ranges::any_of(a, [](double v) { return v < 0; }) ||
        std::ranges::any_of(b, [](double v) { return v < 0; })) {
        fmt::print(stderr, "a run failed\n");
        return 1;
    }
    const double ma = median(a), mb = median(b);
    // Medians of 12 ms and 10 ms give 1.2, which is met; the exit status stays 0 either way.
    nuvrel::bench::print_result("nuvrel status / curl", ma, mb, "ms", ma / mb, true, 1.5);
    return 0;
}
