#pragma once
// The small files the local API reads for every request: the settings and the client registry
// (the token layer) and the sync state (the status reply). Each thread keeps what it last parsed
// of each and uses it again while the vault files' watch answers the number it was read under
// (api/vault_files_watch.hpp), one system call in place of a stat. Where the watch cannot tell,
// or after another of its files changed, the settings and the registry are kept while the file's
// stamp is unchanged, one stat per file, as before the watch. Either way any change of the file
// (replaced, edited in place, deleted, its mode changed) is read at the next request. The
// `_reference` forms read and parse the file every time: the answers both give are the same.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/io_error.hpp"
#include "vault/clients.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::api {

// The stored settings when they parse; otherwise the full read with its backup and defaults.
using SharedSettings = std::shared_ptr<const vault::VaultConfig>;
SharedSettings token_layer_settings(const std::filesystem::path& folder);
// The same under a look of the vault files' watch (vault_files_look) taken before the call, so
// that one look serves every file a request reads.
SharedSettings token_layer_settings(const std::filesystem::path& folder, std::optional<std::uint64_t> look_before);
SharedSettings token_layer_settings_reference(const std::filesystem::path& folder);

// No file is an empty registry; one that cannot be read or parsed is an error.
using SharedRegistry = std::shared_ptr<const vault::ClientRegistry>;
std::expected<SharedRegistry, base::IoError> token_layer_clients(const std::filesystem::path& folder);
std::expected<SharedRegistry, base::IoError> token_layer_clients(const std::filesystem::path& folder,
                                                                 std::optional<std::uint64_t> look_before);
std::expected<SharedRegistry, base::IoError> token_layer_clients_reference(const std::filesystem::path& folder);

// The sync position recorded in the sync state; none when the file is absent or cannot be read
// or parsed. Kept only while the watch answers the same number; read every time otherwise.
std::optional<std::uint64_t> last_synced_version(const std::filesystem::path& folder);
std::optional<std::uint64_t> last_synced_version_reference(const std::filesystem::path& folder);

}  // namespace nuvrel::api
