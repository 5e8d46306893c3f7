#pragma once
// The page file: YAML front matter between two "---" lines, then the markdown body.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/time.hpp"
#include "pages/encrypted_value.hpp"  // is_encrypted_value

namespace nuvrel::pages {

// The largest attachment any vault takes, whatever its setting.
inline constexpr std::uint64_t kMaxAttachmentBytes = 26'214'400;  // 25 MiB

using base::UtcDateTime;

// Front matter of one page; fields in the order their keys are written.
struct PageMeta {
    std::string id;
    std::string title;
    UtcDateTime created_at;
    UtcDateTime updated_at;
    bool pinned = false;
    bool archived = false;
    std::vector<std::string> tags;  // written only when not empty
    std::string folder;
    bool encrypted = false;
    bool auto_encrypted = false;  // written only when true
    std::optional<std::string> agent_ns;
    std::optional<std::string> memory_type;
    std::optional<std::uint64_t> ttl_hours;
    std::optional<std::map<std::string, std::string>> custom_meta;  // a present empty map is written
    std::optional<std::string> written_by_client;
    std::optional<std::string> written_by_name;
    std::optional<std::string> memory_kind;
    std::optional<UtcDateTime> valid_from;
    std::optional<UtcDateTime> valid_until;
    std::optional<std::string> superseded_by;
    std::optional<UtcDateTime> verified_on;
    std::optional<bool> reviewed;

    friend bool operator==(const PageMeta&, const PageMeta&) = default;
};

// One page as read from disk; `path` is vault-relative with "/" separators.
struct Page {
    PageMeta meta;
    std::string content;
    std::string path;

    friend bool operator==(const Page&, const Page&) = default;
};

// One entry of the sorted page listing.
struct PageListEntry {
    PageMeta meta;
    std::string path;
    std::string snippet;  // one-line preview or "[Encrypted page]"

    friend bool operator==(const PageListEntry&, const PageListEntry&) = default;
};

enum class PageErrorKind {
    PageNotFound,
    VaultNotOpen,
    InvalidFrontmatter,
    Io,
    Yaml,
    Trash,
    Crypto,
    FolderExists,
    InvalidFolderName,
    CannotModifyDefaultFolder,
    FolderNotFound,
    InvalidMedia,
    SecretBlockError,
};

// The error of page operations; to_string() is the text the user sees.
class PageError {
public:
    static PageError page_not_found(std::string what) { return {PageErrorKind::PageNotFound, std::move(what)}; }
    static PageError vault_not_open() { return {PageErrorKind::VaultNotOpen, {}}; }
    static PageError invalid_frontmatter(std::string why) {
        return {PageErrorKind::InvalidFrontmatter, std::move(why)};
    }
    static PageError io(base::IoError e) {
        PageError p{PageErrorKind::Io, {}};
        p.io_ = std::move(e);
        return p;
    }
    static PageError io(const std::error_code& ec) { return io(base::IoError::from_error_code(ec)); }
    static PageError yaml(std::string message) { return {PageErrorKind::Yaml, std::move(message)}; }
    static PageError trash(std::string why) { return {PageErrorKind::Trash, std::move(why)}; }
    static PageError crypto(std::string why) { return {PageErrorKind::Crypto, std::move(why)}; }
    static PageError folder_exists(std::string what) { return {PageErrorKind::FolderExists, std::move(what)}; }
    static PageError invalid_folder_name(std::string why) { return {PageErrorKind::InvalidFolderName, std::move(why)}; }
    static PageError cannot_modify_default_folder() { return {PageErrorKind::CannotModifyDefaultFolder, {}}; }
    static PageError folder_not_found(std::string what) { return {PageErrorKind::FolderNotFound, std::move(what)}; }
    static PageError invalid_media(std::string why) { return {PageErrorKind::InvalidMedia, std::move(why)}; }
    static PageError secret_block(std::string why) { return {PageErrorKind::SecretBlockError, std::move(why)}; }

    PageErrorKind kind() const noexcept { return kind_; }
    // The carried text (empty for kinds without one and for Io).
    const std::string& detail() const noexcept { return detail_; }
    const base::IoError& io_error() const noexcept { return io_; }
    std::string to_string() const;

private:
    PageError(PageErrorKind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    PageErrorKind kind_;
    std::string detail_;
    base::IoError io_;
};

template <class T>
using PageResult = std::expected<T, PageError>;

struct ParsedPage {
    PageMeta meta;
    std::string body;
};

// Splits a page file into its metadata and body. Aliases in the front matter are refused.
PageResult<ParsedPage> parse_page_text(std::string_view text);

// The exact bytes of a page file: "---\n", the front matter, "---\n", the body as given.
PageResult<std::string> render_page_text(const PageMeta& meta, std::string_view body);

// One stored version of a page, the text an If-Match names: updated_at in RFC 3339 with "+00:00".
std::string page_etag(const PageMeta& meta);
// Whether `value` names that version: the ETag, or any RFC 3339 text of the same instant, with
// blanks and double quotes around it dropped.
bool etag_names(const PageMeta& meta, std::string_view value);

// Compact JSON: {"meta":{...},"content":...,"path":...}. Fails with the JSON writer's
// message (for instance on text that is not UTF-8).
std::expected<std::string, std::string> page_to_json(const Page& page);
// The "meta" object alone, as in the page file's presence rules.
std::expected<std::string, std::string> page_meta_json(const PageMeta& meta);
// {"meta":{...},"path":...,"snippet":...}
std::expected<std::string, std::string> page_list_entry_json(const PageListEntry& entry);

}  // namespace nuvrel::pages
