#include "search/index_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/inotify_read.hpp"

namespace nuvrel::search {
namespace index_watch_detail {
namespace {

// Every way an entry of the folder appears, goes or is rewritten, and the folder itself going.
constexpr std::uint32_t kIndexWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// After these the watch sees nothing more of the folder. An overflow only says that some change
// came: the queue is empty again once read.
constexpr std::uint32_t kIndexWatchLost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace
}  // namespace index_watch_detail

IndexChangeWatch::IndexChangeWatch(const std::filesystem::path& folder) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), index_watch_detail::kIndexWatchMask) < 0) stop();
}

IndexChangeWatch::IndexChangeWatch(IndexChangeWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(other.pending_) {}

IndexChangeWatch& IndexChangeWatch::operator=(IndexChangeWatch&& other) noexcept {
    if (this != &other) {
        stop();
        fd_ = std::exchange(other.fd_, -1);
        pending_ = other.pending_;
    }
    return *this;
}

IndexChangeWatch::~IndexChangeWatch() {
    stop();
}

void IndexChangeWatch::stop() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool IndexChangeWatch::changed() noexcept {
    if (fd_ < 0) return true;
    bool lost = false;
    const int err = platform::read_inotify_events(fd_, [&](std::uint32_t mask, int, std::string_view) {
        pending_ = true;
        if ((mask & index_watch_detail::kIndexWatchLost) != 0) lost = true;
    });
    if (err != 0 || lost) {
        // From now on every look reopens, as without a watch.
        stop();
        return true;
    }
    return pending_;
}

}  // namespace nuvrel::search
