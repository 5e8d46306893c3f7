#pragma once
// Small files opened, read and closed through the system's submission queue: each file a chain
// of requests (open, read, an optional one-byte read that finds the end, close) handed over
// with the others in one system call. The files are opened into descriptor slots of the queue's
// own and read into its buffers, so they take no place in the process's descriptor table.
// A queue that broke down (an answer lost) is used no more and its buffers are never given
// back: the system may still write into them.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace nuvrel::platform {

class FileRing {
public:
    struct Read {
        int folder_fd = -1;              // an open folder, or AT_FDCWD
        const char* name = nullptr;      // relative to it, or absolute
        int flags = 0;                   // of the open (O_CLOEXEC means nothing to a slot)
        unsigned long long resolve = 0;  // openat2's resolve rules
        off_t offset = -1;               // where the read starts; -1: the file's own position
        bool probe = false;              // a one-byte read after the first, 0 at the file's end
        // Only a file that is no FIFO is read: a FIFO's bytes are left to whoever waits for them.
        bool no_fifo = false;
    };
    // What the system answered: 0 or more, or -errno (-ECANCELED: not asked, an earlier step failed).
    struct Result {
        int open = -1, first = -1, second = -1;
    };

    // None where the system gives no queue (too old, turned off, a sandbox). `one_thread`: used
    // only by the thread that makes it, which lets the system run its answers more cheaply.
    static std::unique_ptr<FileRing> create(std::size_t slots, std::size_t buffer, bool one_thread);
    ~FileRing();
    FileRing(const FileRing&) = delete;
    FileRing& operator=(const FileRing&) = delete;

    std::size_t slots() const noexcept;
    std::size_t buffer_size() const noexcept;
    // Where read i put its first read's bytes.
    const char* buffer(std::size_t slot) const noexcept;
    bool broken() const noexcept;

    // At most slots() files, file i in slot and buffer i; every file is closed again before it
    // returns. False when the queue broke down: the results say nothing, and the caller reads
    // the files the ordinary way.
    bool read(std::span<const Read> reads, std::span<Result> out);

    struct Impl;

private:
    explicit FileRing(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuvrel::platform
