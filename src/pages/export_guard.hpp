#pragma once
// Guards shared by everything that writes vault values out to a file the user picked: no
// destination inside the vault (its history would commit the values and sync would carry
// them), and no CSV cell that a spreadsheet would run as a formula.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "pages/page.hpp"

namespace nuvrel::pages {

inline constexpr std::string_view kExportIntoVaultRefusal =
    "refusing to export secrets into the vault directory — the file would be committed and synced in "
    "cleartext. Choose a location outside the vault.";

// Fails with the Crypto page error carrying kExportIntoVaultRefusal when `target`, resolved
// through links (a missing tail taken as named), lies inside or at `vault_dir`.
std::expected<void, PageError> ensure_export_outside_vault(const std::filesystem::path& vault_dir,
                                                           const std::filesystem::path& target);

// A cell whose first character is TAB, CR, "+", "-", "=" or "@" gets a leading apostrophe.
std::string guard_csv_cell(std::string_view cell);

}  // namespace nuvrel::pages
