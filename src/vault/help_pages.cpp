/*
 * Keeps the built-in help pages of a vault in step with the running program. A table of titles and
 * bodies is matched to the files in the vault's help folder by front-matter title: pages found are
 * rewritten, missing ones are created, and titles of earlier editions go to the trash. The version
 * stored in the vault's settings carries the state between runs: a refresh does nothing when it
 * equals the program's, and a reset first overwrites it so that the work counts as outstanding
 * until the pages are written.
 */
#include "vault/help_pages.hpp"

#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "pages/page.hpp"
#include "pages/trash.hpp"
#include "pages/vault_files.hpp"
#include "vault/log_targets.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {
namespace fs = std::filesystem;
namespace {

// The path relative to the vault travels with the page and names it in a not-found error; other
// read failures stay I/O errors, and parse errors are handed on to the caller.
pages::PageResult<pages::Page> load_page(const fs::path& vault_dir, const std::string& rel) {
    auto text = base::read_file(vault_dir / rel);
    if (!text) {
        if (text.error().is_not_found()) return std::unexpected(pages::PageError::page_not_found(rel));
        return std::unexpected(pages::PageError::io(text.error()));
    }
    auto parsed = pages::parse_page_text(*text);
    NUVREL_CHECK(parsed);
    return pages::Page{std::move(parsed->meta), std::move(parsed->body), rel};
}

// Keeps every front-matter key of the page, stamps updated_at and replaces the body.
pages::PageResult<void> store_page_file(const fs::path& vault_dir, const std::string& rel, std::string_view body,
                                        const base::Clock& clock) {
    // Loading first is what preserves the other front-matter keys; a page that cannot be read or
    // parsed is not overwritten.
    auto page = load_page(vault_dir, rel);
    NUVREL_CHECK(page);
    page->meta.updated_at = base::UtcDateTime::now(clock);
    auto text = pages::render_page_text(page->meta, body);
    NUVREL_CHECK(text);
    return pages::replace_page_file(vault_dir / rel, *text);
}

// Reads the settings, changes one field and writes them back, so the other settings survive. With
// log_failure false a failed write is silent; the stored version then stays old and the next
// refresh does the work again.
void record_version(const fs::path& vault_dir, bool log_failure) {
    VaultConfig cfg = read_config(vault_dir);
    cfg.help_pages_version = std::string(kHelpPagesVersion);
    if (auto w = write_config(vault_dir, cfg); !w && log_failure)
        base::log::warn(kHelpTarget, "Failed to update help_pages_version in config: {}", w.error().to_string());
}

}  // namespace

// Must share no title with help_page_table(): a shared one would be trashed and created again by
// each refresh. Renumbering fills this list: "08. Password Generator" is here because the table
// now has "09. Password Generator".
const std::vector<std::string_view>& legacy_help_titles() {
    static const std::vector<std::string_view> titles = {
        "Welcome to Nuvrel",
        "Writing & Editing",
        "Encrypted Secrets",
        "Organizing Your Vault",
        "Keyboard Shortcuts",
        "Markdown Extensions",
        "Search",
        "Sharing Pages & Secrets",
        "Security & Privacy",
        "Sync & Version History",
        "08. Sharing Pages & Secrets",
        "09. Security & Privacy",
        "10. Sync & Version History",
        "04. Organizing Your Vault",
        "05. Keyboard Shortcuts",
        "06. Markdown Extensions",
        "07. Search",
        "08. Password Generator",
        "09. Sharing & Export",
        "10. Security & Privacy",
        "11. Sync & Version History",
        "12. Browser Extension",
        "13. Utilities",
    };
    return titles;
}

// Goes straight to creation without looking for existing pages; one failure does not stop the
// rest, and the version is recorded regardless.
void write_help_pages(const fs::path& vault_dir, const base::Clock& clock) {
    for (const auto& p : help_page_table()) {
        if (auto r = pages::create_new_page(vault_dir, p.title, "help", p.body, false, clock); !r)
            base::log::warn(kHelpTarget, "Failed to create help page '{}': {}", p.title, r.error().to_string());
    }
    record_version(vault_dir, false);
}

namespace {

// Writes every page of the table into `help` (a page the user encrypted is left as it is) and
// retires the legacy pages; each failure is logged, the first one is the result.
pages::PageResult<void> write_table_pages(const fs::path& vault_dir, const base::Clock& clock) {
    std::optional<pages::PageError> first;
    auto failed = [&](std::string_view what, std::string_view title, const pages::PageError& e) {
        base::log::warn(kHelpTarget, "Failed to {} help page '{}': {}", what, title, e.to_string());
        if (!first) first = e;
    };

    // Maps title to relative path; std::less<> allows string_view lookups without a temporary
    // string.
    std::map<std::string, std::string, std::less<>> by_title;
    std::error_code ec;
    const fs::path help = vault_dir / "help";
    if (fs::is_directory(help, ec)) {
        fs::directory_iterator it(help, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            // A bare ".md" has three characters and no name, so four is the shortest length
            // accepted, as in "a.md".
            if (name.size() < 4 || !name.ends_with(".md")) continue;
            std::string rel = "help/" + name;
            if (auto page = load_page(vault_dir, rel)) by_title[page->meta.title] = rel;
        }
    }

    for (std::string_view legacy : legacy_help_titles()) {
        auto found = by_title.find(legacy);
        if (found == by_title.end()) continue;
        // Copied because the erase below destroys the map's string.
        std::string rel = found->second;
        by_title.erase(found);
        std::uint32_t days = read_config(vault_dir).trash_retention_days;
        if (auto r = pages::move_page_to_trash(vault_dir, rel, days, clock); !r) {
            base::log::warn(kHelpTarget, "Failed to remove legacy help page '{}': {}", legacy, r.error().to_string());
            if (!first) first = r.error();
        }
    }

    for (const auto& p : help_page_table()) {
        auto found = by_title.find(p.title);
        if (found != by_title.end()) {
            auto page = load_page(vault_dir, found->second);
            if (page && page->meta.encrypted) continue;  // the user's encryption wins
            if (auto r = store_page_file(vault_dir, found->second, p.body, clock); !r)
                failed("update", p.title, r.error());
        } else if (auto r = pages::create_new_page(vault_dir, p.title, "help", p.body, false, clock); !r) {
            failed("create", p.title, r.error());
        }
    }
    if (first) return std::unexpected(*first);
    return {};
}

}  // namespace

void refresh_help_pages(const fs::path& vault_dir, const base::Clock& clock) {
    if (read_config(vault_dir).help_pages_version == std::string(kHelpPagesVersion)) return;
    (void)write_table_pages(vault_dir, clock);
    // Recorded even when some pages failed, so those are not retried until the version changes or
    // a reset is run.
    record_version(vault_dir, true);
    base::log::info(kHelpTarget, "Refreshed help pages to version {}", kHelpPagesVersion);
}

pages::PageResult<std::size_t> reset_help_pages(const fs::path& vault_dir, const base::Clock& clock) {
    // Marked as never written first: a reset that fails part-way is finished by the next unlock.
    VaultConfig cfg = read_config(vault_dir);
    cfg.help_pages_version = std::string(kHelpResetVersion);
    (void)write_config(vault_dir, cfg);
    // Leaves on failure with the reset version still in the settings, so the next refresh sees a
    // mismatch and writes again.
    NUVREL_CHECK(write_table_pages(vault_dir, clock));
    record_version(vault_dir, true);
    base::log::info(kHelpTarget, "Reset help pages to version {}", kHelpPagesVersion);
    return help_page_table().size();
}

}  // namespace nuvrel::vault
