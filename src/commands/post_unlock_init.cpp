/*
 * Runs the work that follows the opening of a vault, driven by post_unlock_init_body. It makes the
 * memory folder, moves legacy pages into it, feeds the moved pages to the search index, tells the
 * window, enters the device and last appends a statistics snapshot if one is due. The order
 * matters: the index can load only pages already at their new path, and the snapshot counts the
 * vault as the move left it. Failures on the way are logged or dropped and the next step still
 * runs. The steps share no state but the vault folder on disk.
 */
#include "commands/post_unlock_init.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/siphash.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "commands/log_targets.hpp"
#include "pages/folder_ops.hpp"
#include "pages/listing.hpp"
#include "pages/move.hpp"
#include "pages/page_ops.hpp"
#include "records/device_registry.hpp"
#include "records/vault_stats.hpp"
#include "search/maintenance.hpp"
#include "vault/clients.hpp"

namespace nuvrel::commands {

namespace fs = std::filesystem;

namespace {

// 20 × 3600 seconds. Being shorter than a day, it lets a vault opened at 9:00 and again at 8:30
// the next morning (84600 seconds later) get a snapshot both times.
constexpr std::int64_t kSnapshotAgeSecs = 72000;

// Only the system and generic categories carry errno numbers on Linux, so only those values may go
// through from_errno; an error of another category keeps its own message.
std::string os_text(const std::error_code& ec) {
    return ec.category() == std::system_category() || ec.category() == std::generic_category()
               ? base::IoError::from_errno(ec.value()).to_string()
               : ec.message();
}

// symlink_status does not follow links, so a link to a folder answers false here, as does a path
// that is missing or cannot be examined.
bool is_dir_not_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The size test refuses a file named just ".md"; "a.md", with four characters, is the shortest
// name that passes. The match is case-sensitive.
bool memory_file_name(std::string_view name) {
    return name.size() > 3 && name.ends_with(".md");
}

// A file that cannot be read makes this false, so the caller deletes a duplicate only after both
// contents were read and compared in full.
bool same_bytes(const fs::path& a, const fs::path& b) {
    auto x = base::read_file(a);
    auto y = base::read_file(b);
    return x && y && *x == *y;
}

// An empty folder goes; anything else stays (the error is ignored on purpose).
void remove_if_empty(const fs::path& p) {
    std::error_code ec;
    // remove deletes a folder only while it is empty, so a file that appears after the test makes
    // it fail instead of being lost.
    if (fs::is_empty(p, ec) && !ec) fs::remove(p, ec);
}

void take_snapshot(const fs::path& dir, const base::Clock& clock) {
    records::StatsSnapshot s;
    s.timestamp = base::UtcDateTime::now(clock).to_rfc3339_offset();
    const auto pages = pages::list_vault_pages(dir);
    s.total_pages = static_cast<std::uint32_t>(pages.size());
    s.total_secrets = static_cast<std::uint32_t>(records::walk_vault_pages(dir).size());
    auto folders = pages::collect_folder_names(dir);
    // A failed folder listing is recorded as 0 folders; the snapshot is still written with its
    // other counts.
    s.total_folders = folders ? static_cast<std::uint32_t>(folders->size()) : 0;
    std::map<std::string, std::uint32_t> per_folder, per_tag;
    for (const auto& p : pages) {
        // A missing key starts at 0. Two pages in folder "a", tagged x,y and x, give a=2, x=2 and
        // y=1, so the tag counts can add up to more than the number of pages. The maps also make
        // both lists come out sorted by name.
        ++per_folder[p.meta.folder];
        for (const auto& t : p.meta.tags) ++per_tag[t];
    }
    for (auto& [f, n] : per_folder) s.folder_counts.push_back({f, n});
    for (auto& [t, n] : per_tag) s.tag_counts.push_back({t, n});
    (void)records::append_stats_snapshot(dir, s);
}

// An empty history or an unreadable last timestamp counts as due, so a damaged entry cannot stop
// snapshots for good. The last entry is taken as the newest, which relies on snapshots being
// appended in time order.
bool snapshot_due(const fs::path& dir, const base::Clock& clock) {
    const auto history = records::load_vault_stats(dir);
    if (history.empty()) return true;
    auto last = base::UtcDateTime::parse_rfc3339(history.back().timestamp);
    if (!last) return true;
    const auto now = base::UtcDateTime::now(clock);
    // Whole seconds only, hence the nanosecond test below: from 10:00:00.5 to 06:00:00.7 the next
    // day is 72000 and due, while 06:00:00.3 also gives 72000 but is not. A clock set back gives a
    // negative number, which is not due.
    const std::int64_t secs = now.unix_seconds() - last->unix_seconds();
    // Strictly more than 20 hours: a sub-second part past the whole 72000 counts.
    return secs > kSnapshotAgeSecs || (secs == kSnapshotAgeSecs && now.nanos() > last->nanos());
}

}  // namespace

// The id follows the text of the path, so moving the vault or spelling its path differently gives
// this computer a new id.
std::string current_device_id(const fs::path& vault_dir) {
    return fmt::format("desktop-{:x}", base::siphash13(std::string_view(vault_dir.native())));
}

std::string current_device_name() {
    for (const char* var : {"COMPUTERNAME", "HOSTNAME"})
        if (const char* v = std::getenv(var)) return base::utf8::lossy(v);
    // A readable but blank file yields an empty name; the fallback below serves only when the file
    // cannot be read.
    if (auto text = base::read_file("/etc/hostname")) return std::string(base::utf8::trim(base::utf8::lossy(*text)));
    return "Desktop";
}

void enter_this_device(const fs::path& vault_dir, const base::Clock& clock) {
    (void)records::upsert_current_device(vault_dir, current_device_id(vault_dir), current_device_name(), "linux",
                                         "desktop", clock);
}

// Walks two levels, namespace folders and then their files, and can be run again: what was moved
// has left the old folder, so a later run meets only what stayed behind.
std::expected<std::vector<std::string>, std::string> migrate_legacy_memories(const fs::path& vault_dir,
                                                                             const base::Clock& clock) {
    std::vector<std::string> moved;
    const fs::path legacy = vault_dir / ".agent";
    if (!is_dir_not_link(legacy)) return moved;

    std::error_code ec;
    fs::directory_iterator it(legacy, ec);
    if (ec) return std::unexpected(os_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(os_text(ec));
        const fs::path ns_dir = it->path();
        if (!is_dir_not_link(ns_dir)) continue;
        const std::string ns = base::utf8::lossy(ns_dir.filename().string());
        // A folder refused here is skipped whole; its files stay, and so the legacy folder stays
        // too.
        if (vault::validate_agent_namespace(ns)) continue;
        const std::string target = "ai/memory/" + ns;
        const fs::path target_dir = vault_dir / "ai" / "memory" / ns;

        // The inner walk has its own error code, so it cannot overwrite the one the outer walk
        // tests.
        std::error_code nec;
        fs::directory_iterator files(ns_dir, nec);
        if (nec) return std::unexpected(os_text(nec));
        for (; files != fs::directory_iterator(); files.increment(nec)) {
            if (nec) return std::unexpected(os_text(nec));
            const fs::path file = files->path();
            std::error_code sec;
            if (!fs::is_regular_file(fs::symlink_status(file, sec)) || sec) continue;
            const std::string name = base::utf8::lossy(file.filename().string());
            if (!memory_file_name(name)) continue;
            const std::string legacy_path = ".agent/" + ns + "/" + name;
            // Built from the raw file name, not the lossy text, so the lookup is right for a name
            // that is not valid UTF-8.
            const fs::path taken = target_dir / file.filename();
            // A duplicate is removed without being added to the result, so it is not indexed
            // again. If the bytes differ, control falls through to the move, which picks another
            // name.
            if (fs::exists(fs::symlink_status(taken, sec)) && same_bytes(file, taken)) {
                fs::remove(file, sec);  // the same memory is already there
                continue;
            }
            auto page = pages::move_page_file_at(vault_dir, file, legacy_path, target, clock);
            if (!page) {
                // One failed page does not stop the rest. Its file stays, which keeps the
                // namespace folder from being removed, and the next run tries it again.
                base::log::warn(kVaultTarget, "Failed to migrate memory page {}: {}", legacy_path,
                                page.error().to_string());
                continue;
            }
            // The path the move answered, not the one asked for, since the page may have received
            // another name.
            moved.push_back(page->path);
        }
        // Inner folders go first; the legacy folder can be empty only once they are gone.
        remove_if_empty(ns_dir);
    }
    remove_if_empty(legacy);
    return moved;
}

std::expected<void, std::string> post_unlock_init_body(vault::VaultState& vault, search::SearchState* search,
                                                       base::EventSink& events) {
    auto folder = vault.get_vault_path();
    if (!folder) return std::unexpected(std::string("Vault not open"));
    const fs::path dir = *folder;

    std::error_code ec;
    const fs::path memory = dir / "ai" / "memory";
    // Must be read before create_directories, after which the folder would exist in either case
    // and the window would not be told of a new one.
    const bool had_memory = fs::exists(fs::symlink_status(memory, ec));
    fs::create_directories(memory, ec);

    auto emit_changed = [&] {
        try {
            events.emit("pages-changed", "null");
        } catch (...) {
            // A window that cannot be told changes nothing here.
        }
    };
    auto moved = migrate_legacy_memories(dir, vault.clock());
    if (!moved) {
        base::log::warn(kVaultTarget, "Legacy memory migration skipped: {}", moved.error());
    }
    // The window is told at most once: after pages moved, or else when the memory folder was
    // missing before. With the folder already there and nothing moved, no event is sent.
    if (moved && !moved->empty()) {
        base::log::info(kVaultTarget, "Migrated {} memory page(s) to ai/memory/", moved->size());
        std::vector<pages::Page> loaded;
        for (const auto& p : *moved)
            if (auto page = pages::load_page(dir, p)) loaded.push_back(std::move(*page));
        // The search state may be null; the pages are then moved and announced but not indexed.
        if (search) search::batch_index_pages(loaded, *search);
        emit_changed();
    } else if (!had_memory) {
        emit_changed();
    }

    enter_this_device(dir, vault.clock());

    if (snapshot_due(dir, vault.clock())) take_snapshot(dir, vault.clock());
    return {};
}

}  // namespace nuvrel::commands
