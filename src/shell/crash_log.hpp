#pragma once
// The crash log ".nuvrel-crash.log" in the home folder: one entry per fatal internal error and
// one per failed start. The desktop start installs the hook; the command-line faces never do.
#include <source_location>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace nuvrel::shell {

// "[time] PANIC: message\nLocation: file:line:column\n\n"; an empty message reads "unknown".
std::string panic_entry(const base::UtcDateTime& when, std::string_view message, const std::source_location& where);
// "[time] STARTUP FAILURE: text\n\n".
std::string startup_failure_entry(const base::UtcDateTime& when, std::string_view text);

// The fatal-error hook: appends the entry to the file (when it can) and always writes it, and
// one more line break, to standard error; the standard report and the end follow.
void write_crash_log(std::string_view message, const std::source_location& where);
// Appends the start-up failure entry; nothing on standard error.
void record_startup_failure(std::string_view text);

// Installs write_crash_log as the fatal-error hook and for std::terminate (an exception
// nobody caught), keeping the previous terminate handler to end the process.
void install_crash_hook();

}  // namespace nuvrel::shell
