#include "api/vault_folder.hpp"

#include <optional>

namespace nuvrel::api {

SharedFolder request_vault_folder(vault::VaultState& state) {
    thread_local SharedFolder kept;
    SharedFolder out;
    state.vault_path.with([&](std::optional<std::filesystem::path>& p) {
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
