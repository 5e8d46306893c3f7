// Trash commands: list, restore, purge and empty. The file work is the trash store's; a
// restored page is then opened with the key, indexed and recorded.
#include "pages/trash.hpp"

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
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

std::unexpected<std::string> not_open() {
    return page_error_message(pages::PageError::vault_not_open());
}

std::uint32_t retention_days(const fs::path& vault_dir) {
    return vault::read_config(vault_dir).trash_retention_days;
}

}  // namespace

void register_trash_commands(Bindings& b) {
    b.bind("trash_list", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto dir = vault->get_vault_path();
        if (!dir) return not_open();
        auto entries = pages::list_trash_entries(*dir, retention_days(*dir));
        if (!entries) return page_error_message(entries.error());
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
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(search, c.state<SearchState>("searchState"));
        NUVREL_TRY(git, c.state<GitState>("gitState"));
        auto dir = vault->get_vault_path();
        auto key = vault->get_master_key();
        // Without the key the reply could not be opened: nothing is written back.
        if (!dir || !key) return not_open();
        auto path = pages::restore_trash_entry(*dir, id);
        if (!path) return page_error_message(path.error());
        auto page = pages::load_page(*dir, *path);
        if (!page) return page_error_message(page.error());
        const std::string title = page->meta.title;
        auto opened = pages::open_page_for_reply(std::move(*page), key);
        if (!opened) return page_error_message(opened.error());
        search::refresh_page_in_index(*opened, *search);
        (void)history::record_git_change(*git, fmt::format("Restored: {}", title));
        return respond_page_result(opened);
    });

    b.bind("trash_purge", [](Call& c) -> Outcome {
        NUVREL_TRY(id, c.arg<std::string>("entryId"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto dir = vault->get_vault_path();
        if (!dir) return not_open();
        if (auto r = pages::purge_trash_entry(*dir, id); !r) return page_error_message(r.error());
        return std::string("null");
    });

    b.bind("trash_empty", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto dir = vault->get_vault_path();
        if (!dir) return not_open();
        auto entries = pages::list_trash_entries(*dir, retention_days(*dir));
        if (!entries) return page_error_message(entries.error());
        for (const auto& e : *entries)
            if (auto r = pages::purge_trash_entry(*dir, e.id); !r) return page_error_message(r.error());
        return std::to_string(entries->size());
    });
}

}  // namespace nuvrel::commands
