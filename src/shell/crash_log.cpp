/*
 * Builds crash entries along two paths that end in the same file and on standard error. Ordinary
 * code formats with fmt and looks the home folder up at each write. A signal handler can do
 * neither, so that path formats by hand into a stack buffer and opens a path copied earlier into a
 * static array. The terminate handler joins the ordinary path, then passes control to the handler
 * it replaced. A start-up failure goes to the file alone.
 */
#include "shell/crash_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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
    // O_APPEND puts each write at the file's current end, so earlier entries are kept; a new file
    // is readable and writable by its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_whole(fd, entry);
    ::close(fd);
}

// Set by install_crash_hook and called by on_terminate once the entry is written.
std::terminate_handler g_previous_terminate = nullptr;

// The crash log's path for fault entries; empty until prepare_fault_entries.
char g_fault_path[4096] = "";

// Appends to a fixed buffer, dropping what does not fit; no allocation, no locale.
class Text {
public:
    Text(char* out, std::size_t size) : out_(out), size_(size) {}
    void put(char c) {
        // The count goes on past the end of the buffer while nothing more is stored; size() cuts
        // it back to what was really written.
        if (n_ < size_) out_[n_] = c;
        ++n_;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    // Digits come out lowest first, are padded with zeros up to `width`, then are written in
    // reverse: 7 with width 2 is stored as '7', '0' and reads "07". Twenty digits hold the largest
    // 64-bit value, so `width` must not exceed 20.
    void number(std::uint64_t v, int width = 1) {
        char digits[20];
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && k < 20);
        while (k < width) digits[k++] = '0';
        while (k) put(digits[--k]);
    }
    void hex(std::uintptr_t v) {
        put("0x");
        char digits[sizeof v * 2];
        int k = 0;
        do {
            digits[k++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        while (k) put(digits[--k]);
    }
    std::size_t size() const { return n_ < size_ ? n_ : size_; }

private:
    char* out_;
    std::size_t size_;
    std::size_t n_ = 0;
};

// The same form as the other entries' times: seconds, then as many fraction digits as it needs.
void put_time(Text& t, const timespec& when) {
    const std::int64_t secs = when.tv_sec;
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    // Division rounds towards zero, so a time before 1970 needs a step back: -1 second gives day 0
    // and remainder -1, which become day -1 and 86399, or 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    const std::int64_t z = days + 719468;
    // Counts in 400-year eras of 146097 days, with years that begin on 1 March so that a leap day
    // falls last. Day 0 gives z 719468, era 4, day of era 135080, year of era 369 and day of year
    // 306; then mp is 10, which makes 1 January.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1
    // is 1970.
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    t.number(static_cast<std::uint64_t>(year), 4);
    t.put('-');
    t.number(static_cast<std::uint64_t>(month), 2);
    t.put('-');
    t.number(static_cast<std::uint64_t>(day), 2);
    t.put('T');
    t.number(static_cast<std::uint64_t>(rem / 3600), 2);
    t.put(':');
    t.number(static_cast<std::uint64_t>(rem / 60 % 60), 2);
    t.put(':');
    t.number(static_cast<std::uint64_t>(rem % 60), 2);
    const auto nanos = static_cast<std::uint64_t>(when.tv_nsec);
    if (nanos != 0) {
        t.put('.');
        // Picks the shortest of 3, 6 or 9 digits that loses nothing: 500000000 ns reads ".500" and
        // 1500000 ns reads ".001500".
        if (nanos % 1'000'000 == 0)
            t.number(nanos / 1'000'000, 3);
        else if (nanos % 1'000 == 0)
            t.number(nanos / 1'000, 6);
        else
            t.number(nanos, 9);
    }
    t.put("+00:00");
}

// Null for a signal not listed, which makes fault_entry write its number instead.
const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        default:
            return nullptr;
    }
}

[[noreturn]] void on_terminate() {
    std::string message;
    // Rethrowing is the way to reach the exception's text. With no active exception, or one not
    // derived from std::exception, the message stays empty.
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            message = ex.what();
        } catch (...) {
        }
    }
    // The location logged is this line, not the place of the throw.
    write_crash_log(message, std::source_location::current());
    if (g_previous_terminate) g_previous_terminate();
    // Reached when there was no earlier handler or it returned, since a terminate handler must not
    // return.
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

std::size_t fault_entry(char* out, std::size_t size, const timespec& when, int sig, const void* address,
                        const char* thread, long tid) noexcept {
    // The text gets no terminating zero, so a caller must go by the returned length.
    Text t(out, size);
    t.put('[');
    put_time(t, when);
    t.put("] FATAL SIGNAL: ");
    if (const char* name = signal_name(sig)) {
        t.put(name);
    } else {
        t.put("signal ");
        t.number(static_cast<std::uint64_t>(sig));
    }
    t.put(" at address ");
    t.hex(reinterpret_cast<std::uintptr_t>(address));
    t.put(" in thread '");
    t.put(thread);
    t.put("' (");
    t.number(static_cast<std::uint64_t>(tid));
    t.put(")\n\n");
    return t.size();
}

void prepare_fault_entries() {
    auto home = platform::home_dir();
    if (!home) return;
    const std::string path = (*home / ".nuvrel-crash.log").string();
    // The path must fit with its terminating zero. If it is too long, or there is no home folder,
    // the array stays empty and faults are reported on standard error only.
    if (path.size() >= sizeof g_fault_path) return;
    std::memcpy(g_fault_path, path.c_str(), path.size() + 1);
}

void write_fault_entry(int sig, const siginfo_t* info) noexcept {
    // The interrupted code may be about to read errno, and the calls below can change it.
    const int saved = errno;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The kernel writes at most 16 bytes here, the terminating zero included.
    char name[17] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) std::strcpy(name, "?");
    char entry[256];
    // Only a fault the code caused has an address; a signal sent has none.
    const std::size_t n =
        fault_entry(entry, sizeof entry, now, sig, info && info->si_code > 0 ? info->si_addr : nullptr, name,
                    static_cast<long>(::syscall(SYS_gettid)));
    const std::string_view text(entry, n);
    if (g_fault_path[0]) {
        // Opened only now, so no descriptor is held while the program runs normally; if it fails,
        // standard error still gets the entry.
        int fd = ::open(g_fault_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            write_whole(fd, text);
            ::close(fd);
        }
    }
    write_whole(STDERR_FILENO, text);
    errno = saved;
}

void install_crash_hook() {
    // Both routes end in write_crash_log: fatal errors call it directly, uncaught exceptions
    // through on_terminate.
    base::set_fatal_hook(&write_crash_log);
    // Call this once: a second call would save on_terminate as its own predecessor, and it would
    // then call itself without end.
    g_previous_terminate = std::set_terminate(&on_terminate);
}

}  // namespace nuvrel::shell
