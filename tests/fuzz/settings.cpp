// The settings record: what reads must write back to text that reads as the same record.
#include "vault/settings.hpp"

#include "fuzz_input.hpp"
#include "vault/vault_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    auto cfg = vault::parse_config_json(fuzz::as_text(data, size));
    if (!cfg) return 0;
    (void)vault::validate_vault_config(*cfg);
    (void)vault::config_for_save(*cfg, vault::VaultConfig{});
    auto pretty = vault::parse_config_json(vault::config_to_pretty_json(*cfg));
    fuzz::check(pretty && *pretty == *cfg, "stored layout reads back");
    auto compact = vault::parse_config_json(vault::config_to_compact_json(*cfg));
    fuzz::check(compact && *compact == *cfg, "compact form reads back");
    return 0;
}
