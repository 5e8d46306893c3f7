#pragma once
// One markdown file brought in as a page: its front matter split off, what the preview proposes
// (title, folder, tags, counts, warnings) and the bounded read both commands share.
// The page itself is made by pages::store_markdown_page (pages/markdown_store.hpp).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/import.hpp"

namespace nuvrel::transfer {

inline constexpr std::uint64_t kMaxMarkdownImportBytes = 5'242'880;

struct MarkdownParts {
    bool has_frontmatter = false;
    std::string_view front_matter;
    std::string_view body;  // the whole text when there is no front matter
};
// A front matter opens with "---" LF (or CRLF) and closes at the first LF "---" after it.
MarkdownParts split_markdown_front_matter(std::string_view text);

// The file read once, at most 5 MiB, UTF-8 without a zero byte. A file that cannot be read or is
// not UTF-8 is a parse failure ("Not a valid text file: ...") for the preview and an I/O failure
// for the import; the size and zero-byte refusals are parse failures for both.
enum class MarkdownRead : std::uint8_t { Preview, Import };
ImportResult<std::string> read_markdown_import_file(const std::string& path, MarkdownRead use);

struct MarkdownImportPreview {
    std::string title;
    std::string suggested_folder;
    std::vector<std::string> tags;
    bool has_frontmatter = false;
    bool has_secrets = false;
    bool has_media_refs = false;
    std::uint64_t word_count = 0;
    std::string content_preview;
    std::vector<std::string> warnings;
    bool duplicate_exists = false;
};

// Everything but the duplicate test; `file_name` is the file's last path component.
MarkdownImportPreview preview_markdown_text(std::string_view text, std::string_view file_name);
// Sets duplicate_exists (and its warning) from the vault's listing.
void mark_markdown_duplicate(MarkdownImportPreview& preview, const std::filesystem::path& vault_dir);
std::string markdown_preview_json(const MarkdownImportPreview& preview);

}  // namespace nuvrel::transfer
