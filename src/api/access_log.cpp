#include "api/access_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "api/log_targets.hpp"
#include "api/vault_files_watch.hpp"
#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "pages/internal_records.hpp"

namespace nuvrel::api {
namespace fs = std::filesystem;
using vault::access_log_dir;
using vault::access_log_file_path;

namespace access_log_detail {
namespace {

// Deletes every month file past the newest `keep`; one already gone counts as deleted.
std::expected<void, base::IoError> prune(const fs::path& vault_dir, std::uint32_t retention) {
    const std::size_t keep = retention == 0 ? 1 : retention;
    auto months = vault::list_access_log_files(vault_dir);
    NUVREL_CHECK(months);
    for (std::size_t i = keep; i < months->size(); ++i) {
        if (::unlink(access_log_file_path(vault_dir, (*months)[i]).c_str()) != 0 && errno != ENOENT)
            return std::unexpected(base::IoError::from_errno(errno));
    }
    return {};
}

struct OpenedMonth {
    base::FileHandle handle;
    std::expected<void, base::IoError> pruned;
};

// Opens the month's file for appending, making the folders and the file as needed. Only the
// append that creates the month's file prunes; one that loses the race to create it appends to
// the winner's file.
std::expected<OpenedMonth, base::IoError> open_month(const fs::path& vault_dir, const fs::path& file,
                                                     std::uint32_t retention_months) {
    const fs::path dir = access_log_dir(vault_dir);
    struct stat st {};
    // An existing log folder lies inside the internal folder, so both are in place already.
    if (::lstat(dir.c_str(), &st) != 0) {
        NUVREL_CHECK(pages::ensure_internal_dir(vault_dir));
        NUVREL_CHECK(base::ensure_private_dir(dir));
    }
    // A FIFO put there fails the open (it has no reader) or the file check below; never a wait.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    bool is_new = false;
    int fd = ::open(file.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0)
            is_new = true;
        else if (errno == EEXIST)
            fd = ::open(file.c_str(), kFlags);
    }
    if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
    OpenedMonth out{base::FileHandle(fd), {}};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return std::unexpected(base::IoError::from_errno(errno));
    if (!S_ISREG(opened.st_mode))
        return std::unexpected(base::IoError::other(file.filename().string() + " is not a regular file"));
    if (is_new) {
        if (::fchmod(fd, 0600) != 0) return std::unexpected(base::IoError::from_errno(errno));
        out.pruned = prune(vault_dir, retention_months);
    }
    return out;
}

std::string line_of(const AccessEntry& entry) {
    std::string line = vault::access_entry_json(entry);
    line.push_back('\n');
    return line;
}

// One appending write per line, so concurrent writers never interleave inside a line.
std::expected<void, base::IoError> write_line(base::FileHandle& handle, const std::string& line) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    return handle.write_all({bytes, line.size()});
}

constexpr std::uint64_t kNotSeen = ~std::uint64_t{0};

// The month file the last line went to, kept open between lines. It is used again only while
// its name still leads to the same file; a new month, another vault or a file moved, deleted or
// replaced meanwhile goes through the opening path again, with its pruning. Writers share it
// without a lock: one appending write per line keeps their lines whole.
struct KeptMonth {
    base::FileHandle handle;
    std::string vault_dir;
    std::string month;
    fs::path file;
    dev_t dev = 0;
    ino_t ino = 0;
    // A look of the vault files' watch under which the name led to this file, or kNotSeen.
    std::atomic<std::uint64_t> seen{kNotSeen};
};

}  // namespace
}  // namespace access_log_detail

// Lines held back while a thread holds them (HeldAccessLines), all bound for one file.
struct AccessLineQueue::Lines {
    std::mutex mutex;  // over the file and the lines, and to count a line held
    std::shared_ptr<access_log_detail::KeptMonth> file;
    std::string lines;
    std::atomic<std::uint64_t> appended{0};  // lines held so far
    std::mutex writing;                      // held by the one writer of what it took; taken before `mutex`
    std::atomic<std::uint64_t> written{0};   // of `appended`, those on their way to the file
};

namespace access_log_detail {
namespace {
using HeldLines = AccessLineQueue::Lines;

// Where this thread's lines are held; null: written at once.
thread_local HeldLines* holding_lines = nullptr;

struct KeptMonthSlot {
    std::mutex mutex;  // held only to swap the file, and while one is opened
    std::shared_ptr<KeptMonth> current;
};

KeptMonthSlot& kept_month_slot() {
    static KeptMonthSlot k;
    return k;
}

// While the watch answers a look under which the name led to the kept file, it still does; else
// the name is looked up, and a match holds under `look` (taken before) as well.
bool still_named(const std::shared_ptr<KeptMonth>& k, const fs::path& vault_dir, std::string_view month,
                 std::optional<std::uint64_t> look) {
    if (!k || k->month != month || k->vault_dir != vault_dir.native()) return false;
    if (look && k->seen.load(std::memory_order_relaxed) == *look) return true;
    // Only the type and the inode are asked for: a look at the file's times would make the file
    // system give the next write a fresh fine-grained time stamp, a journalled inode update for
    // every line.
    struct statx sx {};
    const bool same = ::statx(AT_FDCWD, k->file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) == 0 &&
                      (sx.stx_mask & (STATX_TYPE | STATX_INO)) == (STATX_TYPE | STATX_INO) && S_ISREG(sx.stx_mode) &&
                      makedev(sx.stx_dev_major, sx.stx_dev_minor) == k->dev && sx.stx_ino == k->ino;
    if (same) k->seen.store(look.value_or(kNotSeen), std::memory_order_relaxed);
    return same;
}

// A write that failed drops the file, so the next line opens it again.
std::expected<void, base::IoError> write_kept(KeptMonthSlot& slot, const std::shared_ptr<KeptMonth>& k,
                                              const std::string& line) {
    auto w = write_line(k->handle, line);
    if (!w) {
        std::lock_guard lk(slot.mutex);
        if (slot.current == k) slot.current.reset();
    }
    return w;
}

enum class Wait { Yes, No };

// Writes every line held so far, in one append; true once the lines held at the call are in the
// file. Without waiting it gives false while another writer writes.
bool write_held(HeldLines& h, Wait wait, bool report = true) {
    const std::uint64_t upto = h.appended.load(std::memory_order_acquire);
    if (h.written.load(std::memory_order_acquire) >= upto) return true;
    std::unique_lock writer(h.writing, std::defer_lock);
    if (wait == Wait::Yes)
        writer.lock();
    else if (!writer.try_lock())
        return false;
    if (h.written.load(std::memory_order_acquire) >= upto) return true;
    std::shared_ptr<KeptMonth> file;
    std::string lines;
    std::uint64_t taken = 0;
    {
        std::lock_guard lk(h.mutex);
        file = std::move(h.file);
        h.file.reset();
        lines.swap(h.lines);
        taken = h.appended.load(std::memory_order_relaxed);
    }
    if (!lines.empty())
        if (auto w = write_kept(kept_month_slot(), file, lines); !w && report)
            base::log::warn(kAuthTarget, "[api] access log write failed: {}", w.error().to_string());
    h.written.store(taken, std::memory_order_release);
    return true;
}

// The process's own queue, for the holders that name none; written at exit.
AccessLineQueue& process_queue() {
    kept_month_slot();  // made first, so it outlives the last write
    static AccessLineQueue q;
    return q;
}

// Written now, or held when this thread holds lines. Held lines for another file are written
// first, so each file takes its lines in their order.
std::expected<void, base::IoError> put_line(KeptMonthSlot& slot, const std::shared_ptr<KeptMonth>& k,
                                            const std::string& line) {
    if (!holding_lines) return write_kept(slot, k, line);
    HeldLines& h = *holding_lines;
    for (;;) {
        {
            std::lock_guard lk(h.mutex);
            if (h.lines.empty() || h.file == k) {
                h.file = k;
                h.lines += line;
                h.appended.fetch_add(1, std::memory_order_release);
                return {};
            }
        }
        write_held(h, Wait::Yes);
    }
}

}  // namespace
}  // namespace access_log_detail

AccessLineQueue::AccessLineQueue() : lines_(std::make_unique<Lines>()) {}

// At exit the logger may be gone already: a failure goes unreported.
AccessLineQueue::~AccessLineQueue() {
    access_log_detail::write_held(*lines_, access_log_detail::Wait::Yes, false);
}

HeldAccessLines::HeldAccessLines() : HeldAccessLines(access_log_detail::process_queue()) {}

HeldAccessLines::HeldAccessLines(AccessLineQueue& into) : was_(access_log_detail::holding_lines) {
    access_log_detail::holding_lines = into.lines_.get();
}

HeldAccessLines::~HeldAccessLines() {
    access_log_detail::holding_lines = was_;
}

bool access_lines_held(AccessLineQueue& queue) {
    auto& h = *queue.lines_;
    return h.written.load(std::memory_order_acquire) < h.appended.load(std::memory_order_acquire);
}

void write_held_access_lines(AccessLineQueue& queue) {
    access_log_detail::write_held(*queue.lines_, access_log_detail::Wait::Yes);
}

bool try_write_held_access_lines(AccessLineQueue& queue) {
    return access_log_detail::write_held(*queue.lines_, access_log_detail::Wait::No);
}

bool access_lines_held() {
    return access_lines_held(access_log_detail::process_queue());
}

void write_held_access_lines() {
    write_held_access_lines(access_log_detail::process_queue());
}

bool try_write_held_access_lines() {
    return try_write_held_access_lines(access_log_detail::process_queue());
}

std::expected<void, base::IoError> append_access_entry(const fs::path& vault_dir, const AccessEntry& entry,
                                                       std::uint32_t retention_months) {
    return append_access_entry(vault_dir, entry, retention_months, vault_files_look(vault_dir));
}

std::expected<void, base::IoError> append_access_entry(const fs::path& vault_dir, const AccessEntry& entry,
                                                       std::uint32_t retention_months,
                                                       std::optional<std::uint64_t> look) {
    using namespace access_log_detail;
    const std::string month = entry.ts.format("%Y-%m");
    const std::string line = line_of(entry);
    KeptMonthSlot& slot = kept_month_slot();
    std::shared_ptr<KeptMonth> k;
    {
        std::lock_guard lk(slot.mutex);
        k = slot.current;
    }
    if (still_named(k, vault_dir, month, look)) return put_line(slot, k, line);

    // One opener at a time, so only one of them can create the month's file and prune.
    std::unique_lock lk(slot.mutex);
    if (slot.current != k && still_named(slot.current, vault_dir, month, look)) {
        k = slot.current;
        lk.unlock();
        return put_line(slot, k, line);
    }
    slot.current.reset();
    const fs::path file = access_log_file_path(vault_dir, month);
    auto opened = open_month(vault_dir, file, retention_months);
    NUVREL_CHECK(opened);
    struct stat st {};
    if (::fstat(opened->handle.fd(), &st) != 0) return std::unexpected(base::IoError::from_errno(errno));
    auto fresh = std::make_shared<KeptMonth>();
    fresh->handle = std::move(opened->handle);
    fresh->vault_dir = vault_dir.native();
    fresh->month = month;
    fresh->file = file;
    fresh->dev = st.st_dev;
    fresh->ino = st.st_ino;
    // Opened after the look, so the name led to it under that look.
    fresh->seen.store(look.value_or(kNotSeen), std::memory_order_relaxed);
    slot.current = fresh;
    lk.unlock();
    if (auto w = put_line(slot, fresh, line); !w) return w;
    return std::move(opened->pruned);
}

std::expected<void, base::IoError> append_access_entry_reopening(const fs::path& vault_dir, const AccessEntry& entry,
                                                                 std::uint32_t retention_months) {
    using namespace access_log_detail;
    const fs::path file = access_log_file_path(vault_dir, entry.ts.format("%Y-%m"));
    auto opened = open_month(vault_dir, file, retention_months);
    NUVREL_CHECK(opened);
    if (auto w = write_line(opened->handle, line_of(entry)); !w) return w;
    if (auto c = opened->handle.close(); !c) return c;
    return std::move(opened->pruned);
}

}  // namespace nuvrel::api
