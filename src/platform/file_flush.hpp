#pragma once
// Flushes many written files at once. Through the system's submission queue their flushes run
// side by side, and a journalling file system that commits its journal for every flush commits
// it once for the files flushed together: tens of times the flushes a second on a busy disk.
// Without the queue, or in a test build while a flush hook is set (which must see each flush),
// one base::flush_file at a time.
#include <cstddef>
#include <memory>
#include <span>

namespace nuvrel::platform {

class FileFlushBatch {
public:
    // Flushes in flight at once; flush() takes any number and splits them. The system is let run
    // as many side by side: flushes of files made one after another wait on the same metadata
    // blocks, and the more are in flight, the more blocks are written at once.
    static constexpr std::size_t kBatch = 512;

    FileFlushBatch();
    ~FileFlushBatch();
    FileFlushBatch(const FileFlushBatch&) = delete;
    FileFlushBatch& operator=(const FileFlushBatch&) = delete;

    // Flushes each open file; `out` (as many places as `fds`) takes 0 or the errno of each.
    void flush(std::span<const int> fds, std::span<int> out);

    struct Ring;

private:
    std::unique_ptr<Ring> ring_;
};

}  // namespace nuvrel::platform
