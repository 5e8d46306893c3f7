#include "shell/crash_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/runtime.hpp"
#include "platform/paths.hpp"

namespace nuvrel::shell {
namespace {

// Repeats after a partial or interrupted write; stops at any other failure.
void write_whole(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void append_to_file(std::string_view entry) {
    auto home = platform::home_dir();
    if (!home) return;
    const auto path = *home / ".nuvrel-crash.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_whole(fd, entry);
    ::close(fd);
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    std::string message;
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            message = ex.what();
        } catch (...) {
        }
    }
    write_crash_log(message, std::source_location::current());
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

std::string panic_entry(const base::UtcDateTime& when, std::string_view message, const std::source_location& where) {
    return fmt::format("[{}] PANIC: {}\nLocation: {}:{}:{}\n\n", when.to_rfc3339_offset(),
                       message.empty() ? std::string_view("unknown") : message, where.file_name(), where.line(),
                       where.column());
}

std::string startup_failure_entry(const base::UtcDateTime& when, std::string_view text) {
    return fmt::format("[{}] STARTUP FAILURE: {}\n\n", when.to_rfc3339_offset(), text);
}

void write_crash_log(std::string_view message, const std::source_location& where) {
    const std::string entry = panic_entry(base::UtcDateTime::now(), message, where);
    append_to_file(entry);
    write_whole(STDERR_FILENO, entry + "\n");
}

void record_startup_failure(std::string_view text) {
    append_to_file(startup_failure_entry(base::UtcDateTime::now(), text));
}

void install_crash_hook() {
    base::set_fatal_hook(&write_crash_log);
    g_previous_terminate = std::set_terminate(&on_terminate);
}

}  // namespace nuvrel::shell
