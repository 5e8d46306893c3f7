// Trash commands: list, restore, purge and empty. The file work is the trash store's; a
// restored page is then opened with the key, indexed and recorded.
#include "pages/trash.hpp"

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/open_vault.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "pages/page_ops.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

namespace fs = std::filesystem;

}  // namespace

void register_trash_commands(Bindings& b) {
    b.bind("trash_list", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c));
        // The configured retention goes into the listing itself, and the config is read again on
        // each call, so a changed number of days shows in the next list.
        auto entries = pages::list_trash_entries(v.dir, vault::read_config(v.dir).trash_retention_days);
        if (!entries) return page_error_message(entries.error());
        // The JSON array is joined by hand, with a comma before every entry but the first: no
        // entries give "[]", two give "[a,b]".
        std::string out = "[";
        for (std::size_t i = 0; i < entries->size(); ++i) {
            if (i) out += ',';
            out += pages::trash_entry_json((*entries)[i]);
        }
        out += ']';
        return out;
    });

    b.bind("trash_restore", [](Call& c) -> Outcome {
        NUVREL_TRY(id, c.arg<std::string>("entryId"));
        // Without the key the reply could not be opened: nothing is written back.
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true, .key = true}));
        auto path = pages::restore_trash_entry(v.dir, id);
        if (!path) return page_error_message(path.error());
        auto page = pages::load_page(v.dir, *path);
        if (!page) return page_error_message(page.error());
        // The title is copied out here because the page is moved away on the next step, while the
        // history message still needs it at the end.
        const std::string title = page->meta.title;
        auto opened = pages::open_page_for_reply(std::move(*page), v.key);
        if (!opened) return page_error_message(opened.error());
        // The index is refreshed from the opened page, so this has to follow the opening. The
        // history result is dropped on purpose: a failed record does not turn a finished restore
        // into an error.
        search::refresh_page_in_index(*opened, *v.search);
        (void)history::record_git_change(*v.git, fmt::format("Restored: {}", title));
        return respond_page_result(opened);
    });

    b.bind("trash_purge", [](Call& c) -> Outcome {
        NUVREL_TRY(id, c.arg<std::string>("entryId"));
        NUVREL_TRY(v, open_vault(c));
        if (auto r = pages::purge_trash_entry(v.dir, id); !r) return page_error_message(r.error());
        return std::string("null");
    });

    b.bind("trash_empty", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c));
        // Unlike the purge after an unlock, this loop does not look at purge_at, so entries whose
        // retention is still running go too. The first failing purge ends it with that error
        // instead of a count.
        auto entries = pages::list_trash_entries(v.dir, vault::read_config(v.dir).trash_retention_days);
        if (!entries) return page_error_message(entries.error());
        for (const auto& e : *entries)
            if (auto r = pages::purge_trash_entry(v.dir, e.id); !r) return page_error_message(r.error());
        // The reply is the bare number of entries listed and purged, "0" for an empty trash.
        return std::to_string(entries->size());
    });
}

}  // namespace nuvrel::commands
