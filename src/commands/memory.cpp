// The desktop's view of agent memory: every namespace with its pages, their state and read counts.
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "commands/dispatcher.hpp"
#include "commands/open_vault.hpp"
#include "commands/register.hpp"
#include "memory/reads.hpp"
#include "memory/store.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

using J = nlohmann::ordered_json;

// An absent value becomes JSON null, so the key is still present in each item and a reader need
// not tell "missing" from "empty".
J optional_time(const std::optional<base::UtcDateTime>& t) {
    return t ? J(t->to_rfc3339()) : J(nullptr);
}

J optional_text(const std::optional<std::string>& t) {
    return t ? J(*t) : J(nullptr);
}

}  // namespace

void register_memory_commands(Bindings& b) {
    b.bind("memory_overview", [](Call& c) -> Outcome {
        // The record stores' texts are asked for, so a closed vault answers "Vault not open". No
        // key is requested.
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        // Loaded once for the whole overview and then looked up page by page.
        const auto reads = memory::load_memory_reads(v.dir);
        auto names = memory::list_memory_namespaces(v.dir);
        if (!names) return std::unexpected(names.error().to_string());
        // Taken once, from the vault's clock, so every page is judged stale or not against the
        // same moment, however long the listing takes.
        const auto now = base::UtcDateTime::now(v.vault->clock());
        J groups = J::array();
        for (const auto& ns : *names) {
            auto list = memory::list_namespace_memories(v.dir, ns, std::nullopt);
            // One namespace that can't be listed fails the whole reply; no partial overview is
            // returned.
            if (!list) return std::unexpected(list.error().to_string());
            // Made an array at once: a namespace without pages then gives [], where an untouched
            // value would give null. The same holds for the groups above.
            J items = J::array();
            for (const auto& e : *list) {
                J item;
                item["path"] = e.path;
                item["title"] = e.meta.title;
                item["kind"] = optional_text(e.meta.memory_kind);
                item["stale"] = memory::is_memory_stale(e.meta, now);
                item["reviewed"] = memory::is_memory_reviewed(e.meta);
                item["written_by_name"] = optional_text(e.meta.written_by_name);
                item["updated_at"] = e.meta.updated_at.to_rfc3339();
                item["verified_on"] = optional_time(e.meta.verified_on);
                item["valid_until"] = optional_time(e.meta.valid_until);
                item["superseded_by"] = optional_text(e.meta.superseded_by);
                // Read records are keyed by the page's id, not its path. A page without a record
                // gets a count of 0 and a null last_read.
                auto it = reads.find(e.meta.id);
                item["read_count"] = it == reads.end() ? 0 : it->second.read_count;
                item["last_read"] = it == reads.end() ? J(nullptr) : J(it->second.last_read.to_rfc3339());
                items.push_back(std::move(item));
            }
            J group;
            group["namespace"] = ns;
            group["pages"] = std::move(items);
            groups.push_back(std::move(group));
        }
        return base::json::compact(groups);
    });
}

}  // namespace nuvrel::commands
