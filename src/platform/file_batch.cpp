#include "platform/file_batch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/file_ring.hpp"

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

}  // namespace

struct FileBatchReader::Ring {
    std::unique_ptr<FileRing> ring;

    // One open, read, read and close per file: the second read finds the end of a file the
    // first read took whole.
    void read_batch(std::span<const Item> items, std::span<std::optional<std::string>> out) {
        std::array<FileRing::Read, kBatch> reads{};
        std::array<FileRing::Result, kBatch> res{};
        const std::size_t n = items.size();
        for (std::size_t i = 0; i < n; ++i)
            reads[i] = FileRing::Read{
                .folder_fd = items[i].folder_fd, .name = items[i].name, .flags = O_RDONLY | O_NONBLOCK, .probe = true};
        const bool answered = ring->read(std::span(reads).first(n), std::span(res).first(n));
        for (std::size_t i = 0; i < n; ++i) {
            // Whole in the buffer when the probe found the end; anything else (a failure, a
            // file larger than the buffer or partly out of memory, not a regular file, a
            // queue that broke down) is read again the ordinary way, which decides.
            if (answered && res[i].open >= 0 && res[i].first >= 0 && res[i].second == 0 &&
                static_cast<std::size_t>(res[i].first) < kBuffer)
                out[i].emplace(ring->buffer(i), static_cast<std::size_t>(res[i].first));
            else
                out[i] = read_plain(items[i]);
        }
    }
};

FileBatchReader::FileBatchReader(bool queued) {
    if (!queued) return;
    if (auto r = FileRing::create(kBatch, kBuffer, false)) ring_ = std::make_unique<Ring>(Ring{std::move(r)});
}

FileBatchReader::~FileBatchReader() = default;

bool FileBatchReader::queued() const noexcept {
    return ring_ != nullptr && !ring_->ring->broken();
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
