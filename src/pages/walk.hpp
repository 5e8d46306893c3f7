#pragma once
// The vault walk shared by the listing and the full load.
#include <filesystem>
#include <functional>
#include <string>

namespace nuvrel::pages {

struct WalkedFile {
    std::filesystem::path absolute;
    std::string relative;  // vault-relative, "/" separators
};

// Calls `visit` for every page file below the vault folder. Skips names beginning with "."
// and "_media" folders, never enters a linked folder, and reports nothing.
void walk_page_files(const std::filesystem::path& vault_dir, const std::function<void(const WalkedFile&)>& visit);

}  // namespace nuvrel::pages
