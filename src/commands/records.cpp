// Commands over the record stores (statistics history, device registry) and the follow-up
// the interface asks for after an unlock.
#include "base/expected.hpp"
#include "base/json_nlohmann.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/post_unlock_init.hpp"
#include "commands/register.hpp"
#include "records/device_registry.hpp"
#include "records/vault_stats.hpp"
#include "search/search_state.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

std::unexpected<std::string> not_open() {
    return std::unexpected(std::string("Vault not open"));
}

Outcome written(const std::expected<void, base::IoError>& r) {
    if (!r) return std::unexpected(r.error().to_string());
    return std::string("null");
}

}  // namespace

void register_record_commands(Bindings& b) {
    b.bind("post_unlock_init", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(search, c.state<SearchState>("searchState"));
        NUVREL_CHECK(post_unlock_init_body(*vault, search.get(), c.events()));
        return std::string("null");
    });

    b.bind("get_vault_stats", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto dir = vault->get_vault_path();
        if (!dir) return not_open();
        return records::stats_list_json(records::load_vault_stats(*dir));
    });

    b.bind("save_vault_stats_snapshot", [](Call& c) -> Outcome {
        NUVREL_TRY(snapshot,
                   c.arg_record<records::StatsSnapshot>(
                       "snapshot", [](const JsonValue& v) -> std::expected<records::StatsSnapshot, std::string> {
                           auto r = records::read_stats_snapshot(base::json::from_nlohmann(v));
                           if (!r) return std::unexpected(r.error().to_string());
                           return std::move(*r);
                       }));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto dir = vault->get_vault_path();
        if (!dir) return not_open();
        return written(records::append_stats_snapshot(*dir, snapshot));
    });

    b.bind("get_devices", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto dir = vault->get_vault_path();
        if (!dir) return not_open();
        return records::devices_json(records::load_device_registry(*dir));
    });

    b.bind("register_device", [](Call& c) -> Outcome {
        NUVREL_TRY(id, c.arg<std::string>("deviceId"));
        NUVREL_TRY(name, c.arg<std::string>("deviceName"));
        NUVREL_TRY(os, c.arg<std::string>("os"));
        NUVREL_TRY(type, c.arg<std::string>("deviceType"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto dir = vault->get_vault_path();
        if (!dir) return not_open();
        return written(records::upsert_current_device(*dir, id, name, os, type, vault->clock()));
    });

    b.bind("remove_device", [](Call& c) -> Outcome {
        NUVREL_TRY(id, c.arg<std::string>("deviceId"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        auto dir = vault->get_vault_path();
        if (!dir) return not_open();
        return written(records::remove_device(*dir, id));
    });
}

}  // namespace nuvrel::commands
