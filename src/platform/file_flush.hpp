#pragma once
// Flushes many written files at once, each by its own flush through the system's submission
// queue, side by side: never the whole file system, whose flush waits for what every other
// process has written there too. Without the queue, or in a test build while a flush hook is set
// (which must see each flush), one base::flush_file at a time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace nuvrel::platform {

class FileFlushBatch {
public:
    // Flushes in flight at once; flush() takes any number and splits them. The system is let run
    // as many side by side: flushes of files made one after another wait on the same metadata
    // blocks, and the more are in flight, the more blocks are written at once.
    static constexpr std::size_t kBatch = 512;
    // Groups started and not yet finished at once; a group started beyond them is flushed on
    // the spot.
    static constexpr std::size_t kGroups = 2;

    // `one_thread`: only the thread that makes it uses it, and that thread is woken once for
    // all the answers it waits for instead of once for each.
    explicit FileFlushBatch(bool one_thread = false);
    ~FileFlushBatch();  // waits for the groups still started
    FileFlushBatch(const FileFlushBatch&) = delete;
    FileFlushBatch& operator=(const FileFlushBatch&) = delete;

    // Flushes each open file; `out` (as many places as `fds`) takes 0 or the errno of each.
    // While a group is started, one file at a time.
    void flush(std::span<const int> fds, std::span<int> out);

    // flush() in two halves, so that the caller writes the next files while these flush: start
    // takes at most kBatch open files, which stay open until their group is finished; finish
    // waits for the oldest group started and `out` takes its results, as flush() gives them.
    // With Flush::data, of each file only its bytes and what reading them back needs
    // (fdatasync): new files whose names their folders' own flushes make durable; with one
    // processor, start begins writing those bytes itself before it hands the flushes over.
    enum class Flush { full, data };  // fsync, fdatasync
    void start(std::span<const int> fds, Flush flush = Flush::full);
    void finish(std::span<int> out);
    std::size_t started() const { return groups_.size(); }

    struct Ring;

private:
    struct Group {
        std::vector<int> fds;
        std::vector<int> out;  // kPending until answered
        std::size_t left = 0;
    };
    void flush_left(Group& g);

    std::unique_ptr<Ring> ring_;
    std::deque<Group> groups_;
    std::uint64_t first_group_ = 0;  // the number of groups_.front()
};

}  // namespace nuvrel::platform
