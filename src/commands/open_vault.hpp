#pragma once
// The start most handlers share: the managed states they name, then the open vault folder and,
// when asked, the master key. Without an open folder (or the key when asked) the answer is
// "vault not open". States are looked up first, in the order vault, search, git, so a missing
// state is reported before a closed vault.
//
//   b.bind("update_page", [](Call& c) -> Outcome {
//       NUVREL_TRY(path, c.arg<std::string>("path"));      // arguments first
//       NUVREL_TRY(v, open_vault(c, {.search = true, .git = true, .key = true}));
//       auto page = pages::write_page_file(v.dir, path, ..., *v.key);
//       search::refresh_page_in_index(*page, *v.search);
//       (void)history::record_git_change(*v.git, page->meta.title);
//       ...
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "commands/call.hpp"
#include "commands/states.hpp"

namespace nuvrel::commands {

struct OpenVaultNeeds {
    bool search = false;                     // SearchState, named "searchState"
    bool git = false;                        // GitState, named "gitState"
    bool key = false;                        // the master key
    bool record_texts = false;               // the record stores' texts: "Vault not open", "Vault locked"
    std::string_view vault_param = "state";  // how the handler names its VaultState
};

struct OpenVault {
    std::shared_ptr<VaultState> vault;
    std::shared_ptr<SearchState> search;  // null unless asked
    std::shared_ptr<GitState> git;        // null unless asked
    std::filesystem::path dir;
    std::optional<base::SecretBytes> key;  // held only when asked; wiped on release
};

std::expected<OpenVault, std::string> open_vault(const Call& c, const OpenVaultNeeds& needs = {});

}  // namespace nuvrel::commands
