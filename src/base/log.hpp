#pragma once
// The process-wide logger. Lines: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", UTC,
// to standard output and, once a folder is set, to rotating files (2,000,000 bytes x 5).
//
// Targets are module paths ("nuvrel_lib::commands::sync"); messages of an area start with
// its tag ("[vault] ..."). The level is Info unless changed; a target prefix may have its own level.
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"

namespace nuvrel::base::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// One whole line without its line feed, for the given UTC instant.
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target, std::string_view message);

struct Options {
    // Rotating files in the log folder: each name gets ".log" appended. One file: a second one
    // would only repeat every line, and on a file system that ignores letter case "Nuvrel.log"
    // and "nuvrel.log" are the same file written by two writers.
    std::vector<std::string> file_names{"nuvrel"};
    std::uint64_t max_file_bytes = 2'000'000;
    std::size_t rotated_files_kept = 5;
};

// Optional: without a call, lines go to standard error only (tests, command-line tool).
// With a folder it is created with its parents and its files are opened for appending;
// a failure leaves the previous sinks in place.
std::expected<void, IoError> init(const std::filesystem::path* log_dir, bool to_stdout = true);
std::expected<void, IoError> init(const std::filesystem::path* log_dir, bool to_stdout, const Options& options);

// The level below which lines are dropped (Info by default).
void set_level(Level level);
// A level for a target and the targets below it ("a::b" also covers "a::b::c").
void set_target_level(std::string_view target, Level level);
// Whether a line of this level and target would be written.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message);
// Tests capture lines through this; pass nullptr to stop. Sees the lines that pass the levels.
void set_capture(void (*sink)(Level, std::string_view target, std::string_view message));
// Writes buffered lines out to their files.
void flush();

template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Trace, target)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace nuvrel::base::log
