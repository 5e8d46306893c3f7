#include "api/vault_folder.hpp"

#include <optional>

namespace nuvrel::api {

SharedFolder request_vault_folder(vault::VaultState& state) {
    // The folder this thread copied last, and whether the path was set at the version read last.
    thread_local SharedFolder kept;
    thread_local bool kept_set = false;
    thread_local base::GuardedVersion kept_version;
    if (state.vault_path.version() == kept_version) return kept_set ? kept : nullptr;
    SharedFolder out;
    state.vault_path.read([&](const std::optional<std::filesystem::path>& p, base::GuardedVersion version) {
        kept_version = version;
        kept_set = p.has_value();
        if (!p) return;
        if (!kept || kept->native() != p->native()) kept = std::make_shared<const std::filesystem::path>(*p);
        out = kept;
    });
    return out;
}

SharedFolder request_vault_folder_reference(vault::VaultState& state) {
    auto p = state.get_vault_path();
    return p ? std::make_shared<const std::filesystem::path>(std::move(*p)) : nullptr;
}

}  // namespace nuvrel::api
