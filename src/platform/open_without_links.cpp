#include "platform/open_without_links.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace nuvrel::platform {

unsigned long long resolve_without_links(bool beneath) noexcept {
    return RESOLVE_NO_SYMLINKS | (beneath ? RESOLVE_BENEATH : 0);
}

int open_without_links(int dir, const char* path, int flags, bool beneath) noexcept {
    // Once refused as unknown, not asked again: every call would fail the same way.
    static std::atomic<bool> missing{false};
    if (missing.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = resolve_without_links(beneath);
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd < 0 && errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
    return static_cast<int>(fd);
}

}  // namespace nuvrel::platform
