#include "platform/file_batch.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace nuvrel::platform {
namespace {

// A batch reads each file into its own buffer; a page rarely needs more, and a larger file is
// read again the ordinary way.
constexpr std::size_t kBuffer = 16384;

// The ordinary calls: only a regular file counts, read to its end.
std::optional<std::string> read_plain(const FileBatchReader::Item& item) {
    const int fd = ::openat(item.folder_fd, item.name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string text;
        std::array<char, kBuffer> buf;
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                out = std::move(text);
                break;
            }
            text.append(buf.data(), static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

enum Op : unsigned { kOpen = 0, kFirst = 1, kSecond = 2, kClose = 3 };

}  // namespace

struct FileBatchReader::Ring {
    io_uring ring{};
    // Left uncleared: of each file's buffer only the pages its text reaches are touched.
    std::unique_ptr<char[]> buffers = std::make_unique_for_overwrite<char[]>(kBatch * kBuffer);
    std::array<char, kBatch> probes{};
    // Set when the queue failed: requests may still be in the system's hands, so the queue is
    // used no more and its buffers are never given back.
    bool broken = false;

    // One open, read, read and close per file, chained, in descriptor slots of the queue's own:
    // the second read finds the end of a file the first read took whole.
    void read_batch(std::span<const Item> items, std::span<std::optional<std::string>> out) {
        struct Result {
            int open = -1, first = -1, second = -1;
        };
        std::array<Result, kBatch> res{};
        const std::size_t n = items.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto slot = static_cast<unsigned>(i);
            io_uring_sqe* q = io_uring_get_sqe(&ring);
            io_uring_prep_openat_direct(q, items[i].folder_fd, items[i].name, O_RDONLY | O_NONBLOCK, 0, slot);
            q->flags |= IOSQE_IO_LINK;  // nothing more for a file that did not open
            q->user_data = i << 2 | kOpen;
            q = io_uring_get_sqe(&ring);
            io_uring_prep_read(q, static_cast<int>(slot), buffers.get() + i * kBuffer, kBuffer, -1);
            q->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
            q->user_data = i << 2 | kFirst;
            q = io_uring_get_sqe(&ring);
            io_uring_prep_read(q, static_cast<int>(slot), &probes[i], 1, -1);
            q->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
            q->user_data = i << 2 | kSecond;
            q = io_uring_get_sqe(&ring);
            io_uring_prep_close_direct(q, slot);
            q->user_data = i << 2 | kClose;
        }
        const unsigned expected = static_cast<unsigned>(n * 4);
        unsigned seen = 0;
        int submitted = io_uring_submit_and_wait(&ring, expected);
        while (submitted == -EINTR) submitted = io_uring_submit_and_wait(&ring, expected);
        if (submitted < 0) broken = true;
        while (!broken && seen < expected) {
            io_uring_cqe* c = nullptr;
            const int rc = io_uring_wait_cqe(&ring, &c);
            if (rc == -EINTR) continue;
            if (rc < 0) {
                broken = true;
                break;
            }
            const std::size_t i = c->user_data >> 2;
            switch (static_cast<Op>(c->user_data & 3)) {
                case kOpen:
                    res[i].open = c->res;
                    break;
                case kFirst:
                    res[i].first = c->res;
                    break;
                case kSecond:
                    res[i].second = c->res;
                    break;
                case kClose:
                    break;
            }
            io_uring_cqe_seen(&ring, c);
            ++seen;
        }
        for (std::size_t i = 0; i < n; ++i) {
            // Whole in the buffer when the probe found the end; anything else (a failure, a
            // file larger than the buffer or partly out of memory, not a regular file, a
            // queue that broke down) is read again the ordinary way, which decides.
            if (seen == expected && res[i].open >= 0 && res[i].first >= 0 && res[i].second == 0 &&
                static_cast<std::size_t>(res[i].first) < kBuffer)
                out[i].emplace(buffers.get() + i * kBuffer, static_cast<std::size_t>(res[i].first));
            else
                out[i] = read_plain(items[i]);
        }
    }
};

FileBatchReader::FileBatchReader(bool queued) {
    if (!queued) return;
    auto r = std::make_unique<Ring>();
    if (io_uring_queue_init(static_cast<unsigned>(kBatch * 4), &r->ring, 0) != 0) return;
    std::array<int, kBatch> empty;
    empty.fill(-1);
    if (io_uring_register_files(&r->ring, empty.data(), kBatch) != 0) {
        io_uring_queue_exit(&r->ring);
        return;
    }
    ring_ = std::move(r);
}

FileBatchReader::~FileBatchReader() {
    if (!ring_) return;
    io_uring_queue_exit(&ring_->ring);
    if (ring_->broken) (void)ring_.release();
}

bool FileBatchReader::queued() const noexcept {
    return ring_ != nullptr && !ring_->broken;
}

void FileBatchReader::read(std::span<const Item> items, std::span<std::optional<std::string>> out) {
    for (std::size_t at = 0; at < items.size(); at += kBatch) {
        const std::size_t n = std::min(kBatch, items.size() - at);
        if (queued())
            ring_->read_batch(items.subspan(at, n), out.subspan(at, n));
        else
            for (std::size_t i = at; i < at + n; ++i) out[i] = read_plain(items[i]);
    }
}

}  // namespace nuvrel::platform
