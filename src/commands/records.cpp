// Commands over the record stores (statistics history, device registry) and the follow-up
// the interface asks for after an unlock.
#include "base/expected.hpp"
#include "base/json_nlohmann.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/post_unlock_init.hpp"
#include "commands/register.hpp"
#include "records/device_registry.hpp"
#include "records/vault_stats.hpp"
#include "search/search_state.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

// Store writes have no value to return, so success becomes the JSON text null and a failure
// becomes the error's own text, which the dispatcher gets as the command's error.
Outcome written(const std::expected<void, base::IoError>& r) {
    if (!r) return std::unexpected(r.error().to_string());
    return std::string("null");
}

}  // namespace

void register_record_commands(Bindings& b) {
    b.bind("post_unlock_init", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(search, c.state<SearchState>("searchState"));
        // The body takes the search state as a plain pointer, so the handle in this frame has to
        // stay alive until the call returns.
        NUVREL_CHECK(post_unlock_init_body(*vault, search.get(), c.events()));
        return std::string("null");
    });

    b.bind("get_vault_stats", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        return records::stats_list_json(records::load_vault_stats(v.dir));
    });

    b.bind("save_vault_stats_snapshot", [](Call& c) -> Outcome {
        // The record is read before the vault is opened: a malformed snapshot ends the command
        // with the reader's message and no store is touched.
        NUVREL_TRY(snapshot,
                   c.arg_record<records::StatsSnapshot>(
                       "snapshot", [](const JsonValue& v) -> std::expected<records::StatsSnapshot, std::string> {
                           // The reader works on the base JSON type, so the argument is converted
                           // first; its typed error is then flattened to the string that
                           // arg_record expects.
                           auto r = records::read_stats_snapshot(base::json::from_nlohmann(v));
                           if (!r) return std::unexpected(r.error().to_string());
                           return std::move(*r);
                       }));
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        return written(records::append_stats_snapshot(v.dir, snapshot));
    });

    b.bind("get_devices", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        return records::devices_json(records::load_device_registry(v.dir));
    });

    b.bind("register_device", [](Call& c) -> Outcome {
        NUVREL_TRY(id, c.arg<std::string>("deviceId"));
        NUVREL_TRY(name, c.arg<std::string>("deviceName"));
        NUVREL_TRY(os, c.arg<std::string>("os"));
        NUVREL_TRY(type, c.arg<std::string>("deviceType"));
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        // Time comes from the vault's clock, not from a direct system call. The id, name, os and
        // type are all strings, so swapping two of them here would still compile.
        return written(records::upsert_current_device(v.dir, id, name, os, type, v.vault->clock()));
    });

    b.bind("remove_device", [](Call& c) -> Outcome {
        NUVREL_TRY(id, c.arg<std::string>("deviceId"));
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        return written(records::remove_device(v.dir, id));
    });
}

}  // namespace nuvrel::commands
