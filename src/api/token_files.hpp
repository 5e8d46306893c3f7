#pragma once
// The two files the token layer reads for every request: the settings and the client registry.
// Each thread keeps what it last parsed of each and uses it again while the file's stamp is
// unchanged, so a request costs one stat per file; any change of the file (replaced, edited in
// place, deleted, its mode changed) is read at the next request. The `_reference` forms read and
// parse the file every time: the answers both give are the same.
#include <expected>
#include <filesystem>
#include <memory>

#include "base/io_error.hpp"
#include "vault/clients.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::api {

// The stored settings when they parse; otherwise the full read with its backup and defaults.
using SharedSettings = std::shared_ptr<const vault::VaultConfig>;
SharedSettings token_layer_settings(const std::filesystem::path& folder);
SharedSettings token_layer_settings_reference(const std::filesystem::path& folder);

// No file is an empty registry; one that cannot be read or parsed is an error.
using SharedRegistry = std::shared_ptr<const vault::ClientRegistry>;
std::expected<SharedRegistry, base::IoError> token_layer_clients(const std::filesystem::path& folder);
std::expected<SharedRegistry, base::IoError> token_layer_clients_reference(const std::filesystem::path& folder);

}  // namespace nuvrel::api
