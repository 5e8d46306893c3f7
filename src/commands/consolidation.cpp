// Credential consolidation: the preview of the vault's credentials by site, and the run that
// merges them, followed by the index and one history change.
#include "utilities/consolidation.hpp"

#include <exception>

#include "commands/dispatcher.hpp"
#include "commands/open_vault.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"

namespace nuvrel::commands {
namespace consolidation_commands_detail {
namespace {

constexpr std::string_view kConsolidateChangeTitle = "Consolidate credentials";

// The index and the history follow what the run did on disk, also when it failed part way.
void follow_consolidation(const utilities::ConsolidateChanges& changes, SearchState& search, GitState& git) {
    if (!changes.any()) return;
    for (const auto& page : changes.written) search::refresh_page_in_index(page, search);
    for (const auto& id : changes.deleted_ids) search::remove_from_search_index(id, search);
    (void)history::record_git_change(git, kConsolidateChangeTitle);
    // Committed now, so no later edit renames this change.
    (void)history::flush_git_batch(git);
}

}  // namespace
}  // namespace consolidation_commands_detail

void register_consolidation_commands(Bindings& b) {
    b.bind("utility_consolidate_preview", [](Call& c) -> Outcome {
        NUVREL_TRY(folders, c.arg<std::vector<std::string>>("sourceFolders"));
        NUVREL_TRY(v, open_vault(c, {.key = true}));
        auto plan = utilities::build_consolidate_plan(v.dir, *v.key, folders);
        if (!plan) return page_error_message(plan.error());
        return utilities::consolidate_plan_json(*plan);
    });

    b.bind("utility_consolidate_execute", [](Call& c) -> Outcome {
        using namespace consolidation_commands_detail;
        NUVREL_TRY(plan_text, c.arg_json_text("plan"));
        auto plan = utilities::read_consolidate_plan(plan_text);
        if (!plan) return std::unexpected(c.invalid_args("plan", plan.error()));
        utilities::ConsolidateOptions options;
        NUVREL_TRY(target, c.arg<std::string>("targetFolder"));
        options.target_folder = std::move(target);
        NUVREL_TRY(folders, c.arg<std::vector<std::string>>("sourceFolders"));
        options.source_folders = std::move(folders);
        NUVREL_TRY(test_mode, c.arg<std::optional<bool>>("testMode"));
        options.test_mode = test_mode.value_or(false);
        if (options.test_mode) {
            NUVREL_TRY(limit, c.arg<std::optional<std::uint64_t>>("testLimit"));
            options.test_limit = limit.value_or(0);
        }
        // The key copy is wiped when `v` goes, on every path.
        NUVREL_TRY(v, open_vault(c, {.search = true, .git = true, .key = true}));
        // Edits waiting in the batch keep their own titles.
        (void)history::flush_git_batch(*v.git);
        // The dispatcher runs this asynchronous command as one task on the blocking pool.
        utilities::ConsolidateRun run;
        try {
            run = utilities::execute_consolidation(v.dir, *v.key, *plan, options, c.events());
        } catch (const std::exception& e) {
            return std::unexpected("task join error: " + std::string(e.what()));
        }
        follow_consolidation(run.changes, *v.search, *v.git);
        if (!run.result) return page_error_message(run.result.error());
        return utilities::consolidate_result_json(*run.result);
    });
}

}  // namespace nuvrel::commands
