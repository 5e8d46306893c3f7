#pragma once
// One lock per page file in the process, so a read-change-write of a page never overwrites a
// change that another writer made after the read. Keyed by the file's real location (links
// followed), so every spelling of one page shares a lock; writers of different pages run in
// parallel. A thread may take the lock of a page it already holds (an outer step and the page
// operation it calls). Never hold one across a wait for someone else (an approval, a reply
// write): take it for the read-change-write only.
// Taken by the routes, the commands and the modules alike.
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace nuvrel::pages {

class PageLock {
public:
    PageLock() = default;
    PageLock(PageLock&&) noexcept = default;
    PageLock& operator=(PageLock&&) noexcept;
    PageLock(const PageLock&) = delete;
    PageLock& operator=(const PageLock&) = delete;
    ~PageLock();

    // Takes one more file's lock into this hold (after the ones it has).
    void add(const std::filesystem::path& file);
    void release() noexcept;

    struct Entry;

private:
    std::vector<std::shared_ptr<Entry>> held_;
};

// The lock of one page file; the file need not exist yet (its folder's real location counts).
PageLock lock_page_file(const std::filesystem::path& file);

// The locks of two page files taken in one fixed order, so two writers of the same pair never
// wait on each other. The same file twice is taken once.
PageLock lock_page_files(const std::filesystem::path& a, const std::filesystem::path& b);

// The lock of a caller's page path through the page-path rules; a path those rules refuse
// locks nothing (the operation that follows refuses it).
PageLock lock_page(const std::filesystem::path& vault_dir, std::string_view page_path);

// The key a file is locked under: its real location, or for a missing file its folder's real
// location and its name.
std::filesystem::path page_lock_key(const std::filesystem::path& file);

// Pages whose lock is held or waited for right now; released entries leave the registry.
std::size_t live_page_locks();

}  // namespace nuvrel::pages
