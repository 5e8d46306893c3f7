#pragma once
// The built-in help pages in every vault's `help` folder, refreshed once per program version.
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "pages/page.hpp"

namespace nuvrel::vault {

struct HelpPage {
    std::string_view title;
    std::string_view body;
};

inline constexpr std::string_view kHelpPagesVersion = NUVREL_VERSION;
// The version a reset records before writing: never the program's own.
inline constexpr std::string_view kHelpResetVersion = "0.0.0";

const std::vector<HelpPage>& help_page_table();
// Titles of earlier help editions, moved to the trash by the refresh.
const std::vector<std::string_view>& legacy_help_titles();

void write_help_pages(const std::filesystem::path& vault_dir, const base::Clock& clock = base::system_clock());
void refresh_help_pages(const std::filesystem::path& vault_dir, const base::Clock& clock = base::system_clock());
// Writes every help page anew whatever version the settings record; the first write failure is
// the result, and the program's version is recorded only when all were written. Answers the
// number of pages of the table.
pages::PageResult<std::size_t> reset_help_pages(const std::filesystem::path& vault_dir,
                                                const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::vault
