#pragma once
// The process-wide logger. Lines: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", UTC,
// to standard output and, once a folder is set, to rotating files (2,000,000 bytes x 5).
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace nuvrel::base::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Optional: without a call, lines go to standard error only (tests, command-line tool).
void init(const std::filesystem::path* log_dir, bool to_stdout = true);
void write(Level level, std::string_view target, std::string_view message);
// Tests capture lines through this; pass nullptr to stop.
void set_capture(void (*sink)(Level, std::string_view target, std::string_view message));

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace nuvrel::base::log
