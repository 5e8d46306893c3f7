#pragma once
// Whole processes started and timed by the command-line benches.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace nuvrel::bench {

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

}  // namespace nuvrel::bench
