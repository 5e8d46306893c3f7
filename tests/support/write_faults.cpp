/*
 * Puts hooks under the base file code that replace or precede its write and fsync calls. Plain
 * function pointers carry no object, so the settings live in globals that the scoped classes fill
 * before they install a hook. The destructors set the hook to null rather than to an earlier one,
 * so two scopes on the same hook must not overlap.
 */
#include "support/write_faults.hpp"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/files.hpp"

namespace nuvrel::testing {

namespace {
std::atomic<WriteFault> g_fault{WriteFault::ZeroBytes};
std::atomic<int> g_error{EIO};
std::atomic<int> g_calls{0};
std::string g_only_path;  // set before the hook is installed, read only by it

// Finds the file's path from its descriptor through the /proc link. readlink adds no terminator,
// so the length it returned bounds the text.
bool fault_applies(int fd) {
    if (g_only_path.empty()) return true;
    char target[4096];
    const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 && std::string_view(target, static_cast<std::size_t>(n)).find(g_only_path) != std::string_view::npos;
}

long hook(int fd, const void* buf, unsigned long count) {
    if (!fault_applies(fd)) return ::write(fd, buf, count);
    // Only calls the fault applies to are counted, so writes into other files do not shift the
    // alternation below.
    int call = g_calls.fetch_add(1);
    switch (g_fault.load()) {
        case WriteFault::ZeroBytes:
            return 0;
        case WriteFault::Fail:
            errno = g_error.load();
            return -1;
        case WriteFault::OneByteAtATime:
            // A write of zero bytes stays one of zero bytes.
            return ::write(fd, buf, count ? 1 : 0);
        case WriteFault::InterruptFirst:
            // Calls 0, 2 and 4 fail, and 1, 3 and 5 write, so a caller that retries gets through
            // at its second try.
            if (call % 2 == 0) {
                errno = EINTR;
                return -1;
            }
            return ::write(fd, buf, count);
    }
    return ::write(fd, buf, count);
}
}  // namespace

ScopedWriteFault::ScopedWriteFault(WriteFault fault, int error, std::string only_path_containing) {
    g_only_path = std::move(only_path_containing);
    g_fault = fault;
    g_error = error;
    g_calls = 0;
    base::set_write_hook(&hook);
}

ScopedWriteFault::~ScopedWriteFault() {
    base::set_write_hook(nullptr);
}

int ScopedWriteFault::calls() {
    return g_calls.load();
}

namespace {
std::atomic<int> g_fsync_error{EIO};
int fsync_hook(int) {
    errno = g_fsync_error.load();
    return -1;
}
}  // namespace

ScopedFsyncFault::ScopedFsyncFault(int error) {
    g_fsync_error = error;
    base::set_fsync_hook(&fsync_hook);
}

ScopedFsyncFault::~ScopedFsyncFault() {
    base::set_fsync_hook(nullptr);
}

namespace {
std::function<void()>& first_write() {
    static std::function<void()> before;
    return before;
}
}  // namespace

ScopedFirstWrite::ScopedFirstWrite(std::function<void()> before) {
    first_write() = std::move(before);
    base::set_write_hook([](int fd, const void* buf, unsigned long count) -> long {
        // The exchange empties the slot before the callback runs, so a write made by the callback
        // itself goes straight through instead of calling it again.
        if (first_write()) std::exchange(first_write(), nullptr)();
        return ::write(fd, buf, count);
    });
}

ScopedFirstWrite::~ScopedFirstWrite() {
    base::set_write_hook(nullptr);
    // Drops a callback that never ran, along with whatever it captured.
    first_write() = nullptr;
}

bool ScopedFirstWrite::pending() const {
    return static_cast<bool>(first_write());
}

}  // namespace nuvrel::testing
