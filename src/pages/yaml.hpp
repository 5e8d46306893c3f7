#pragma once
// The page model's YAML: a node tree read from libyaml events (aliases refused, depth
// limited) and the emitter of front-matter texts.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::pages::yaml {

struct Mark {
    std::size_t line = 0;  // 1-based
    std::size_t column = 0;
};

struct Node {
    enum class Kind { Scalar, Sequence, Mapping };
    Kind kind = Kind::Scalar;
    std::string value;        // scalars
    bool plain = false;       // plain style, no explicit tag: resolved by the core schema
    std::vector<Node> items;  // sequence items; mapping keys and values alternating
    Mark mark;

    // An unquoted "~", "null", "Null", "NULL" or empty value.
    bool is_null() const noexcept;
};

inline constexpr int kMaxDepth = 128;

// Reads exactly one document. Errors carry "at line L column C" where known.
std::expected<Node, std::string> parse_document(std::string_view text, int max_depth = kMaxDepth);

// A node of the flat layout below, read in place: its texts are views into the text read, and
// a single-quoted text is given as written between its quotes (`escaped` when it doubles a
// quote, which text() then undoes). Marks are not set.
struct FlatNode {
    Node::Kind kind = Node::Kind::Scalar;
    std::string_view value;
    bool plain = false;
    bool escaped = false;
    std::vector<FlatNode> items;  // as in Node
    Mark mark;

    bool is_null() const noexcept;
    std::string text() const;  // the scalar's value
};

// The layout our emitter writes for front matter, read without libyaml: after a line feed,
// one "key: value" per line with plain or one-line single-quoted values, "- value" lists under
// an empty "key:", and "{}" / "[]". Anything else (or any doubt) gives nothing, so the caller
// reads the text with parse_document, which gives the same tree wherever this one gives one.
std::optional<FlatNode> parse_flat_view(std::string_view text);
// The same into `root`, whose items' room is kept (a reader of thousands reuses one); false
// where the above gives nothing, `root` then left in no particular state.
bool parse_flat_view(std::string_view text, FlatNode& root);
// The same as a tree of its own.
std::optional<Node> parse_flat_document(std::string_view text);

// A character written as itself inside a scalar: printable for libyaml, and none of the line
// breaks of older YAML (NEL, LS, PS) nor the byte order mark.
bool is_plain_printable(char32_t c) noexcept;

// True for the six boolean spellings of the core schema.
bool is_bool_spelling(std::string_view s, bool* value = nullptr) noexcept;

// True when a core-schema reader would resolve the plain text as null, a boolean, an
// integer, a float, infinity or not-a-number (so it must be quoted to stay a text).
bool resolves_as_non_text(std::string_view s) noexcept;

// Appends a text written as a value after "key: " or "- " (with its line end). Multi-line
// texts become literal blocks indented by `indent` + 2 spaces where YAML allows.
// `needs_final_break` is set when the value was a block ending in a line feed: written last,
// such a block needs one more line end, since the line end before "---" is not part of it.
void emit_value(std::string& out, std::string_view text, std::size_t indent, bool* needs_final_break);
// Appends a text written as a mapping key (never a block scalar).
void emit_key(std::string& out, std::string_view text);

}  // namespace nuvrel::pages::yaml
