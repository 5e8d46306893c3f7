// Page commands: create, read, update, delete, duplicate, flags, review, encryption toggle,
// move, tags, title and the page overviews. Thin: arguments in, page operations, then the
// index and the change record, which never fail a command.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/io_error.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "pages/detector.hpp"
#include "pages/listing.hpp"
#include "pages/move.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/trash.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

namespace fs = std::filesystem;

// The reply for a page changed on disk: opened with the key, then indexed (when asked) and
// recorded. A page that cannot be opened is neither indexed nor recorded.
Outcome reply_changed(const OpenVault& v, pages::PageResult<pages::Page> changed, bool index = true) {
    if (!changed) return page_error_message(changed.error());
    auto opened = pages::open_page_for_reply(std::move(*changed), v.vault->get_master_key());
    if (!opened) return page_error_message(opened.error());
    if (index) search::refresh_page_in_index(*opened, *v.search);
    (void)history::record_git_change(*v.git, opened->meta.title);
    return respond_page_result(opened);
}

}  // namespace

void register_page_commands(Bindings& b) {
    b.bind("create_page", [](Call& c) -> Outcome {
        NUVREL_TRY(title, c.arg<std::string>("title"));
        NUVREL_TRY(folder, c.arg<std::string>("folder"));
        NUVREL_TRY(content, c.arg<std::string>("content"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true, .key = true}));
        auto page = pages::create_page_with_content(v.dir, title, folder, content, *v.key);
        if (!page) return page_error_message(page.error());
        search::refresh_page_in_index(*page, *v.search);
        (void)history::record_git_change(*v.git, title);
        return respond_page_result(page);
    });

    b.bind("read_page", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(v, open_vault(c));
        auto read = pages::load_versioned_page(v.dir, path);
        if (!read) return page_error_message(read.error());
        return respond_versioned_page(pages::open_page_for_reply(std::move(read->page), v.vault->get_master_key()),
                                      read->version);
    });

    b.bind("update_page", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(content, c.arg<std::string>("content"));
        NUVREL_TRY(if_match, c.arg<std::optional<std::string>>("ifMatch"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true, .key = true}));
        // The flags judged are the flags of the page written over.
        pages::PageLock lock = pages::lock_page(v.dir, path);
        auto stored = pages::load_page(v.dir, path);
        if (!stored) return page_error_message(stored.error());
        // Only a page its owner encrypted stays whole-body encrypted whatever it holds.
        const bool keep_whole = stored->meta.encrypted && !stored->meta.auto_encrypted;
        base::UnflushedFile unflushed;
        // A file the caller did not load (a sync pull, the local API, another window, an editor
        // that changed the body alone) is not written over: its edit would be lost.
        auto written = pages::write_page_file(v.dir, path, content, keep_whole, *v.key, if_match, unflushed);
        lock.release();
        if (!written) return page_error_message(written.error());
        if (!*written) return std::unexpected(fmt::format("page changed since it was read: {}", path));
        auto& [page, version] = **written;
        // The index takes the page while its file flushes; the answer waits for the file alone (a
        // search waits for the index), so the index's commit, dearer the larger the vault, is not
        // part of a save. The file written over is let go on the index's thread, where its blocks
        // are freed.
        search::queue_saved_page_for_index(page, *v.search, unflushed.file.fd(), std::move(unflushed.replaced));
        const int failed = base::flush_unflushed_file(unflushed);
        (void)history::record_git_change(*v.git, page.meta.title);
        if (failed) return page_error_message(pages::PageError::io(base::IoError::from_errno(failed)));
        return respond_versioned_page(std::move(page), version);
    });

    b.bind("delete_page", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true}));
        if (auto file = pages::resolve_page_path(v.dir, path); !file) return page_error_message(file.error());
        // Read before the move; the index lets go of the page only once it is in the trash, so a
        // failed move leaves it findable.
        auto page = pages::load_page(v.dir, path);
        auto entry = pages::move_page_to_trash(v.dir, path, vault::read_config(v.dir).trash_retention_days);
        if (!entry) return page_error_message(entry.error());
        if (page) {
            search::remove_from_search_index(page->meta.id, *v.search);
            (void)history::record_git_change(*v.git, page->meta.title);
        }
        return pages::trash_entry_json(*entry);
    });

    b.bind("delete_pages_bulk", [](Call& c) -> Outcome {
        NUVREL_TRY(paths, c.arg<std::vector<std::string>>("paths"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true}));
        const auto days = vault::read_config(v.dir).trash_retention_days;
        std::size_t count = 0;
        std::optional<pages::PageError> failed;
        for (const auto& p : paths) {
            auto file = pages::resolve_page_path(v.dir, p);
            if (!file) continue;
            std::error_code ec;
            if (!fs::is_regular_file(fs::status(*file, ec))) continue;
            // As for one page: out of the index only once in the trash.
            auto page = pages::load_page(v.dir, p);
            auto entry = pages::move_page_to_trash(v.dir, p, days);
            if (!entry) {
                failed = entry.error();
                break;
            }
            if (page) search::remove_from_search_index(page->meta.id, *v.search);
            ++count;
        }
        // The moves done before a failure are in the history all the same.
        if (!failed || count > 0)
            (void)history::record_git_change(*v.git, fmt::format("Bulk delete ({} pages)", count));
        if (failed) return page_error_message(*failed);
        return std::to_string(count);
    });

    b.bind("duplicate_page", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true}));
        return reply_changed(v, pages::duplicate_page_file(v.dir, path));
    });

    b.bind("toggle_pin", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(v, open_vault(c, {.git = true}));
        return reply_changed(v, pages::toggle_page_pinned(v.dir, path), /*index=*/false);
    });

    b.bind("toggle_archive", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(v, open_vault(c, {.git = true}));
        return reply_changed(v, pages::toggle_page_archived(v.dir, path), /*index=*/false);
    });

    b.bind("set_memory_reviewed", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(reviewed, c.arg<bool>("reviewed"));
        NUVREL_TRY(v, open_vault(c, {.git = true}));
        return reply_changed(v, pages::set_memory_page_reviewed(v.dir, path, reviewed), /*index=*/false);
    });

    b.bind("plaintext_secret_findings", [](Call& c) -> Outcome {
        NUVREL_TRY(content, c.arg<std::string>("content"));
        return pages::plaintext_findings_to_json(pages::scan_plaintext_secrets(content));
    });

    b.bind("toggle_encryption", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true, .key = true}));
        pages::PageLock lock = pages::lock_page(v.dir, path);
        auto stored = pages::load_page(v.dir, path);
        if (!stored) return page_error_message(stored.error());
        std::string plain;
        bool encrypt_whole = false;
        if (stored->meta.encrypted) {
            auto body = pages::decrypt_full_body(stored->content, *v.key);
            if (!body) return page_error_message(body.error());
            plain = std::move(*body);
            encrypt_whole = stored->meta.auto_encrypted;
        } else {
            plain = pages::decrypt_secret_blocks(stored->content, *v.key);
            encrypt_whole = true;
        }
        auto page = pages::write_page_file(v.dir, path, plain, encrypt_whole, *v.key);
        lock.release();
        base::secure_zero(plain.data(), plain.size());
        if (!page) return page_error_message(page.error());
        search::refresh_page_in_index(*page, *v.search);
        (void)history::record_git_change(*v.git, page->meta.title);
        return respond_page_result(page);
    });

    b.bind("move_page", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(new_folder, c.arg<std::string>("newFolder"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true}));
        auto moved = pages::move_page_file(v.dir, path, new_folder);
        // Indexed at its new path even when the reply cannot open the page, so search never
        // points at the old file.
        if (moved) search::refresh_page_in_index(*moved, *v.search);
        return reply_changed(v, std::move(moved), /*index=*/false);
    });

    b.bind("update_tags", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(tags, c.arg<std::vector<std::string>>("tags"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true}));
        return reply_changed(v, pages::replace_page_tags(v.dir, path, tags));
    });

    b.bind("update_title", [](Call& c) -> Outcome {
        NUVREL_TRY(path, c.arg<std::string>("path"));
        NUVREL_TRY(title, c.arg<std::string>("title"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true}));
        return reply_changed(v, pages::set_page_title(v.dir, path, title));
    });

    b.bind("list_pages", [](Call& c) -> Outcome {
        NUVREL_TRY(first, c.arg<std::optional<std::uint32_t>>("first"));
        NUVREL_TRY(v, open_vault(c));
        // The window's first screen, before the whole list it then asks for from what this kept.
        if (first) return pages::list_vault_pages_first_json(v.dir, *first);
        // Tens of megabytes at a hundred thousand pages: sent as it is copied where the transport
        // takes it so, never held whole beside the listing.
        if (const auto* sink = c.body_sink()) {
            pages::write_vault_pages_json(v.dir, *sink);
            return std::string();
        }
        // Written as text, each entry by the thread that read its page: at ten thousand pages a
        // tree of the reply costs more than the listing.
        return pages::list_vault_pages_json(v.dir);
    });

    b.bind("list_tags", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c));
        return base::json::compact(nlohmann::ordered_json(pages::list_vault_tags(v.dir)));
    });

    b.bind("list_secrets", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c));
        return pages::secret_entries_json(pages::list_secret_entries(v.dir));
    });
}

}  // namespace nuvrel::commands
