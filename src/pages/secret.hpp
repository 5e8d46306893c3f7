#pragma once
// Secret blocks inside a page body: syntax, lookup, parsing, encryption at rest, redaction,
// single-block edits, whole-body encryption and the search document of a page.
//
// Every operation is a pure function of its arguments. Bodies are read as lines cut at LF
// (a CR before the LF dropped) and rewritten with LF.
//
// One extent rule holds for lookup, parsing, encryption, decryption, redaction, search
// content and the plaintext detector: a block starts at an opening line outside any code
// fence and ends at the first later ":::" line outside a code fence, code fences being
// tracked across every line of the body, the block's own lines included. So a value that
// lookup shows as a field is always inside the extent that is encrypted and redacted.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "pages/page.hpp"

namespace nuvrel::pages {

// The code-fence tracker every line walk owns for the length of one walk.
struct CodeFenceState {
    bool open = false;
    char fence_char = 0;  // '`' or '~'
    std::size_t run_length = 0;
};

// Why an edit of one secret block failed.
enum class SecretBlockErrorKind { BlockNotFound, LabelConflict, Sealed, InvalidInput };
// The kind's name ("BlockNotFound", ...).
std::string_view to_string(SecretBlockErrorKind kind) noexcept;

struct SecretField {
    std::string key;
    base::SecretString value;
};

struct SecretBlock {
    std::string label;
    std::vector<SecretField> fields;  // in the order of their field lines; empty for a sealed block
};

// What the search index stores for one page.
struct SearchDocument {
    std::string page_id;
    std::string title;
    std::string content;        // the body without its secret blocks
    std::string tags;           // joined by single spaces
    std::string secret_labels;  // joined by single spaces
    std::string folder;
    std::string path;  // vault-relative
    bool has_secrets = false;
    // The page file's stamp when it was read for this document (search::encode_page_stamp); empty
    // when unknown, and the index's catch-up at the next open reads the file again.
    std::string file_stamp;
};

// 0-based indexes of a block's opening and closing lines.
struct SecretBlockLines {
    std::size_t open;
    std::size_t close;
    bool operator==(const SecretBlockLines&) const = default;
};

struct UpsertResult {
    std::string body;
    bool now_empty = false;
};

// Tells whether the line is a fence delimiter and updates the state.
bool observe_fence_line(CodeFenceState& state, std::string_view line) noexcept;

// The label of an opening line (escapes undone), or none.
std::optional<std::string> parse_secret_fence_label(std::string_view line);
// The opening line of a block with that label (`\` and `]` escaped), without its line feed.
std::string secret_opening_line(std::string_view label);

// The (key, value) of a field line, or none for a plain line.
std::optional<SecretField> parse_secret_field_line(std::string_view line);
// Whether a field line can carry `name` as its key and read it back the same: one or more ASCII
// letters, digits, spaces, hyphens, full stops and underscores, with no space at either end (a
// field line's key is read trimmed).
bool is_secret_field_name(std::string_view name) noexcept;

// Labels of every opening line outside code fences, in line order (repeats kept).
std::vector<std::string> list_secret_labels(std::string_view body);

std::optional<SecretBlockLines> find_secret_block_lines(std::string_view body, std::string_view label);

std::vector<SecretBlock> parse_secret_blocks(std::string_view body);

// True when some line outside code fences is an opening line.
bool contains_secret_block(std::string_view text);

// Readers without the right to see secrets get every block's contents as "[REDACTED]".
std::string redact_secret_blocks(std::string_view body);
// True when no line can open a block and none ends in a CR: the redaction is the body itself,
// less its last line feed.
bool redacts_to_itself(std::string_view body);

std::expected<UpsertResult, SecretBlockErrorKind> upsert_secret_block(std::string_view body, std::string_view label,
                                                                      std::span<const SecretField> fields,
                                                                      std::span<const std::string> delete_fields,
                                                                      bool upsert);

// True when the body holds no block and only blank lines or headings.
bool body_is_effectively_empty(std::string_view body);

// The stored form: every closed block's inner text becomes one "enc:v1:" line under the
// 32-byte vault key; sealed blocks and fenced text stay as written, and so does the body's
// final line break.
PageResult<std::string> encrypt_secret_blocks(std::string_view body, std::span<const std::uint8_t> key);
// Every block that opens with the key in plain form; others keep their ciphertext.
std::string decrypt_secret_blocks(std::string_view body, std::span<const std::uint8_t> key);

// A whole body as one "enc:v1:" value, and back.
PageResult<std::string> encrypt_full_body(std::string_view body, std::span<const std::uint8_t> key);
PageResult<std::string> decrypt_full_body(std::string_view body, std::span<const std::uint8_t> key);

SearchDocument build_search_document(const Page& page);

}  // namespace nuvrel::pages
