#pragma once
// Change notification for a set of folders (inotify), read only when asked: every event queued
// since the last read, none waited for. Each watched folder answers its own events; subfolders
// are watched one by one by the caller.
// The work tree's watch between commits.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace nuvrel::platform {

class TreeWatcher {
public:
    struct Event {
        int folder = -1;         // the id watch() answered for the folder
        std::string name;        // the entry's name in the folder; empty for the folder itself
        bool is_folder = false;  // the entry is a folder
        bool on_self = false;    // the folder itself was removed, moved or unmounted, or its watch ended
        bool overflow = false;   // notifications were dropped by the system
    };

    static std::expected<TreeWatcher, PlatformError> create();
    TreeWatcher(TreeWatcher&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    TreeWatcher& operator=(TreeWatcher&& o) noexcept;
    TreeWatcher(const TreeWatcher&) = delete;
    TreeWatcher& operator=(const TreeWatcher&) = delete;
    ~TreeWatcher();

    // Watches one folder (a symbolic link is not followed) for entries created, written, changed,
    // removed or moved, and for the folder's own end. Answers the folder's id.
    std::expected<int, PlatformError> watch(const std::filesystem::path& folder);

    // Everything queued since the last call, without waiting.
    std::expected<std::vector<Event>, PlatformError> drain();

    // Whether the system sends every change of this folder's file system to the watcher: local
    // disk file systems only (network and user-space ones may change behind it).
    static bool reports_all_changes(const std::filesystem::path& folder);

private:
    explicit TreeWatcher(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace nuvrel::platform
