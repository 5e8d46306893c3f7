#include "shell/desktop.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/main_stack.hpp"
#include "platform/paths.hpp"
#include "shell/crash_log.hpp"

namespace nuvrel::shell {
namespace {

// Stack overflow of the main thread: the report of its name and number before it dies.
char g_main_name[16] = "main";
// The stack's soft limit at start; its span is looked up only when a fault needs it.
std::size_t g_stack_limit = 0;
bool g_stack_limit_known = false;

// The 16 pages below the main thread's stack and its lowest page: a fault there is an overflow.
bool in_main_stack_guard(std::uintptr_t addr) {
    platform::StackSpan span;
    if (!g_stack_limit_known || !platform::main_thread_stack(g_stack_limit, span)) return false;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t hi = span.lo + page;
    const std::uintptr_t lo = hi > 16 * page ? hi - 16 * page : 0;
    return addr >= lo && addr < hi;
}

// Once: the engine may pass the fault on to on_segv before the fault log's handler reports it.
volatile sig_atomic_t g_overflow_reported = 0;

void report_overflow(int sig, const siginfo_t* info) {
    if (sig != SIGSEGV || g_overflow_reported) return;
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (in_main_stack_guard(addr)) {
        g_overflow_reported = 1;
        char line[96];
        int n = std::snprintf(line, sizeof line, "\nthread '%s' (%ld) has overflowed its stack\n", g_main_name,
                              static_cast<long>(::syscall(SYS_gettid)));
        if (n > 0) (void)::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
    }
}

void on_segv(int sig, siginfo_t* info, void*) {
    report_overflow(sig, info);
    // Die of the fault itself.
    signal(sig, SIG_DFL);
}

// The faults that end the process, and what was in place for each when the log's handler went in.
// SIGTRAP is how the web engine's and GLib's own fatal checks end it.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
struct sigaction g_before[NSIG];

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    const struct sigaction& before = g_before[sig];
    const bool siginfo = (before.sa_flags & SA_SIGINFO) != 0;
    const bool callable = siginfo ? before.sa_sigaction != nullptr && before.sa_sigaction != on_segv
                                  : before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN;
    if (callable) {
        // The web engine's handler first: it takes the faults it makes on purpose (its memory
        // guards) and declines the others by putting its own predecessor back in place.
        if (siginfo)
            before.sa_sigaction(sig, info, context);
        else
            before.sa_handler(sig);
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_fatal_signal)
            return;
    }
    report_overflow(sig, info);
    write_fault_entry(sig, info);
    signal(sig, SIG_DFL);
    // Delivered as the handler returns, before the faulting code runs again; a trap or a signal
    // sent would not come back by itself.
    raise(sig);
}

using Entry = int (*)(int, char**, DesktopStart&);

// The module lives inside the program file, so an update replaces both at once; it is opened
// from an anonymous in-memory file and stays loaded for the life of the process.
std::expected<Entry, std::string> load_window_module(std::span<const std::uint8_t> module) {
    if (module.empty()) return std::unexpected(std::string("this build carries no desktop module"));
    const int fd = ::memfd_create("nuvrel-desktop", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("memfd_create: {}", std::strerror(errno)));
    std::size_t done = 0;
    while (done < module.size()) {
        const ssize_t n = ::write(fd, module.data() + done, module.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(fmt::format("writing the desktop module: {}", std::strerror(e)));
        }
        done += static_cast<std::size_t>(n);
    }
    void* handle = ::dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    if (!handle) return std::unexpected(std::string(::dlerror()));
    auto* entry = reinterpret_cast<Entry>(::dlsym(handle, "nuvrel_desktop_main"));
    if (!entry) return std::unexpected(std::string("the desktop module has no entry"));
    return entry;
}

}  // namespace

void prepare_main_thread() {
    // The main thread's name is the process's name in ps and ss, whatever the file is called, and
    // the threads started from it inherit it.
    (void)::prctl(PR_SET_NAME, "nuvrel", 0, 0, 0);
    // The handler needs stack of its own to run when the thread's is used up.
    static constexpr std::size_t kAltStack = 20480 + 65536;
    static std::unique_ptr<char[]> alt(new char[kAltStack]);
    stack_t ss{};
    ss.ss_sp = alt.get();
    ss.ss_size = kAltStack;
    if (sigaltstack(&ss, nullptr) != 0) return;
    // The span itself waits for a fault: finding it reads every line of /proc/self/maps.
    if (rlimit rl{}; getrlimit(RLIMIT_STACK, &rl) == 0) {
        g_stack_limit = static_cast<std::size_t>(rl.rlim_cur);
        g_stack_limit_known = true;
    }
    struct sigaction sa {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
}

void arm_fault_log() {
    prepare_fault_entries();
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &sa, &g_before[sig]);
}

int run_desktop(int argc, char** argv, std::span<const std::uint8_t> window_module) {
    install_crash_hook();
    DesktopStart start{nullptr, std::make_shared<HandoverRelay>()};
    {
        Handover mine;
        for (int i = 1; i < argc; ++i) mine.args.emplace_back(argv[i]);
        std::error_code ec;
        mine.cwd = std::filesystem::current_path(ec).string();
        auto claim = claim_single_instance(platform::runtime_dir() / NUVREL_APP_ID, mine,
                                           [relay = start.handovers](Handover h) { relay->deliver(std::move(h)); });
        if (!claim) {
            std::fprintf(stderr, "Nuvrel: %s\n", claim.error().c_str());
            return 1;
        }
        if (!claim->lock) std::_Exit(0);
        start.instance = std::move(claim->lock);
    }
    auto entry = load_window_module(window_module);
    if (!entry) {
        const std::string text = "the desktop module did not load: " + entry.error();
        std::fprintf(stderr, "Fatal: GTK application failed to start: %s\n", text.c_str());
        record_startup_failure(text);
        return 1;
    }
    return (*entry)(argc, argv, start);
}

}  // namespace nuvrel::shell
