#pragma once
// Helpers applied to every vault folder a command takes from the user.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vault/vault_error.hpp"

namespace nuvrel::vault {

// "~" and "~/rest" use the profile folder; every other text stands as it is (not trimmed).
std::filesystem::path expand_tilde(std::string_view text);
// False only for a folder that lists as empty (a missing folder counts as in use).
bool folder_has_entries(const std::filesystem::path& dir);
// `.securenotes/vault.key` must exist; `.securenotes` is then restricted to the user again.
std::expected<void, VaultError> check_vault_dir(const std::filesystem::path& dir);

// A file the command line writes for the user (a key file, a filled-in template) must not land in
// the vault's tracked folders, where the next history commit would keep it: links are resolved
// (for a file not there yet, its folder's). Refused with "refusing to write {out} inside the
// vault folder, where the history would keep it; choose a path outside the vault or under
// .securenotes".
std::expected<void, std::string> refuse_output_in_vault(const std::filesystem::path& vault,
                                                        const std::filesystem::path& out);

// The user's profile folder ($HOME, else the password database), if it can be found.
std::optional<std::filesystem::path> profile_dir();

}  // namespace nuvrel::vault
