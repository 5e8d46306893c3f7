#pragma once
// Edits of one secret block in a plaintext page body, and the steps around them: the answer
// a local-API edit gives for each failure kind, the stored form of an edited body and the
// trashing of a page an edit left empty.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pages/page.hpp"
#include "pages/secret.hpp"
#include "pages/trash.hpp"

namespace nuvrel::pages {

// The lines (as split_body_lines cuts them) joined by "\n", with the original's final line
// break kept.
std::string join_body_lines(const std::vector<std::string_view>& lines, std::string_view original);

struct EditedBody {
    std::string content;
    bool effectively_empty = false;
};

// Takes the first block bearing the label out of the body; runs of blank lines shrink to one.
std::expected<EditedBody, SecretBlockErrorKind> remove_secret_block(std::string_view body, std::string_view label);

// Gives the first block bearing `old_label` the new label; its inner lines stay as they are.
std::expected<std::string, SecretBlockErrorKind> rename_secret_block_label(std::string_view body,
                                                                           std::string_view old_label,
                                                                           std::string_view new_label);

// True for a label character that may not be stored (controls other than tab, text that is not UTF-8).
bool has_forbidden_label_char(std::string_view text) noexcept;

// The local API's answer to an edit failure: status, code and message, no details.
struct BlockEditApiError {
    int status = 500;
    std::string code;
    std::string message;
    bool operator==(const BlockEditApiError&) const = default;
};
BlockEditApiError secret_edit_error_to_api(SecretBlockErrorKind kind);

// The body as it is to be stored: whole-body value when the page is encrypted whole, else its
// secret blocks encrypted. A failure is 500 INTERNAL_ERROR "Encrypt failed: " and the cause.
std::expected<std::string, BlockEditApiError> encrypt_body_for_storage(bool whole_body, std::string_view body,
                                                                       std::span<const std::uint8_t> key);

// The page file as stored goes to the trash; the retention comes from the caller's settings.
PageResult<TrashEntry> trash_emptied_page(const std::filesystem::path& vault_dir, std::string_view page_path,
                                          std::uint32_t retention_days);

}  // namespace nuvrel::pages
