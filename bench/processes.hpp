#pragma once
// Whole processes started and timed by the command-line benches.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace nuvrel::bench {

// CPU time (user and system) of a process so far, in milliseconds; 0 once it is gone.
inline double cpu_ms_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return 0;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoul(f);
        if (i == 15) stime = std::stoul(f);
    }
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Starts `cmd` (an absolute path and its arguments), its output to /dev/null when `quiet`.
inline pid_t spawn(const std::vector<std::string>& cmd, bool quiet) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : cmd) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (quiet) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Milliseconds of one whole process, its output to /dev/null; negative when it failed.
inline double timed(const std::vector<std::string>& cmd) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = spawn(cmd, true);
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// One whole process run on the given processors: its milliseconds and its peak resident set.
struct MeasuredRun {
    double ms = -1;      // negative when it failed
    double peak_mb = 0;  // of 10^6 bytes
};

// Runs `cmd` (looked up on PATH) with its standard output into `out_file` and its errors dropped,
// pinned to `cpus` (none: where this process may run).
inline MeasuredRun measured(const std::vector<std::string>& cmd, const std::string& out_file,
                            const std::vector<int>& cpus) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (const int c : cpus) CPU_SET(c, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        }
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out < 0 || devnull < 0) _exit(126);
        dup2(out, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (auto& a : cmd) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    MeasuredRun run;
    int status = 0;
    rusage use{};
    if (pid < 0 || wait4(pid, &status, 0, &use) != pid) return run;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) run.ms = ms;
    run.peak_mb = static_cast<double>(use.ru_maxrss) * 1024.0 / 1e6;
    return run;
}

}  // namespace nuvrel::bench
