/*
 * Reads a batch of files through io_uring. For each file queue writes a linked chain of requests,
 * and submit_and_take hands all chains over and passes back the answers, which user_data sorts
 * into the right slot's Result. A second round closes slots whose own close was cancelled. If
 * either round fails, the ring is marked broken and later reads return false at once.
 */
#include "platform/file_ring.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>

#include <cerrno>
#include <vector>

#include "platform/ring_wait.hpp"

namespace nuvrel::platform {
namespace {

// kOps is no request but their number, 5: the longest chain a file can need, by which create sizes
// the queue.
enum Op : unsigned { kOpen, kAdvise, kFirst, kSecond, kClose, kOps };
// A tag is the slot shifted left by three bits, plus the request: slot 5's first read is 5 * 8 + 2
// = 42, and 42 splits back into 5 and 2. A sixth to eighth request would still fit.
constexpr unsigned kOpBits = 3;

}  // namespace

struct FileRing::Impl {
    io_uring ring{};
    std::size_t slots = 0;
    std::size_t size = 0;
    // Left uncleared: of each buffer only the pages a file's bytes reach are touched.
    std::unique_ptr<char[]> buffers;
    std::unique_ptr<char[]> probes;
    std::unique_ptr<open_how[]> hows;
    // The slots whose close was cancelled by a refused advice: closed after the others.
    std::unique_ptr<bool[]> still_open;
    bool broken = false;

    void queue(const Read& r, unsigned slot) {
        const auto tag = [slot](Op op) { return static_cast<__u64>(slot) << kOpBits | op; };
        // The system reads `how` and the name when the request is handed over.
        open_how& how = hows[slot];
        how = open_how{};
        // The system refuses O_CLOEXEC for an open into a slot, which is not inherited anyway.
        how.flags = static_cast<unsigned long long>(r.flags & ~O_CLOEXEC);
        how.resolve = r.resolve;
        io_uring_sqe* q = io_uring_get_sqe(&ring);
        io_uring_prep_openat2_direct(q, r.folder_fd, r.name, &how, slot);
        q->flags |= IOSQE_IO_LINK;  // nothing more for a file that did not open
        q->user_data = tag(kOpen);
        if (r.no_fifo) {
            // Advice is refused for a FIFO alone among the files a read finds bytes in; the read
            // after it is then never made, so no byte is taken from the FIFO.
            q = io_uring_get_sqe(&ring);
            io_uring_prep_fadvise(q, static_cast<int>(slot), 0, 0, POSIX_FADV_NORMAL);
            q->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
            q->user_data = tag(kAdvise);
        }
        q = io_uring_get_sqe(&ring);
        io_uring_prep_read(q, static_cast<int>(slot), buffers.get() + slot * size, static_cast<unsigned>(size),
                           static_cast<__u64>(r.offset));
        // A read that fills less than the buffer counts as a failure and would break an ordinary
        // link. The hard link keeps the probe and the close running after it, as most small files
        // need.
        q->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        q->user_data = tag(kFirst);
        if (r.probe) {
            q = io_uring_get_sqe(&ring);
            // Offset -1 goes on from the file's own position. A 300-byte file read from there into
            // a larger buffer gives first = 300 and second = 0; a second of 1 means there is more.
            // The byte itself is not used.
            io_uring_prep_read(q, static_cast<int>(slot), &probes[slot], 1, static_cast<__u64>(-1));
            q->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
            q->user_data = tag(kSecond);
        }
        // No link flag here: the chain ends with its close, so one file's failure does not cancel
        // the next file's requests.
        q = io_uring_get_sqe(&ring);
        io_uring_prep_close_direct(q, slot);
        q->user_data = tag(kClose);
    }

    bool read(std::span<const Read> reads, std::span<Result> out) {
        unsigned expected = 0;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            queue(reads[i], static_cast<unsigned>(i));
            // Open, first read and close make 3. Cancelled requests are answered too, so the count
            // holds whatever fails: 16 files with a probe give 64 answers.
            expected += 3 + (reads[i].no_fifo ? 1 : 0) + (reads[i].probe ? 1 : 0);
            out[i] = Result{};
            still_open[i] = false;
        }
        const bool answered = submit_and_take(ring, expected, [&](const io_uring_cqe& c) {
            const auto slot = static_cast<std::size_t>(c.user_data >> kOpBits);
            switch (static_cast<Op>(c.user_data & ((1u << kOpBits) - 1))) {
                case kOpen:
                    out[slot].open = c.res;
                    break;
                case kAdvise:
                    break;
                case kFirst:
                    out[slot].first = c.res;
                    break;
                case kSecond:
                    out[slot].second = c.res;
                    break;
                case kClose:
                    // A close is cancelled both when the open failed and when the advice was
                    // refused; the loop below tells them apart by the open's result.
                    still_open[slot] = c.res == -ECANCELED;
                    break;
                case kOps:
                    break;
            }
        });
        if (!answered) {
            broken = true;
            return false;
        }
        unsigned closes = 0;
        for (std::size_t slot = 0; slot < reads.size(); ++slot) {
            // Only a slot that did open has something to close. Left open, it would keep hold of
            // its file after the batch.
            if (!still_open[slot] || out[slot].open < 0) continue;
            io_uring_prep_close_direct(io_uring_get_sqe(&ring), static_cast<unsigned>(slot));
            ++closes;
        }
        if (closes > 0 && !submit_and_take(ring, closes, [](const io_uring_cqe&) {})) {
            broken = true;
            return false;
        }
        return true;
    }
};

FileRing::FileRing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FileRing> FileRing::create(std::size_t slots, std::size_t buffer, bool one_thread) {
    auto r = std::make_unique<Impl>();
    const auto entries = static_cast<unsigned>(slots * kOps);
    // Answers of a queue only its own thread hands work to are run when that thread waits for them.
    int rc = one_thread
                 ? io_uring_queue_init(entries, &r->ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN)
                 : -EINVAL;
    // Reached both when one_thread is off and when the system does not know the flags: either way
    // a plain queue is tried.
    if (rc == -EINVAL) rc = io_uring_queue_init(entries, &r->ring, 0);
    if (rc != 0) return nullptr;
    // A slot registered as -1 is empty, ready for a direct open to fill.
    std::vector<int> empty(slots, -1);
    if (io_uring_register_files(&r->ring, empty.data(), static_cast<unsigned>(slots)) != 0) {
        // Impl has no destructor to do this, so a failure after the queue is made must take it
        // down by hand.
        io_uring_queue_exit(&r->ring);
        return nullptr;
    }
    r->slots = slots;
    r->size = buffer;
    r->buffers = std::make_unique_for_overwrite<char[]>(slots * buffer);
    r->probes = std::make_unique_for_overwrite<char[]>(slots);
    r->still_open = std::make_unique<bool[]>(slots);
    r->hows = std::make_unique<open_how[]>(slots);
    return std::unique_ptr<FileRing>(new FileRing(std::move(r)));
}

FileRing::~FileRing() {
    io_uring_queue_exit(&impl_->ring);
    if (impl_->broken) {
        (void)impl_->buffers.release();
        (void)impl_->probes.release();
    }
}

std::size_t FileRing::slots() const noexcept {
    return impl_->slots;
}

std::size_t FileRing::buffer_size() const noexcept {
    return impl_->size;
}

const char* FileRing::buffer(std::size_t slot) const noexcept {
    // Holds only as many bytes as the slot's `first` says, with no closing NUL, and the next read
    // overwrites them.
    return impl_->buffers.get() + slot * impl_->size;
}

bool FileRing::broken() const noexcept {
    return impl_->broken;
}

bool FileRing::read(std::span<const Read> reads, std::span<Result> out) {
    // On a ring already broken, `out` is left untouched.
    return !impl_->broken && impl_->read(reads, out);
}

}  // namespace nuvrel::platform
