#pragma once
// Whether any of a few files may have changed, told by one system call instead of a stat of each.
// The kernel queues an inotify event inside the system call that makes the change, so a look
// begun after that call returned finds it. Every folder on the way to each file is watched as
// well (moved, removed, its access changed, an entry of its name made), and so is the mount
// table, so nothing else can make a name lead to another file unseen.
//
// Where the kernel would not tell of every change, the watch says that it cannot tell and its
// user looks at the files themselves: a file system other than a local disk or memory one (a
// network or user-space one may change behind the kernel's back), a symbolic link on the way or
// as a watched file, a watched file that is no regular file, a folder that cannot be watched.
// Writes through a shared memory map are the one change inotify does not report; a stat sees
// them barely better, as they move the file's times only at the first write to a page since it
// was last saved.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace nuvrel::platform {

class FileSetWatch {
public:
    enum class Kind {
        Contents,  // a file: its bytes, its attributes, and which file its name leads to
        Entries,   // a folder: which entries it holds (made, removed, renamed), not what they hold
    };
    struct Target {
        std::filesystem::path path;  // absolute, without "." or ".." parts; else the watch cannot tell
        Kind kind = Kind::Contents;
    };

    FileSetWatch();
    ~FileSetWatch();
    FileSetWatch(const FileSetWatch&) = delete;
    FileSetWatch& operator=(const FileSetWatch&) = delete;

    // Watches these from now on, in place of the targets before.
    void watch(std::vector<Target> targets);

    // A number that a later look answers again only while no target has changed since this look
    // answered; none while the watch cannot tell. Numbers are never used twice, across
    // watch() calls too. Threads look at once without a lock, one epoll_wait each: every thread
    // gets its own epoll set and mount table descriptor (two descriptors, kept until the thread
    // ends) at its first look.
    std::optional<std::uint64_t> look();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuvrel::platform
