#pragma once
// The vault walk shared by the listing and the full load.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nuvrel::pages {

struct WalkedFile {
    std::filesystem::path absolute;
    std::string relative;  // vault-relative, "/" separators
};

// Calls `visit` for every page file below the vault folder. Skips names beginning with "."
// and "_media" folders and never enters a linked folder. Names that are not UTF-8 are shown
// with replacement characters, and logged once as a warning.
void walk_page_files(const std::filesystem::path& vault_dir, const std::function<void(const WalkedFile&)>& visit);

// The text of a regular file named by the walk, itself no link; none when unreadable or not
// UTF-8. Non-blocking, so a file swapped for a FIFO after the walk cannot stall the reader.
std::optional<std::string> read_walked_file(const std::filesystem::path& path);

// Logs a warning naming a name that is not UTF-8, below `parent` (vault-relative, empty for
// the vault folder), its bytes escaped.
void warn_undecodable_name(std::string_view parent, std::string_view name);

}  // namespace nuvrel::pages
