// The consolidation's run: each site's source pages copied into its domain page, then the sources
// that were merged deleted and the folders they emptied removed.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "pages/listing.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/vault_files.hpp"
#include "utilities/consolidation.hpp"
#include "utilities/consolidation_text.hpp"

namespace nuvrel::utilities {
namespace consolidation_detail {
namespace {

namespace fs = std::filesystem;

// Replaces any chosen target in test mode, and is emptied at the start of each test run.
constexpr std::string_view kConsolidateTestFolder = "_consolidate-test";
constexpr std::string_view kConsolidateDefaultTarget = "credentials";
// Begins with a line feed so that a blank line stands above the rule; directly under text,
// Markdown would read "---" as a heading underline.
constexpr std::string_view kConsolidateSeparator = "\n---\n\n";

constexpr base::json::Record kResult{
    base::json::field("pages_created", &ConsolidateResult::pages_created),
    base::json::field("pages_merged", &ConsolidateResult::pages_merged),
    base::json::field("secrets_moved", &ConsolidateResult::secrets_moved),
    base::json::field("source_pages_deleted", &ConsolidateResult::source_pages_deleted),
    base::json::field("source_folders_deleted", &ConsolidateResult::source_folders_deleted),
    base::json::field("folders_created", &ConsolidateResult::folders_created),
};

constexpr base::json::Record kProgress{
    base::json::field("current", &ConsolidateProgress::current),
    base::json::field("total", &ConsolidateProgress::total),
    base::json::field("current_domain", &ConsolidateProgress::current_domain),
    base::json::field("pages_created", &ConsolidateProgress::pages_created),
    base::json::field("secrets_moved", &ConsolidateProgress::secrets_moved),
};

// A source page as read for copying: its file's bytes, so a later change of the file is seen.
struct SourceFile {
    fs::path file;
    // Compared byte for byte with the file again before it is deleted.
    std::string bytes;
    pages::ParsedPage parsed;
};

pages::PageResult<SourceFile> read_source(const fs::path& vault_dir, std::string_view page_path) {
    auto file = pages::resolve_page_path(vault_dir, page_path);
    NUVREL_CHECK(file);
    std::error_code ec;
    // A missing file, a directory and a failed status query all end up here as "page not found".
    // Links are followed by this query.
    if (!fs::is_regular_file(fs::status(*file, ec)))
        return std::unexpected(pages::PageError::page_not_found(std::string(page_path)));
    auto bytes = base::read_file(*file);
    NUVREL_CHECK_MAP(bytes, pages::PageError::io);
    // Checked before parsing, so no page text with broken encoding is merged into a domain page.
    if (!base::utf8::is_valid(*bytes))
        return std::unexpected(pages::PageError::io(base::IoError::other("stream did not contain valid UTF-8")));
    auto parsed = pages::parse_page_text(*bytes);
    NUVREL_CHECK(parsed);
    return SourceFile{std::move(*file), std::move(*bytes), std::move(*parsed)};
}

// One page to be merged, in several forms because each answers a different question: the opened
// body is what gets copied, the stored bytes show whether the file changed since, the stored body
// whether it holds more than blocks, and the section whether the copy arrived.
struct Source {
    std::string path;
    fs::path file;
    std::string title;
    PlainText body;            // blocks opened
    std::string stored_bytes;  // the whole file as copied
    std::string stored_body;
    PlainText section;  // as it must appear in the domain page, line feeds only
};

// Two spellings may lead to one file, for instance through a link, so the file system decides when
// the texts differ. A path that does not resolve or a failed comparison counts as a different
// file.
bool same_file(const fs::path& vault_dir, std::string_view a, std::string_view b) {
    if (a == b) return true;
    auto fa = pages::resolve_page_path(vault_dir, a);
    auto fb = pages::resolve_page_path(vault_dir, b);
    if (!fa || !fb) return false;
    std::error_code ec;
    return fs::equivalent(*fa, *fb, ec) && !ec;
}

std::string without_cr(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a carriage return only in front of a line feed: "a\r\nb\rc" becomes "a\nb\rc". The
        // section and the page read back both pass through here, so a difference in line endings
        // alone does not hide a copied section.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

// The body of a page as the interface sees it: the whole-body value or every block opened.
pages::PageResult<PlainText> open_body(const pages::Page& page, std::span<const std::uint8_t> key) {
    if (page.meta.encrypted) {
        auto plain = pages::decrypt_full_body(page.content, key);
        NUVREL_CHECK(plain);
        return PlainText(std::move(*plain));
    }
    return PlainText(pages::decrypt_secret_blocks(page.content, key));
}

// What the index is given of a written page: nothing secret, and nothing at all of a
// whole-body encrypted page, whose content the index never holds.
pages::Page index_form(pages::Page page, std::string_view plain) {
    // `plain` must be the opened text of this same page; it is redacted here before it becomes the
    // content.
    page.content = page.meta.encrypted ? std::string() : pages::redact_secret_blocks(plain);
    return page;
}

// `section` stands in `text` as a whole: at its end or followed by a line feed.
bool holds_section(std::string_view text, std::string_view section) {
    // Moves on by one byte after a rejected hit, so a later whole copy is still found. A section
    // ending in "pin: 12" is not matched by text that reads "pin: 123" at that place.
    for (std::size_t at = text.find(section); at != std::string_view::npos; at = text.find(section, at + 1)) {
        const std::size_t end = at + section.size();
        if (end == text.size() || text[end] == '\n') return true;
    }
    return false;
}

// A folder under the vault reached without a link at any step.
bool is_linkless_dir(const fs::path& vault_dir, std::string_view folder) {
    fs::path at = vault_dir;
    std::size_t start = 0;
    while (start <= folder.size()) {
        const std::size_t end = folder.find('/', start);
        // Checks every step of the path, not just its end: "a/b" tests "a" and then "a/b" under
        // the vault.
        at /= std::string(folder.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        std::error_code ec;
        // symlink_status looks at the link itself, so a link to a directory fails the test, as
        // does a missing step.
        const auto st = fs::symlink_status(at, ec);
        if (ec || st.type() != fs::file_type::directory) return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

// Empties the scratch folder of an earlier test run. Links are removed themselves, never
// followed; the pages it held leave the index.
void clear_test_folder(const fs::path& vault_dir, ConsolidateChanges& changes) {
    const fs::path dir = vault_dir / std::string(kConsolidateTestFolder);
    std::error_code ec;
    const auto st = fs::symlink_status(dir, ec);
    if (ec) return;
    if (st.type() == fs::file_type::symlink) {
        // Removing a link leaves the folder it points to alone.
        fs::remove(dir, ec);
        return;
    }
    if (st.type() != fs::file_type::directory) return;
    // Filled before the removal, because the ids can be read only while the files exist.
    std::vector<std::pair<std::string, std::string>> held;  // id, path
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code sec;
        // A linked page lives elsewhere and survives the removal, so it must not be reported as
        // deleted.
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        if (!pages::is_page_file_name(it->path().filename().string())) continue;
        auto bytes = base::read_file(it->path());
        // Without readable bytes there is no id to report; the file is still removed with the
        // folder.
        if (!bytes) continue;
        auto parsed = pages::parse_page_text(*bytes);
        if (!parsed) continue;
        held.emplace_back(parsed->meta.id, fs::relative(it->path(), vault_dir, sec).generic_string());
    }
    fs::remove_all(dir, ec);
    if (ec) return;
    for (auto& [id, path] : held) {
        changes.deleted_ids.push_back(std::move(id));
        changes.deleted_paths.push_back(std::move(path));
    }
}

ConsolidateProgress progress_of(std::uint64_t current, std::uint64_t total, std::string_view domain,
                                const ConsolidateResult& r) {
    // Filled by position, so the order must follow the fields of ConsolidateProgress.
    return {current, total, std::string(domain), r.pages_created, r.secrets_moved};
}

// What one group adds to the run. Left at its defaults it means nothing was written, and the
// caller then counts nothing; `moved` counts plan entries, not pages. Deletions are added straight
// to the result instead.
struct GroupTotals {
    bool created = false;
    bool wrote = false;
    std::uint64_t moved = 0;
};

// One group: its sources copied into the domain page, then the sources that were merged deleted.
pages::PageResult<GroupTotals> run_group(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                         const ConsolidateGroup& group, const std::string& target, bool delete_sources,
                                         ConsolidateResult& result, ConsolidateChanges& changes,
                                         const base::Clock& clock) {
    GroupTotals totals;
    // Looked up before the sources are read, since an entry may name the domain page itself.
    const std::optional<pages::Page> domain_page = find_domain_page(vault_dir, target, group.domain);

    std::set<std::string, std::less<>> seen;
    std::set<std::string, std::less<>> own;  // spellings of the domain page itself
    std::vector<Source> sources;
    std::uint64_t moved = 0;
    for (const ConsolidateEntry& e : group.entries) {
        // Tested first, so a repeated spelling of the domain page needs no second file comparison
        // and is never counted as moved.
        if (own.contains(e.page_path)) continue;
        if (seen.contains(e.page_path)) {
            // A page with several blocks for one site is listed once per block but copied once: a
            // readable page listed three times adds one source and brings `moved` to 3.
            ++moved;
            continue;
        }
        // The domain page is where the others go; copying it too would set its body down twice.
        if (domain_page && same_file(vault_dir, e.page_path, domain_page->path)) {
            own.insert(e.page_path);
            continue;
        }
        seen.insert(e.page_path);
        auto read = read_source(vault_dir, e.page_path);
        // An unreadable source does not stop the group. It never enters `sources`, so the deletion
        // loop below cannot reach its file.
        if (!read) continue;
        Source s;
        s.path = e.page_path;
        s.file = std::move(read->file);
        s.title = read->parsed.meta.title;
        // The whole body is taken, including blocks that belong to other sites, so deleting the
        // file later does not drop them.
        s.body = PlainText(pages::decrypt_secret_blocks(read->parsed.body, key));
        s.stored_bytes = std::move(read->bytes);
        // Moved only after the blocks were opened above, which still reads this body.
        s.stored_body = std::move(read->parsed.body);
        sources.push_back(std::move(s));
        ++moved;
    }
    // With nothing read, no page is created or touched.
    if (sources.empty()) return totals;

    PlainText addition;
    // Sized once, so no copy of the plaintext is left behind by a reallocation.
    std::size_t room = kConsolidateSeparator.size();
    // The 32 spare bytes cover what goes around each body: 10 for "### From: ", 2 line feeds, 6
    // for the separator and 1 closing line feed make 19.
    for (const Source& s : sources) room += s.title.size() + s.body.text.size() + 32;
    addition.text.reserve(room);
    // Only an existing page needs a rule ahead of the first section; a new page starts with its
    // own introduction.
    if (domain_page) addition.text += kConsolidateSeparator;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        Source& s = sources[i];
        if (i > 0) addition.text += kConsolidateSeparator;
        const std::string_view trimmed = base::utf8::trim(s.body.text);
        PlainText section;
        // Exact size: the heading prefix is 10 bytes and the two line feeds make 12.
        section.text.reserve(s.title.size() + trimmed.size() + 12);
        section.text.append("### From: ").append(s.title).append("\n\n").append(trimmed);
        addition.text += section.text;
        if (!trimmed.empty()) addition.text += '\n';
        // Kept without the closing line feed added above, because trimming may take that away at
        // the end of the page; holds_section accepts either ending.
        s.section = PlainText(without_cr(section.text));
    }

    std::string written_path;
    if (!domain_page) {
        // Sealed before the page is created, so the blocks are not written in the clear, and a
        // failure here leaves the disk as it was.
        auto sealed = pages::encrypt_secret_blocks(addition.text, key);
        NUVREL_CHECK(sealed);
        const std::string body =
            "Credentials for **" + group.domain + "**.\n\n" + std::string(base::utf8::trim_end(*sealed));
        auto page = pages::create_new_page(vault_dir, group.domain, target, body,
                                           pages::NewPageFlags{.tags = {"consolidated"}}, clock);
        NUVREL_CHECK(page);
        written_path = page->path;
        totals.created = true;
    } else {
        written_path = domain_page->path;
        // Read again under the page's lock: the append goes onto the body as it is now.
        const pages::PageLock lock = pages::lock_page(vault_dir, written_path);
        auto current = pages::load_page(vault_dir, written_path);
        NUVREL_CHECK(current);
        std::string stored;
        if (current->meta.encrypted) {
            // A whole-body page stays one value: opened, appended to, sealed whole again.
            auto old = pages::decrypt_full_body(current->content, key);
            NUVREL_CHECK(old);
            PlainText plain(std::move(*old));
            const std::string_view head = base::utf8::trim_end(plain.text);
            const std::string_view tail = base::utf8::trim_end(addition.text);
            PlainText joined;
            // Exact again, with 1 for the line feed between the two parts, so appending never
            // reallocates and leaves plaintext behind.
            joined.text.reserve(head.size() + tail.size() + 1);
            joined.text.append(head).append("\n").append(tail);
            auto whole = pages::encrypt_full_body(joined.text, key);
            NUVREL_CHECK(whole);
            stored = std::move(*whole);
        } else {
            auto sealed = pages::encrypt_secret_blocks(addition.text, key);
            NUVREL_CHECK(sealed);
            // Only the addition was sealed. The blocks already on the page keep their stored form
            // and are not opened for the append.
            stored =
                std::string(base::utf8::trim_end(current->content)) + "\n" + std::string(base::utf8::trim_end(*sealed));
        }
        auto page = pages::store_page_file(vault_dir, written_path, stored, clock);
        NUVREL_CHECK(page);
    }
    totals.wrote = true;
    totals.moved = moved;

    // The domain page as written, read back and opened: the judge of which sources it holds.
    auto back = pages::load_page(vault_dir, written_path);
    std::optional<PlainText> back_plain;
    // A failure to read the page back is no error of the run: the write still counts, but without
    // this proof every source stays in place.
    if (back) {
        if (auto opened = open_body(*back, key)) {
            // Recorded at once, so the page is still reported if a later group fails.
            changes.written.push_back(index_form(*back, opened->text));
            back_plain = PlainText(without_cr(opened->text));
        }
    }
    // Test mode stops here, with the copies made and the sources kept.
    if (!delete_sources || !back_plain) return totals;

    for (const Source& s : sources) {
        // Text outside the blocks keeps a page alive even though it was copied along with them.
        if (page_has_other_content(s.stored_body)) continue;
        if (!holds_section(back_plain->text, s.section.text)) continue;
        // The domain page's lock ended with its own scope, so this function holds one page lock at
        // a time.
        const pages::PageLock lock = pages::lock_page(vault_dir, s.path);
        auto now = read_source(vault_dir, s.path);
        // Read anew under the lock. Any edit since the copy, even to the front matter alone,
        // changes the bytes and keeps the file.
        if (!now || now->bytes != s.stored_bytes) continue;
        std::error_code ec;
        // Remove also returns false when the file was already gone; that is not counted as a
        // deletion either.
        if (!fs::remove(now->file, ec) || ec) continue;
        changes.deleted_ids.push_back(now->parsed.meta.id);
        changes.deleted_paths.push_back(s.path);
        ++result.source_pages_deleted;
    }
    return totals;
}

// Source folders left empty by the run go; no file is deleted here.
void sweep_source_folders(const fs::path& vault_dir, const std::vector<std::string>& folders, const std::string& target,
                          ConsolidateResult& result) {
    for (const std::string& name : folders) {
        if (name == target) continue;
        if (!pages::validate_folder_path(name)) continue;
        const std::string checked = pages::checked_folder_path(name);
        // Compared a second time in checked form, since another spelling of the target would pass
        // the plain comparison above.
        if (checked == target) continue;
        if (!pages::resolve_vault_relative_path(vault_dir, checked)) continue;
        // Through a link, the removal could hit a directory other than the one named.
        if (!is_linkless_dir(vault_dir, checked)) continue;
        const fs::path dir = vault_dir / checked;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec || it != fs::directory_iterator()) continue;
        // Removes a directory only while it is empty, so a file that appears after the check makes
        // this fail instead of being lost. The name is reported as the caller spelled it.
        if (fs::remove(dir, ec) && !ec) result.source_folders_deleted.push_back(name);
    }
}

}  // namespace
}  // namespace consolidation_detail

// The file's helpers are named in each body, so no later file of a unity batch sees them.
bool page_has_other_content(std::string_view text) {
    using namespace consolidation_detail;
    bool in_block = false;
    bool other = false;
    each_line(text, [&](std::string_view raw) {
        // One foreign line settles the answer; the remaining lines are passed over.
        if (other) return;
        const std::string_view line = base::utf8::trim(raw);
        if (line.empty()) return;
        // Lines inside a block are skipped until ":::", whatever they say. "fav: yes" followed by
        // a block gives false; a lone "Call the bank" outside one gives true.
        if (in_block) {
            if (line == ":::") in_block = false;
            return;
        }
        if (line.starts_with(kConsolidateOpener)) {
            in_block = true;
            return;
        }
        if (line.starts_with("Imported from") || line.starts_with("fav:")) return;
        other = true;
    });
    return other;
}

std::optional<pages::Page> find_domain_page(const std::filesystem::path& vault_dir, std::string_view folder,
                                            std::string_view domain) {
    using namespace consolidation_detail;
    const fs::path dir = vault_dir / std::string(folder);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    const std::string wanted = base::utf8::to_lower(domain);
    // Looks at direct children only. If several titles match, the first one the directory listing
    // yields is taken, and that order is not defined.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec) || it->path().extension() != ".md") continue;
        const std::string rel = std::string(folder) + "/" + it->path().filename().string();
        auto page = pages::load_page(vault_dir, rel);
        // A page that fails to load is passed over, so it cannot hide a match further on.
        if (!page) continue;
        if (base::utf8::to_lower(page->meta.title) == wanted) return std::move(*page);
    }
    return std::nullopt;
}

std::string consolidate_result_json(const ConsolidateResult& r) {
    using namespace consolidation_detail;
    return base::json::compact(kResult.object(r));
}

std::string consolidate_progress_json(const ConsolidateProgress& p) {
    using namespace consolidation_detail;
    return base::json::compact(kProgress.object(p));
}

void emit_consolidate_progress(base::EventSink& events, const ConsolidateProgress& progress) {
    using namespace consolidation_detail;
    // Swallows everything thrown, so a failed progress message cannot interrupt a run halfway
    // through its file changes.
    try {
        events.emit("consolidate-progress", consolidate_progress_json(progress));
    } catch (...) {
    }
}

ConsolidateRun execute_consolidation(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key,
                                     const ConsolidatePlan& plan, const ConsolidateOptions& options,
                                     base::EventSink& events, const base::Clock& clock) {
    using namespace consolidation_detail;
    // Changes gather here as the run goes on, so an early return with an error still tells the
    // caller what was already done.
    ConsolidateRun run;
    ConsolidateResult result;
    std::string target;
    if (options.test_mode) {
        target = std::string(kConsolidateTestFolder);
        clear_test_folder(vault_dir, run.changes);
    } else if (options.target_folder.empty()) {
        target = std::string(kConsolidateDefaultTarget);
    } else {
        if (auto ok = pages::validate_folder_path(options.target_folder); !ok) {
            run.result = std::unexpected(ok.error());
            return run;
        }
        target = pages::checked_folder_path(options.target_folder);
    }
    // The folder must lie inside the vault's pages, whatever links lead to it.
    if (auto inside = pages::resolve_vault_relative_path(vault_dir, target); !inside) {
        run.result = std::unexpected(inside.error());
        return run;
    }
    const fs::path target_dir = vault_dir / target;
    std::error_code ec;
    // Asks about the path itself, so a link already there counts as present even if it points
    // nowhere, and no folder is created.
    if (!fs::exists(fs::symlink_status(target_dir, ec))) {
        fs::create_directories(target_dir, ec);
        if (ec) {
            run.result = std::unexpected(pages::PageError::io(ec));
            return run;
        }
        result.folders_created.push_back(target);
    }

    std::size_t n = plan.groups.size();
    // With 12 groups, a limit of 3 handles the first 3 in plan order and a limit of 0 all 12.
    // Outside test mode the limit is ignored.
    if (options.test_mode && options.test_limit > 0) n = std::min<std::size_t>(n, options.test_limit);
    for (std::size_t i = 0; i < n; ++i) {
        const ConsolidateGroup& group = plan.groups[i];
        // Sent before the group's work, so its totals cover the earlier groups only: the first of
        // three groups reports 1 of 3 with nothing created.
        emit_consolidate_progress(events, progress_of(i + 1, n, group.domain, result));
        if (group.entries.empty()) continue;
        auto totals = run_group(vault_dir, key, group, target, !options.test_mode, result, run.changes, clock);
        // The first failing group ends the run. Earlier groups are not undone.
        if (!totals) {
            run.result = std::unexpected(totals.error());
            return run;
        }
        if (!totals->wrote) continue;
        if (totals->created)
            ++result.pages_created;
        else if (totals->moved > 0)
            ++result.pages_merged;
        result.secrets_moved += totals->moved;
    }
    // Runs after the last group, because one folder may hold sources of several sites and is empty
    // only when all of them are done.
    if (!options.test_mode) sweep_source_folders(vault_dir, options.source_folders, target, result);
    // The closing event carries the final totals, so it must come before the result is moved away.
    emit_consolidate_progress(events, progress_of(n, n, "Done", result));
    run.result = std::move(result);
    return run;
}

}  // namespace nuvrel::utilities
