#pragma once
// A vault folder of its own, opened on the states the way an unlock leaves them, without the
// key derivation: the folder, a fresh random master key and, when given, the open index.
// Header only: it needs the vault and search modules, which only their tests and above link.
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "base/random.hpp"
#include "base/secret.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::testing {

class TempVault {
public:
    explicit TempVault(std::string_view prefix = "nuvrel-vault") : dir_(prefix) {}

    const std::filesystem::path& path() const noexcept { return dir_.path(); }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return dir_ / rel; }

    // Opens the folder on `vault` (and its index on `search`); answers the master key it gave.
    base::SecretBytes open(vault::VaultState& vault, search::SearchState* search = nullptr) const {
        auto random = base::random_array<32>();
        if (!random) throw std::runtime_error("no random key");
        base::SecretBytes key(random->begin(), random->end());
        if (!vault.set_vault_path(path()) || !vault.set_master_key(key))
            throw std::runtime_error("vault state refused the folder or the key");
        if (search && !search::init_search_index(path(), *search)) throw std::runtime_error("index did not open");
        return key;
    }

private:
    TempDir dir_;
};

}  // namespace nuvrel::testing
