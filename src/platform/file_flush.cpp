#include "platform/file_flush.hpp"

#include <fcntl.h>
#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.hpp"
#include "platform/cpus.hpp"
#include "platform/ring_wait.hpp"

namespace nuvrel::platform {

struct FileFlushBatch::Ring {
    io_uring ring{};
    // With one processor, which the caller and the flushes' workers take turns on, the writing
    // of a group's bytes is started here before its first flush: the workers then only wait for
    // it, and the block of file records that files made one after another share, changed by all
    // of them by then, is written once for them all instead of once after each file's bytes.
    bool write_first = platform::usable_cpus() == 1;
    // Set when the queue failed: flushes may still be in the system's hands, so the queue is used
    // no more.
    bool broken = false;

    // False when the queue broke down; the caller then flushes the files the ordinary way.
    bool flush_batch(std::span<const int> fds, std::span<int> out) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            io_uring_sqe* q = io_uring_get_sqe(&ring);
            io_uring_prep_fsync(q, fds[i], 0);
            q->user_data = i;
        }
        if (!submit_and_take(ring, static_cast<unsigned>(fds.size()),
                             [&](const io_uring_cqe& c) { out[c.user_data] = c.res < 0 ? -c.res : 0; })) {
            broken = true;
            return false;
        }
        return true;
    }
};

FileFlushBatch::FileFlushBatch(bool one_thread) {
    auto r = std::make_unique<Ring>();
    const auto entries = static_cast<unsigned>(kBatch);
    int rc = one_thread
                 ? io_uring_queue_init(entries, &r->ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN)
                 : -EINVAL;
    if (rc == -EINVAL) rc = io_uring_queue_init(entries, &r->ring, 0);
    if (rc != 0) return;
    // The system's own limit on flushes run at once is a few for each processor; a smaller
    // limit left where it cannot be raised only means fewer at once.
    unsigned workers[2] = {static_cast<unsigned>(kBatch), 0};
    (void)io_uring_register_iowq_max_workers(&r->ring, workers);
    ring_ = std::move(r);
}

FileFlushBatch::~FileFlushBatch() {
    std::vector<int> out;
    while (!groups_.empty()) {
        out.resize(groups_.front().fds.size());
        finish(out);
    }
    if (!ring_) return;
    io_uring_queue_exit(&ring_->ring);
    if (ring_->broken) (void)ring_.release();
}

void FileFlushBatch::flush(std::span<const int> fds, std::span<int> out) {
    for (std::size_t at = 0; at < fds.size(); at += kBatch) {
        const std::size_t n = std::min(kBatch, fds.size() - at);
        // A started group's answers would come in among these.
        if (groups_.empty() && ring_ && !ring_->broken && !base::flush_hook_set() &&
            ring_->flush_batch(fds.subspan(at, n), out.subspan(at, n)))
            continue;
        for (std::size_t i = at; i < at + n; ++i) out[i] = base::flush_file(fds[i]);
    }
}

namespace {
constexpr int kPending = -1;
}

void FileFlushBatch::start(std::span<const int> fds, Flush flush) {
    const std::uint64_t number = first_group_ + groups_.size();
    Group& g = groups_.emplace_back();
    g.fds.assign(fds.begin(), fds.end());
    g.out.assign(fds.size(), kPending);
    g.left = fds.size();
    // Beyond the groups the answers have room for, the files are flushed here and now.
    const bool queued = ring_ && !ring_->broken && !base::flush_hook_set() && fds.size() <= kBatch &&
                        groups_.size() <= kGroups && io_uring_sq_space_left(&ring_->ring) >= fds.size();
    if (queued && !fds.empty()) {
        if (ring_->write_first && flush == Flush::data)
            for (const int fd : fds) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            io_uring_sqe* q = io_uring_get_sqe(&ring_->ring);
            io_uring_prep_fsync(q, fds[i], flush == Flush::data ? IORING_FSYNC_DATASYNC : 0);
            q->user_data = number << 32 | i;
        }
        int submitted = io_uring_submit(&ring_->ring);
        while (submitted == -EINTR) submitted = io_uring_submit(&ring_->ring);
        // Some may be in the system's hands: those not answered are flushed again, one by one.
        if (submitted != static_cast<int>(fds.size())) ring_->broken = true;
    }
    if (!queued || ring_->broken) flush_left(g);
}

void FileFlushBatch::finish(std::span<int> out) {
    if (groups_.empty()) return;
    Group& g = groups_.front();
    while (g.left > 0 && ring_ && !ring_->broken) {
        io_uring_cqe* c = nullptr;
        const int rc = io_uring_wait_cqe(&ring_->ring, &c);
        if (rc == -EINTR) continue;
        if (rc < 0) {
            ring_->broken = true;
            break;
        }
        const std::uint64_t number = c->user_data >> 32;
        const std::size_t at = c->user_data & 0xffffffffu;
        if (number >= first_group_ && number - first_group_ < groups_.size()) {
            Group& of = groups_[number - first_group_];
            if (at < of.out.size() && of.out[at] == kPending) {
                of.out[at] = c->res < 0 ? -c->res : 0;
                --of.left;
            }
        }
        io_uring_cqe_seen(&ring_->ring, c);
    }
    flush_left(g);
    std::copy_n(g.out.begin(), std::min(g.out.size(), out.size()), out.begin());
    groups_.pop_front();
    ++first_group_;
}

void FileFlushBatch::flush_left(Group& g) {
    for (std::size_t i = 0; i < g.fds.size() && g.left > 0; ++i) {
        if (g.out[i] != kPending) continue;
        g.out[i] = base::flush_file(g.fds[i]);
        --g.left;
    }
}

}  // namespace nuvrel::platform
