#pragma once
// Reads many small files whole, each named in a folder held open, a batch at a time. Through the
// system's submission queue a batch costs one system call instead of four per file, and its
// files take no place in the process's descriptor table, whose lock the threads of a parallel
// reader would otherwise queue for. Where the queue cannot be set up (an older system, a
// sandbox), the same reads go through the ordinary calls one file at a time.
// The ring opens the files into its own descriptor slots; a file that does not read whole falls
// back to the ordinary calls too.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace nuvrel::platform {

class FileBatchReader {
public:
    // Files in one batch; read() takes any number and splits them.
    static constexpr std::size_t kBatch = 16;

    struct Item {
        int folder_fd = -1;          // an open folder, or AT_FDCWD
        const char* name = nullptr;  // relative to it, or absolute
    };

    // `queued` false: always the ordinary calls (also what the queue falls back to).
    explicit FileBatchReader(bool queued = true);
    ~FileBatchReader();
    FileBatchReader(const FileBatchReader&) = delete;
    FileBatchReader& operator=(const FileBatchReader&) = delete;

    // Whether the submission queue is in use.
    bool queued() const noexcept;

    // The whole content of each regular file, or none when it cannot be opened or read. Links
    // are followed. Nothing is waited for but the disk: a name that became a FIFO or device
    // since it was listed is opened without blocking and gives none or an empty text. `out`
    // has as many places as `items`.
    void read(std::span<const Item> items, std::span<std::optional<std::string>> out);

    struct Ring;

private:
    std::unique_ptr<Ring> ring_;
};

}  // namespace nuvrel::platform
