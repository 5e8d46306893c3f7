#pragma once
// Turning a folder into a vault: private folder, default folders, key file, settings, the two
// first API clients, help pages, the managed .gitignore block and the first commit.
// A `.securenotes/creation-in-progress` marker is written first and removed last, so only a
// creation of ours that was cut short is emptied and made again.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/secret.hpp"
#include "vault/vault_error.hpp"

namespace nuvrel::search {
class SearchState;
}
namespace nuvrel::history {
class GitState;
}

namespace nuvrel::vault {

class VaultState;

inline constexpr std::string_view kGitignoreBegin = "# --- Nuvrel managed: do not edit below ---";
inline constexpr std::string_view kGitignoreEnd = "# --- end Nuvrel managed ---";
inline constexpr std::string_view kDefaultFolders[] = {"general", "credentials", "identities", "personal", "shared"};
inline constexpr std::string_view kInitialCommitMessage = "Initial vault setup";
// In `.securenotes` from the first step of a creation to its last.
inline constexpr std::string_view kCreationMarker = "creation-in-progress";

struct InitResult {
    base::SecretBytes master_key;
    base::SecretString recovery_key;  // standard padded base64 of the master key
};

// The begin marker, ten body lines and the end marker, joined by LF, no final LF.
std::string gitignore_block();
std::expected<void, VaultError> reconcile_gitignore(const std::filesystem::path& vault_dir);
std::expected<void, VaultError> initial_commit(const std::filesystem::path& vault_dir,
                                               const base::Clock& clock = base::system_clock());

// A `.securenotes` that is not empty is taken over only when a creation left its marker there
// (it is emptied and the creation starts again); any other is refused as an existing vault.
// With a vault id (a vault being restored) no help pages, no .gitignore and no first commit are
// made: the history stays unborn for the account's to fill.
std::expected<InitResult, VaultError> init_vault(const std::filesystem::path& vault_dir, std::string_view password,
                                                 std::optional<std::string> vault_id,
                                                 const base::Clock& clock = base::system_clock());

// True while `.securenotes` holds the marker of a creation that has not finished.
bool creation_unfinished(const std::filesystem::path& vault_dir);

// Code points of UTF-8 text (bytes that are not continuation bytes).
std::size_t count_code_points(std::string_view text) noexcept;

// The body of the desktop command: creates the vault and leaves it open. Answers the recovery key.
std::expected<base::SecretString, VaultError> create_vault(VaultState& vault, search::SearchState* search,
                                                           history::GitState* git, base::SecretString password,
                                                           std::string_view vault_dir_text);

}  // namespace nuvrel::vault
