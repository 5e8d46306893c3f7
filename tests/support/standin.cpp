/*
 * Starts a Python script as a child process with its standard output on a pipe, and reads the port
 * from the first line it prints. The constructor returns only once that port is known, and url(),
 * get() and post() build on it, the last two by running curl through the shell. Both the
 * destructor and a failed start end the child in stop().
 */
#include "support/standin.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/run_command.hpp"

namespace nuvrel::testing {

StandIn::StandIn(const std::string& script, const std::vector<std::string>& args) {
    // The pointers lead into `script` and `args`, which outlive the exec; the list is built before
    // the fork, so the child allocates nothing.
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execv("/usr/bin/python3", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    // A loaded machine starts Python slowly: wait by the clock, generously.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string line;
    // The line may come in pieces, so each round polls only for what is left of the one deadline.
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[64];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.find('\n') == std::string::npos) {
        // The destructor does not run when a constructor throws, so the child and the pipe are
        // released here.
        stop();
        throw std::runtime_error("the stand-in printed no port: " + script);
    }
    // stoi stops at the newline: "8123\n" gives 8123.
    port_ = static_cast<std::uint16_t>(std::stoi(line));
}

StandIn::~StandIn() {
    stop();
}

void StandIn::stop() noexcept {
    // Waiting after the signal leaves no zombie, and the -1 keeps a second call from signalling a
    // process id that may have been reused.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

std::string StandIn::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string StandIn::get(std::string_view path) const {
    return run_command("curl -sS --noproxy '*' " + shell_quote(url() + std::string(path))).out;
}

void StandIn::post(std::string_view path, std::string_view json) const {
    auto r = run_command("curl -sS --noproxy '*' -X POST -H 'Content-Type: application/json' --data-binary " +
                         shell_quote(std::string(json)) + " " + shell_quote(url() + std::string(path)));
    // Without its fail option curl exits with 0 on an HTTP error status too, so this catches
    // failed transfers, not refused requests.
    if (r.exit_code != 0) throw std::runtime_error("control call failed: " + std::string(path));
}

}  // namespace nuvrel::testing
