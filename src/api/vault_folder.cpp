#include "api/vault_folder.hpp"

#include <optional>

namespace nuvrel::api {

SharedFolder request_vault_folder(vault::VaultState& state) {
    // The folder this thread read last, with the version of the path then.
    thread_local SharedFolder kept;
    thread_local base::GuardedVersion kept_version;
    if (state.vault_path.version() == kept_version) return kept;
    SharedFolder out;
    state.vault_path.read([&](const std::optional<std::filesystem::path>& p, base::GuardedVersion version) {
        kept_version = version;
        if (!p)
            kept = nullptr;
        else if (!kept || kept->native() != p->native())
            kept = std::make_shared<const std::filesystem::path>(*p);
        out = kept;
    });
    return out;
}

SharedFolder request_vault_folder_reference(vault::VaultState& state) {
    auto p = state.get_vault_path();
    return p ? std::make_shared<const std::filesystem::path>(std::move(*p)) : nullptr;
}

}  // namespace nuvrel::api
