#pragma once
// The crash log ".nuvrel-crash.log" in the home folder: one entry per fatal internal error and
// one per failed start. The desktop start installs the hook; the command-line faces never do.
#include <signal.h>
#include <time.h>

#include <cstddef>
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

// "[time] FATAL SIGNAL: SIGSEGV at address 0x10 in thread 'name' (tid)\n\n", written into `out`
// without allocating, so a signal handler may call it; returns its length (cut to fit `size`).
std::size_t fault_entry(char* out, std::size_t size, const timespec& when, int sig, const void* address,
                        const char* thread, long tid) noexcept;
// Finds the crash log's path now: a signal handler cannot look it up.
void prepare_fault_entries();
// Async-signal-safe: appends the fatal-signal entry for the calling thread to the file (when
// prepare_fault_entries found it) and writes it to standard error.
void write_fault_entry(int sig, const siginfo_t* info) noexcept;

// Installs write_crash_log as the fatal-error hook and for std::terminate (an exception
// nobody caught), keeping the previous terminate handler to end the process.
void install_crash_hook();

}  // namespace nuvrel::shell
