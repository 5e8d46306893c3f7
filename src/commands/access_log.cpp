// The access-log reader for the interface: the newest entries, for every client or for one.
#include <algorithm>

#include "commands/dispatcher.hpp"
#include "commands/open_vault.hpp"
#include "commands/register.hpp"
#include "vault/access_log_reader.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

constexpr std::size_t kMaxEntries = 1000;

}  // namespace

void register_access_log_commands(Bindings& b) {
    b.bind("read_access_log", [](Call& c) -> Outcome {
        NUVREL_TRY(limit, c.arg<Usize>("limit"));
        NUVREL_TRY(client, c.arg<std::optional<std::string>>("clientId"));
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        auto entries = vault::read_access_log_entries(v.dir, std::min(limit.value, kMaxEntries), client);
        if (!entries) return std::unexpected("Could not read the access log: " + entries.error().to_string());
        return vault::access_entries_json(*entries);
    });
}

}  // namespace nuvrel::commands
