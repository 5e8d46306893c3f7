#pragma once
// Reads every inotify event queued on a non-blocking descriptor, without waiting.
// The one event reader every watcher of this module uses.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace nuvrel::platform {

// Calls on_event(mask, wd, name) for each event (name empty when it has none). Answers 0, or the
// errno of a failed read.
template <class F>
int read_inotify_events(int fd, F&& on_event) {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t len = ::read(fd, buf, sizeof buf);
        if (len < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return 0;
            return errno;
        }
        if (len == 0) return 0;
        for (ssize_t off = 0; off < len;) {
            inotify_event ev;
            std::memcpy(&ev, buf + off, sizeof ev);
            const char* name = buf + off + sizeof(inotify_event);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            on_event(ev.mask, ev.wd, std::string_view(name, ev.len > 0 ? ::strnlen(name, ev.len) : 0));
        }
    }
}

}  // namespace nuvrel::platform
