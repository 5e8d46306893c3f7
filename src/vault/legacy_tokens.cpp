/*
 * Names, reads and deletes the keychain entries of local-API tokens, and wraps the registry's
 * token migration with keychain handling. The migration first lets a keychain copy replace the
 * matching settings token, then calls the two-argument overload to register them. Keychain entries
 * are removed only after that call succeeds, so a failed registration leaves them for another try.
 */
#include "vault/legacy_tokens.hpp"

#include <array>

#include "base/log.hpp"
#include "vault/clients.hpp"
#include "vault/log_targets.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

// These words are part of the stored entry names; changing one would make existing entries
// unfindable.
std::string_view slot_text(KeychainTokenSlot s) noexcept {
    switch (s) {
        case KeychainTokenSlot::Notes:
            return "notes";
        case KeychainTokenSlot::Secrets:
            return "secrets";
        case KeychainTokenSlot::Legacy:
            return "legacy";
        case KeychainTokenSlot::Cli:
            return "cli";
    }
    return {};
}

std::string_view slot_log_name(KeychainTokenSlot s) noexcept {
    switch (s) {
        case KeychainTokenSlot::Notes:
            return "Notes";
        case KeychainTokenSlot::Secrets:
            return "Secrets";
        case KeychainTokenSlot::Legacy:
            return "Legacy";
        case KeychainTokenSlot::Cli:
            return "Cli";
    }
    return {};
}

// For the Notes slot and the id "v1" this gives "api-token.notes.v1".
std::string keychain_api_token_entry(std::string_view vault_id, KeychainTokenSlot slot) {
    std::string name = "api-token.";
    name.append(slot_text(slot));
    name.push_back('.');
    name.append(vault_id);
    return name;
}

// The token is returned as stored, without the Base64 step used for vault keys. An absent entry is
// success with an empty optional.
std::expected<std::optional<base::SecretString>, std::string> read_cli_token(std::string_view vault_id,
                                                                             KeychainTokenSlot slot,
                                                                             platform::Keychain& kc) {
    auto r = kc.get(keychain_api_token_entry(vault_id, slot));
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
}

std::expected<void, std::string> delete_cli_token(std::string_view vault_id, KeychainTokenSlot slot,
                                                  platform::Keychain& kc) {
    auto r = kc.remove(keychain_api_token_entry(vault_id, slot));
    if (!r) return std::unexpected(r.error().message);
    return {};
}

std::expected<std::size_t, base::IoError> migrate_legacy_api_tokens(const std::filesystem::path& vault_dir,
                                                                    VaultConfig& cfg, platform::Keychain& kc) {
    std::optional<std::string> vault_id;
    if (cfg.vault_id && !cfg.vault_id->empty()) vault_id = *cfg.vault_id;

    // Pairs a settings field with its keychain slot. The pointers lead into cfg, so writes through
    // them change the caller's record. Cli has no settings field here, and its entry is not
    // touched.
    struct Slot {
        std::optional<std::string>* field;
        KeychainTokenSlot slot;
    };
    const std::array<Slot, 3> slots{{{&cfg.local_api_notes_token, KeychainTokenSlot::Notes},
                                     {&cfg.local_api_secrets_token, KeychainTokenSlot::Secrets},
                                     {&cfg.local_api_token, KeychainTokenSlot::Legacy}}};
    // Remembers which slots supplied a token, because the registry call empties the fields before
    // the cleanup loop runs.
    std::array<bool, 3> migrating{};
    for (std::size_t i = 0; i < slots.size(); ++i) {
        auto& field = *slots[i].field;
        if (vault_id) {
            auto found = read_cli_token(*vault_id, slots[i].slot, kc);
            // A failed lookup is not fatal: it is logged, and the settings value, if there is one,
            // is used.
            if (!found) {
                base::log::warn(kClientsTarget,
                                "[clients] keychain lookup for {} failed during migration: "
                                "keychain unavailable: {}",
                                slot_log_name(slots[i].slot), found.error());
            } else if (*found) {
                // The keychain copy wins. The old characters are zeroed first, since assignment
                // alone could leave them in memory.
                if (field) base::secure_zero(field->data(), field->capacity());
                field = std::string((*found)->view());
            }
        }
        migrating[i] = field && !field->empty();
    }
    // The registry routine takes the three values out of the record and registers them.
    auto moved = migrate_legacy_api_tokens(vault_dir, cfg);
    if (!moved) return moved;
    if (vault_id) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!migrating[i]) continue;
            // The token is registered by now, so a failed removal is only logged and the count is
            // still returned.
            if (auto d = delete_cli_token(*vault_id, slots[i].slot, kc); !d)
                base::log::warn(kClientsTarget,
                                "[clients] could not remove the migrated {} token from the keychain: "
                                "keychain unavailable: {}",
                                slot_log_name(slots[i].slot), d.error());
        }
    }
    return moved;
}

}  // namespace nuvrel::vault
