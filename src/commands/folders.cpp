// Folder commands: create, rename, delete and list. The index follows every page a rename or
// a deletion moved, so search never points at a file that is gone.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "pages/folder_ops.hpp"
#include "pages/listing.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
void register_folder_commands(Bindings& b) {
    b.bind("create_folder", [](Call& c) -> Outcome {
        NUVREL_TRY(name, c.arg<std::string>("name"));
        NUVREL_TRY(v, open_vault(c, {.git = true}));
        // The history title and the reply both use the name this returns, not the argument as it
        // was typed.
        auto created = pages::create_folder_dir(v.dir, name);
        if (!created) return page_error_message(created.error());
        (void)history::record_git_change(*v.git, fmt::format("Created folder: {}", *created));
        // Encoding as JSON adds the quotes and escapes, so a folder Work is answered as "Work"
        // with its quotes.
        return base::json::compact(nlohmann::ordered_json(*created));
    });

    b.bind("rename_folder", [](Call& c) -> Outcome {
        NUVREL_TRY(old_name, c.arg<std::string>("oldName"));
        NUVREL_TRY(new_name, c.arg<std::string>("newName"));
        NUVREL_TRY(v, open_vault(c, {.git = true}));
        auto renamed = pages::rename_folder_on_disk(v.dir, old_name, new_name);
        if (!renamed) return page_error_message(renamed.error());
        // Search is optional here: without a registered search state the folder is still renamed
        // and recorded. delete_folder differs in asking open_vault for it.
        if (auto search = c.registry().try_state<SearchState>()) {
            std::vector<pages::Page> moved;
            moved.reserve(renamed->size());
            // The pages are moved out of the result to avoid copying their contents, so `renamed`
            // must not be read for them afterwards.
            for (auto& r : *renamed) moved.push_back(std::move(r.page));
            search::batch_index_pages(moved, *search);
        }
        (void)history::record_git_change(*v.git, fmt::format("Renamed folder: {} \u2192 {}", old_name, new_name));
        return std::string("null");
    });

    // The order matters: the index entries are picked while the pages can still be listed, then
    // the files change, then the index follows the outcome, and only a deletion that succeeded
    // gets a history change.
    b.bind("delete_folder", [](Call& c) -> Outcome {
        NUVREL_TRY(name, c.arg<std::string>("name"));
        NUVREL_TRY(action, c.arg<std::string>("action"));
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true}));
        // The slash in the prefix keeps sibling folders apart: for Work, the folders Work and
        // Work/Clients match but Workshop does not. The comparison is case-sensitive. Other
        // actions skip this step and depend on what `done` reports.
        if (action == "delete_pages") {
            // Chosen by the front-matter folder, before anything changes on disk.
            for (const auto& e : pages::list_vault_pages(v.dir))
                if (e.meta.folder == name || e.meta.folder.starts_with(name + "/"))
                    search::remove_from_search_index(e.meta.id, *v.search);
        }
        // Filled by the call below as an output argument, apart from its result, so the pages
        // already handled are known even when the deletion stops with an error.
        pages::FolderDeletion done;
        auto deleted =
            pages::delete_folder_pages(v.dir, name, action, vault::read_config(v.dir).trash_retention_days, done);
        // Pages already trashed or moved are followed in the index whatever came after.
        for (const auto& id : done.trashed_ids) search::remove_from_search_index(id, *v.search);
        search::batch_index_pages(done.moved, *v.search);
        // The error is returned only now, after the index has caught up with the pages that did
        // change.
        if (!deleted) return page_error_message(deleted.error());
        (void)history::record_git_change(*v.git, fmt::format("Deleted folder: {}", name));
        return std::string("null");
    });

    b.bind("list_folders", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c));
        // Only the vault's directory is needed, so open_vault is called without asking for key,
        // search or history.
        auto names = pages::collect_folder_names(v.dir);
        if (!names) return page_error_message(names.error());
        return base::json::compact(nlohmann::ordered_json(*names));
    });
}

}  // namespace nuvrel::commands
