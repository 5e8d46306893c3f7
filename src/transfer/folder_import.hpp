#pragma once
// Many markdown files into the vault at once: every .md and .markdown file below a folder
// becomes a new page in a target folder of the vault, its subfolders kept.
// Pages go through the page writer (write_page_file); no link is followed.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pages/page.hpp"

namespace nuvrel::transfer {

// The largest file taken; a larger one is an "errors" entry.
inline constexpr std::uint64_t kFolderImportFileLimit = 10u << 20;

struct FolderImportResult {
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;
    std::vector<std::string> errors;  // one text per file not imported, in processing order
    std::vector<pages::Page> pages;   // the new pages, bodies in plain form, for the index
};
// {"imported","skipped","errors"}
std::string folder_import_json(const FolderImportResult& r);

// Adds every markdown file below `folder`. Follows no link (so a cycle of links cannot hold
// it), enters no folder whose name begins with "." and no "_media" folder.
pages::PageResult<void> collect_markdown_files(const std::filesystem::path& folder,
                                               std::vector<std::filesystem::path>& out);

// The title and body of one file: a parsed front matter's title (else the file stem), else a
// first "# " heading, else the stem and the whole text. The front matter is dropped.
struct MarkdownTitleBody {
    std::string title;
    std::string_view body;
};
MarkdownTitleBody split_markdown_file(std::string_view text, std::string_view stem);

// Imports every collected file below `source` into `target` (a vault folder path); page-level
// problems are collected in "errors".
pages::PageResult<FolderImportResult> import_markdown_folder(const std::filesystem::path& vault_dir,
                                                             std::span<const std::uint8_t> key,
                                                             const std::filesystem::path& source,
                                                             std::string_view target);

}  // namespace nuvrel::transfer
