// Full-text search commands.
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/register.hpp"
#include "search/maintenance.hpp"
#include "search/query.hpp"
#include "search/search_json.hpp"
#include "search/search_state.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {

void register_search_commands(Bindings& b) {
    b.bind("search_pages", [](Call& c) -> Outcome {
        NUVREL_TRY(query, c.arg<std::string>("query"));
        // scope_from_json checks the record, so a malformed scope ends the command before the
        // index is looked up.
        NUVREL_TRY(scope, c.arg_record<search::SearchScope>(
                              "scope", [](const JsonValue& v) { return search::scope_from_json(v); }));
        NUVREL_TRY(include_ai_memory, c.arg<bool>("includeAiMemory"));
        NUVREL_TRY(limit, c.arg<Usize>("limit"));
        // The hits come from the open index, which the search state holds.
        NUVREL_TRY(index, c.state<SearchState>("state"));
        // limit arrives wrapped in Usize and is unwrapped here; a search error is returned as its
        // text, while a search without hits is still a success.
        auto hits = search::search_pages(*index, query, scope, include_ai_memory, limit.value);
        if (!hits) return std::unexpected(hits.error().to_string());
        return base::json::compact(search::to_json(*hits));
    });

    b.bind("rebuild_search_index", [](Call& c) -> Outcome {
        // The name "state" stands for the vault here but for the search state in search_pages
        // above, so the lookups cannot be copied from one command to the other.
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(index, c.state<SearchState>("searchState"));
        auto written = search::rebuild_search_index(vault->get_vault_path(), *index);
        if (!written) return std::unexpected(written.error().to_string());
        // The count returned by the rebuild is the whole reply, as a bare JSON number: 42 is sent
        // as 42, without quotes.
        return std::to_string(*written);
    });
}

}  // namespace nuvrel::commands
