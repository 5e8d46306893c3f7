#include "pages/block_edit.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "pages/secret_lines.hpp"

namespace nuvrel::pages {
std::string join_body_lines(const std::vector<std::string_view>& lines, std::string_view original) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out.append(lines[i]);
    }
    // The cut into lines leaves the final break out, also after a blank last line.
    if (original.ends_with('\n')) out += '\n';
    return out;
}

namespace {

bool is_blank(std::string_view line) {
    return base::utf8::trim(line).empty();
}

}  // namespace

bool has_forbidden_label_char(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = base::utf8::next(text, i);
        // A label that is not UTF-8 would leave a page that cannot be read back.
        if (!c || (*c <= 0x1F && *c != 0x09) || (*c >= 0x7F && *c <= 0x9F)) return true;
    }
    return false;
}

std::expected<EditedBody, SecretBlockErrorKind> remove_secret_block(std::string_view body, std::string_view label) {
    const auto block = find_secret_block_lines(body, label);
    if (!block) return std::unexpected(SecretBlockErrorKind::BlockNotFound);
    const auto lines = split_body_lines(body);
    std::vector<std::string_view> kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i >= block->open && i <= block->close) continue;
        if (is_blank(lines[i]) && !kept.empty() && is_blank(kept.back())) continue;
        kept.push_back(lines[i]);
    }
    // A blank last line goes too, so the edited body ends in one line break.
    if (kept.size() > 1 && kept.back().empty() && body.ends_with('\n')) kept.pop_back();
    EditedBody out;
    out.content = join_body_lines(kept, body);
    out.effectively_empty = body_is_effectively_empty(out.content);
    return out;
}

std::expected<std::string, SecretBlockErrorKind> rename_secret_block_label(std::string_view body,
                                                                           std::string_view old_label,
                                                                           std::string_view new_label) {
    if (has_forbidden_label_char(new_label)) return std::unexpected(SecretBlockErrorKind::InvalidInput);
    if (old_label == new_label) return std::string(body);
    if (find_secret_block_lines(body, new_label)) return std::unexpected(SecretBlockErrorKind::LabelConflict);
    const auto block = find_secret_block_lines(body, old_label);
    if (!block) return std::unexpected(SecretBlockErrorKind::BlockNotFound);
    const auto lines = split_body_lines(body);
    const std::string_view open = lines[block->open];
    const std::string_view indent = open.substr(0, open.size() - base::utf8::trim_start(open).size());
    const std::string replaced = std::string(indent) + secret_opening_line(new_label);
    std::vector<std::string_view> out(lines.begin(), lines.end());
    out[block->open] = replaced;
    return join_body_lines(out, body);
}

BlockEditApiError secret_edit_error_to_api(SecretBlockErrorKind kind) {
    switch (kind) {
        case SecretBlockErrorKind::BlockNotFound:
            return {404, "BLOCK_NOT_FOUND", "Secret block not found"};
        case SecretBlockErrorKind::LabelConflict:
            return {409, "LABEL_CONFLICT", "A different block already uses the new label"};
        case SecretBlockErrorKind::Sealed:
            return {400, "BAD_REQUEST",
                    "This secret block cannot be decrypted with the vault's key, so it cannot be edited"};
        case SecretBlockErrorKind::InvalidInput:
            break;
    }
    return {400, "BAD_REQUEST", "Secret label and field values may not contain newlines or control characters"};
}

std::expected<std::string, BlockEditApiError> encrypt_body_for_storage(bool whole_body, std::string_view body,
                                                                       std::span<const std::uint8_t> key) {
    auto stored = whole_body ? encrypt_full_body(body, key) : encrypt_secret_blocks(body, key);
    if (!stored)
        return std::unexpected(
            BlockEditApiError{500, "INTERNAL_ERROR", "Encrypt failed: " + stored.error().to_string()});
    return std::move(*stored);
}

PageResult<TrashEntry> trash_emptied_page(const std::filesystem::path& vault_dir, std::string_view page_path,
                                          std::uint32_t retention_days) {
    return move_page_to_trash(vault_dir, page_path, retention_days);
}

}  // namespace nuvrel::pages
