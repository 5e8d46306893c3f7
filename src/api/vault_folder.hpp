#pragma once
// The open vault's folder as a request of the local API takes it: this thread's shared copy,
// made again only when the folder differs from it. While the path's version is the one this
// thread read it at, a request takes no lock; else it pays a comparison under the vault state's
// lock instead of a path's copy. Null when no folder is set (or its lock is poisoned when
// read), as get_vault_path's none. The `_reference` form copies the folder every time.
#include <filesystem>
#include <memory>

#include "vault/vault_state.hpp"

namespace nuvrel::api {

using SharedFolder = std::shared_ptr<const std::filesystem::path>;
SharedFolder request_vault_folder(vault::VaultState& state);
SharedFolder request_vault_folder_reference(vault::VaultState& state);

}  // namespace nuvrel::api
