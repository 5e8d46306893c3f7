#pragma once
// Opening a path only where no symbolic link lies on its way (the kernel's resolve rules), so a
// caller that knows the path's names knows the real location of what it opened without asking
// for each name's link.

namespace nuvrel::platform {

// `path` opened with `flags` (O_CLOEXEC added) relative to the folder `dir` (or AT_FDCWD), no
// symbolic link followed anywhere on its way and, with `beneath`, nothing reached outside `dir`.
// -1 with errno otherwise: ELOOP where a link was met, ENOSYS where the system has no such open.
int open_without_links(int dir, const char* path, int flags, bool beneath) noexcept;

// Its resolve rules, for an openat2 asked of the system's submission queue (file_ring.hpp).
unsigned long long resolve_without_links(bool beneath) noexcept;

}  // namespace nuvrel::platform
