/*
 * Moves pages into the vault's trash folder, lists and deletes the entries there, and writes pages
 * back. The folder is the only state: an entry is a page copy plus a JSON record, tied together by
 * a shared id. Both directions write the new copy before removing the old one, so a failure midway
 * can leave a page in two places but does not lose it. The purge date is not stored; it is worked
 * out from the deletion time and the retention the caller passes. Ids coming from callers are
 * tested before they become part of a file name.
 */
#include "pages/trash.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/vault_files.hpp"

namespace nuvrel::pages {
namespace fs = std::filesystem;
namespace {

// One U+FFFD per undecodable byte, not per broken sequence as base::utf8::lossy gives: entry ids
// have always been shown this way.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t best = 0;
        // The shortest valid prefix is one whole character. The bytes E2 82 61 give two U+FFFD and
        // then "a", since no length starting at E2 or 82 is valid.
        for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len)
            if (base::utf8::is_valid(s.substr(i, len))) {
                best = len;
                break;
            }
        if (best == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, best));
            i += best;
        }
    }
    return out;
}

// Widened to 64 bits before multiplying, as 32 bits would overflow above 49710 days. Seven days
// add 604800 seconds and the nanoseconds carry over.
UtcDateTime plus_days(const UtcDateTime& t, std::uint32_t days) {
    return UtcDateTime::from_unix(t.unix_seconds() + static_cast<std::int64_t>(days) * 86400, t.nanos());
}

// The keys must match those read_record requires. The id is left out because the file name holds
// it, and the purge date because it depends on the current retention.
nlohmann::ordered_json record_json(const TrashEntry& e) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["original_path"] = e.original_path;
    o["title"] = e.title;
    o["folder"] = e.folder;
    o["encrypted"] = e.encrypted;
    o["deleted_at"] = e.deleted_at.to_rfc3339();
    return o;
}

// Claims `<id>.md` and `<id>.json` for a new entry; an id in use gets a counter, so an earlier
// entry (the only copy of a page deleted before) is never replaced.
std::expected<std::string, base::IoError> claim_entry_id(const fs::path& dir, const std::string& base_id) {
    for (int n = 1; n < 100000; ++n) {
        std::string id = n == 1 ? base_id : fmt::format("{}-{}", base_id, n);
        fs::path md = dir / (id + ".md");
        fs::path js = dir / (id + ".json");
        std::error_code ec;
        // Looks at the name itself and not at what a link leads to, so a dangling link also counts
        // as taken. A record left without its page file keeps its id in use too.
        if (fs::exists(fs::symlink_status(js, ec))) continue;
        // Creating the file is the claim: when two moves want the same id, one gets EEXIST and
        // goes on to "-2", then "-3". Any other error ends the search, since another name would
        // not help.
        auto claimed = base::create_new_file(md);
        if (claimed) return id;
        if (claimed.error().os_code != EEXIST) return std::unexpected(claimed.error());
    }
    return std::unexpected(base::IoError::other("no free trash entry id"));
}

// The five fields of an entry's ".json" file; any other keys are skipped.
std::expected<void, base::json::JsonError> read_record(std::string_view text, TrashEntry& e) {
    // On an error the entry may be partly filled, so callers drop it.
    return base::json::read_text(text, [&](const base::json::Value& v) -> std::expected<void, base::json::JsonError> {
        base::json::ObjectReader rd(v, "struct Record");
        std::string deleted;
        rd.required("original_path", e.original_path);
        rd.required("title", e.title);
        rd.required("folder", e.folder);
        rd.required("encrypted", e.encrypted);
        rd.required("deleted_at", deleted);
        NUVREL_CHECK(rd.finish());
        auto t = UtcDateTime::parse_rfc3339(deleted);
        if (!t) return std::unexpected(base::json::JsonError{t.error(), {}});
        e.deleted_at = *t;
        return {};
    });
}

}  // namespace

// reach_vault_entry refuses paths through a dot folder, so a page path cannot name something in
// the trash.
fs::path trash_dir(const fs::path& vault_dir) {
    return vault_dir / ".securenotes" / "trash";
}

// 0 gives 7, 30 stays 30 and 365 gives 90.
std::uint32_t effective_retention_days(std::uint32_t days) noexcept {
    return std::clamp<std::uint32_t>(days, 7, 90);
}

// Keeps to the characters is_trash_entry_id accepts; with any other, the entry could be made but
// not purged or restored. "ab_c/d" gives "abcd".
std::string trash_slug(std::string_view page_id) {
    std::string slug;
    for (char c : page_id) {
        if (slug.size() == 48) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') slug += c;
    }
    return slug.empty() ? "page" : slug;
}

// The id is joined into a path that gets read or unlinked. Without "/" and "." it cannot lead out
// of the trash folder.
bool is_trash_entry_id(std::string_view id) noexcept {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Copies the page, writes its record and only then unlinks the original, all under the page's
// lock. An error before the unlink leaves the page where it was.
PageResult<TrashEntry> move_page_to_trash(const fs::path& vault_dir, std::string_view page_path,
                                          std::uint32_t retention_days, const base::Clock& clock) {
    auto resolved = resolve_page_path(vault_dir, page_path);
    NUVREL_CHECK(resolved);
    // Held to the removal: a write of the page either goes into the trash with it or finds it gone.
    const PageLock lock = lock_page_file(*resolved);
    // Read from what was opened and removed from the folder it was read from: a link swapped in
    // meanwhile leads neither elsewhere. Not blocking: a FIFO is no page.
    auto entry = reach_vault_entry(vault_dir, page_path, O_RDONLY | O_NONBLOCK);
    NUVREL_CHECK(entry);
    struct stat st {};
    // A missing last name is no error to reach_vault_entry, which then returns an entry with no
    // open file, so that case is caught here along with folders and FIFOs.
    if (entry->opened.fd() < 0 || ::fstat(entry->opened.fd(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(PageError::page_not_found(std::string(page_path)));
    auto bytes = base::read_to_end(entry->opened.fd());
    NUVREL_CHECK_MAP(bytes, PageError::io);

    TrashEntry e;
    e.deleted_at = UtcDateTime::now(clock);
    e.original_path = std::string(page_path);
    std::string slug_source;
    std::optional<ParsedPage> parsed;
    // A page that is not UTF-8 or does not parse can still be deleted: its bytes are kept as they
    // are and the record is filled from its path instead.
    if (base::utf8::is_valid(*bytes)) {
        if (auto p = parse_page_text(*bytes)) parsed = std::move(*p);
    }
    if (parsed) {
        e.title = parsed->meta.title;
        e.folder = parsed->meta.folder;
        e.encrypted = parsed->meta.encrypted;
        slug_source = parsed->meta.id;
    } else {
        std::string name = resolved->filename().string();
        // "a.b.md" becomes "a.b", while a name whose only dot comes first is kept whole.
        if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) name.resize(dot);
        e.title = lossy_utf8(name);
        auto slash = page_path.rfind('/');
        e.folder = slash == std::string_view::npos ? std::string() : std::string(page_path.substr(0, slash));
    }
    // 1700000000 s and 250000000 ns give 1700000000250. An unparsed page has no id to add, so its
    // entry id ends in "-page".
    std::int64_t ms = e.deleted_at.unix_seconds() * 1000 + e.deleted_at.nanos() / 1000000;
    std::string base_id = fmt::format("{}-{}", ms, trash_slug(slug_source));

    const fs::path dir = trash_dir(vault_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(PageError::io(ec));
    NUVREL_CHECK_MAP(base::restrict_acl(dir), PageError::io);

    auto id = claim_entry_id(dir, base_id);
    NUVREL_CHECK_MAP(id, PageError::io);
    e.id = *id;
    const fs::path md = dir / (e.id + ".md");
    if (auto w = base::atomic_write(md, std::string_view(*bytes)); !w) {
        // The claim left an empty file under this name; it is removed so that a failed write does
        // not keep the id in use.
        fs::remove(md, ec);
        return std::unexpected(PageError::io(w.error()));
    }
    std::string record;
    // dump throws on strings that are not UTF-8. The title was made valid above, but the path is
    // recorded just as the caller gave it.
    try {
        record = record_json(e).dump();
    } catch (const std::exception& ex) {
        return std::unexpected(PageError::trash(ex.what()));
    }
    NUVREL_CHECK_MAP(base::atomic_write(dir / (e.id + ".json"), std::string_view(record)), PageError::io);
    // Comes last, when both files of the entry are written.
    if (::unlinkat(entry->folder.fd(), entry->name.c_str(), 0) != 0)
        return std::unexpected(PageError::io(base::IoError::from_errno(errno)));
    e.purge_at = plus_days(e.deleted_at, effective_retention_days(retention_days));
    return e;
}

PageResult<std::vector<TrashEntry>> list_trash_entries(const fs::path& vault_dir, std::uint32_t retention_days) {
    const fs::path dir = trash_dir(vault_dir);
    std::error_code ec;
    // A vault without a trash folder has an empty trash, not an error.
    if (!fs::is_directory(fs::status(dir, ec))) return std::vector<TrashEntry>{};
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(PageError::io(ec));
    std::vector<TrashEntry> out;
    const std::uint32_t days = effective_retention_days(retention_days);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path p = it->path();
        std::string name = p.filename().string();
        // The length test skips a file named just ".json", which would have an empty id.
        if (!name.ends_with(".json") || name.size() <= 5) continue;
        std::string stem = name.substr(0, name.size() - 5);
        auto text = base::read_file(p);
        // An unreadable or malformed record is passed over, so one bad file does not hide the
        // other entries.
        if (!text || !base::utf8::is_valid(*text)) continue;
        TrashEntry e;
        e.id = lossy_utf8(stem);
        if (!read_record(*text, e)) continue;
        e.purge_at = plus_days(e.deleted_at, days);
        out.push_back(std::move(e));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished and the error shows only here.
    if (ec) return std::unexpected(PageError::io(ec));
    // Nanoseconds decide within the same second; entries with equal times keep the order the
    // directory gave them.
    std::stable_sort(out.begin(), out.end(), [](const TrashEntry& a, const TrashEntry& b) {
        if (a.deleted_at.unix_seconds() != b.deleted_at.unix_seconds())
            return a.deleted_at.unix_seconds() > b.deleted_at.unix_seconds();
        return a.deleted_at.nanos() > b.deleted_at.nanos();
    });
    return out;
}

PageResult<void> purge_trash_entry(const fs::path& vault_dir, std::string_view id) {
    if (!is_trash_entry_id(id)) return std::unexpected(PageError::trash(fmt::format("not a trash entry id: {}", id)));
    const fs::path dir = trash_dir(vault_dir);
    // The page file goes first: if its removal fails, the record is still there, the entry stays
    // listed and the purge can be repeated. A file already gone is no failure.
    for (const char* ext : {".md", ".json"}) {
        fs::path p = dir / (std::string(id) + ext);
        if (::unlink(p.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(PageError::io(base::IoError::from_errno(errno)));
    }
    return {};
}

std::string trash_entry_json(const TrashEntry& e) {
    // The stored record's members, between the id and the purge date.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = e.id;
    const nlohmann::ordered_json record = record_json(e);
    // Copying the record's members keeps this output in step with the stored file.
    for (const auto& member : record.items()) o[member.key()] = member.value();
    o["purge_at"] = e.purge_at.to_rfc3339();
    return base::json::compact(o);
}

PageResult<TrashEntry> read_trash_record(const fs::path& vault_dir, std::string_view id) {
    if (!is_trash_entry_id(id)) return std::unexpected(PageError::trash(fmt::format("not a trash entry id: {}", id)));
    auto text = base::read_file(trash_dir(vault_dir) / (std::string(id) + ".json"));
    if (!text || !base::utf8::is_valid(*text))
        return std::unexpected(PageError::trash(fmt::format("no trash entry {}", id)));
    TrashEntry e;
    e.id = std::string(id);
    if (auto r = read_record(*text, e); !r) return std::unexpected(PageError::trash(r.error().to_string()));
    return e;
}

PageResult<std::string> restore_trash_entry(const fs::path& vault_dir, std::string_view id, const base::Clock& clock) {
    auto record = read_trash_record(vault_dir, id);
    NUVREL_CHECK(record);
    const fs::path dir = trash_dir(vault_dir);
    auto bytes = base::read_file(dir / (std::string(id) + ".md"));
    NUVREL_CHECK_MAP(bytes, PageError::io);

    const std::string& original = record->original_path;
    auto resolved = resolve_page_path(vault_dir, original);
    NUVREL_CHECK(resolved);
    const auto slash = original.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : original.substr(0, slash);
    // Made and held: the page is written into that folder whatever its path leads to meanwhile.
    auto open = folder.empty() ? PageResult<base::FileHandle>(
                                     base::FileHandle(::open(vault_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)))
                               : make_vault_folder(vault_dir, folder);
    NUVREL_CHECK(open);
    // A failed open of the vault folder arrives as a result holding an invalid handle, which the
    // check above lets through.
    if (open->fd() < 0) return std::unexpected(PageError::io(base::IoError::from_errno(errno)));

    // The recorded place when it is free, else a fresh name in the same folder. Each is taken
    // only while free, so a page written there meanwhile is never replaced.
    std::string target_rel = original;
    const std::string name = resolved->filename().string();
    auto staged = base::StagedFile::write_at(open->fd(), name, base::as_bytes(*bytes), base::NewFileMode::ordinary);
    NUVREL_CHECK_MAP(staged, PageError::io);
    // EEXIST alone leads to a fresh name; other errors end the restore with the entry still in the
    // trash.
    if (auto exact = staged->take_free_name(*resolved); !exact) {
        if (exact.error().os_code != EEXIST) return std::unexpected(PageError::io(exact.error()));
        const std::string fresh = page_file_name(record->title, UtcDateTime::now(clock));
        auto fresh_path = resolve_page_path(vault_dir, folder.empty() ? fresh : folder + "/" + fresh);
        NUVREL_CHECK(fresh_path);
        auto placed = take_free_page_name(*staged, fresh_path->parent_path(), fresh);
        NUVREL_CHECK(placed);
        // Read from the placed file, since take_free_page_name may have added a counter such as
        // "-2" to the fresh name.
        const std::string taken = placed->filename().string();
        target_rel = folder.empty() ? taken : folder + "/" + taken;
    }
    // Only now is the page in its folder, so the trash copy can go.
    NUVREL_CHECK(purge_trash_entry(vault_dir, id));
    return target_rel;
}

}  // namespace nuvrel::pages
