#pragma once
// Writing the vault's access log (format and files in vault/access_log.hpp): one line per request,
// the month's files thinned to the retention when a new month's file begins.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/io_error.hpp"
#include "vault/access_log.hpp"

namespace nuvrel::api {

using vault::AccessEntry;

// Appends the line; the first append of a month prunes to `retention_months` files (0 acts as
// 1). A failed prune is answered after the line was written. The month's file stays open for the
// next line while its name still leads to it, as the vault files' watch tells (a look at the name
// where it cannot); no line is flushed to the disk on its own.
std::expected<void, base::IoError> append_access_entry(const std::filesystem::path& vault_dir, const AccessEntry& entry,
                                                       std::uint32_t retention_months);
// The same under a look of the vault files' watch (api/vault_files_watch.hpp) taken before the
// call: a request's one look serves its token check and its line.
std::expected<void, base::IoError> append_access_entry(const std::filesystem::path& vault_dir, const AccessEntry& entry,
                                                       std::uint32_t retention_months,
                                                       std::optional<std::uint64_t> look);
// Lines held back in memory, in their order, until written in one append; each event loop of the
// server has its own, so a loop's connections never wait on another loop's lock. Lines left held
// when it goes are written then.
class AccessLineQueue {
public:
    AccessLineQueue();
    ~AccessLineQueue();
    AccessLineQueue(const AccessLineQueue&) = delete;
    AccessLineQueue& operator=(const AccessLineQueue&) = delete;
    struct Lines;

private:
    friend class HeldAccessLines;
    friend bool access_lines_held(AccessLineQueue&);
    friend void write_held_access_lines(AccessLineQueue&);
    friend bool try_write_held_access_lines(AccessLineQueue&);
    std::unique_ptr<Lines> lines_;
};
// While one lives on a thread, the lines append_access_entry takes there are held in `into` (the
// process's own queue without one) until write_held_access_lines writes every held line in one
// append (a failure is logged there). The server holds the lines of the requests it answers and
// writes them before their replies go out, so the requests answered meanwhile share one write; a
// loop thread never waits for another's write, it answers other connections meanwhile. Held lines
// left at exit are written then.
class HeldAccessLines {
public:
    HeldAccessLines();
    explicit HeldAccessLines(AccessLineQueue& into);
    ~HeldAccessLines();
    HeldAccessLines(const HeldAccessLines&) = delete;
    HeldAccessLines& operator=(const HeldAccessLines&) = delete;

private:
    AccessLineQueue::Lines* was_;
};
// True while some held line is not yet on its way to the file.
bool access_lines_held();
bool access_lines_held(AccessLineQueue& queue);
// Returns once every line held before the call is in its file.
void write_held_access_lines();
void write_held_access_lines(AccessLineQueue& queue);
// The same, or false at once while another thread writes held lines (some may be the caller's).
bool try_write_held_access_lines();
bool try_write_held_access_lines(AccessLineQueue& queue);

// The same, opening and closing the file for each line: the reference the kept file is tested against.
std::expected<void, base::IoError> append_access_entry_reopening(const std::filesystem::path& vault_dir,
                                                                 const AccessEntry& entry,
                                                                 std::uint32_t retention_months);

}  // namespace nuvrel::api
