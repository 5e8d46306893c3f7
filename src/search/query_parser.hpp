#pragma once
// Our query language, parsed into a small tree that the index turns into an engine query.
//
//   words           all must match (AND is the default)
//   a OR b          either; AND and juxtaposition bind tighter than OR
//   a AND b         both (same as "a b")
//   NOT a, -a       exclusion; +a marks a required word (the default anyway)
//   "a b"           phrase; "a b"* makes the last word a prefix
//   word*           prefix
//   ( ... )         grouping
//   field:word, field:"a b", field:word*   for the eight fields of the index
//
// Operators are upper-case only; "and" is an ordinary word. Words are cut and folded by
// the index's analyser, so "foo-bar" is the phrase "foo bar".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_error.hpp"

namespace nuvrel::search {

enum class Field : std::uint8_t { PageId, Title, Content, Tags, SecretLabels, Folder, Path, HasSecrets };

// Raw fields hold their whole value as one term; the others are analysed word fields.
bool is_raw_field(Field f) noexcept;
std::string_view field_name(Field f) noexcept;
std::optional<Field> field_by_name(std::string_view name) noexcept;

struct QueryNode {
    enum class Kind : std::uint8_t {
        Empty,    // contributes nothing (a word without letters or digits)
        Nothing,  // matches no page
        Match,    // words in a field (or the default fields)
        And,
        Or,
        Not,
    };
    Kind kind = Kind::Empty;
    std::optional<Field> field;       // Match: absent means title, tags, secret_labels, content
    std::vector<std::string> words;   // Match: analysed words, or the one raw value of a raw field
    bool prefix = false;              // Match: the last word matches as a prefix
    std::vector<QueryNode> children;  // And, Or: the operands; Not: exactly one
};

struct ParseOptions {
    // Treat the query's last whitespace-separated word, when it is a plain word, as the
    // beginning of a word still being typed.
    bool prefix_last_word = false;
};

std::expected<QueryNode, SearchError> parse_query(std::string_view text, ParseOptions options = {});

// A readable form of the tree, for tests and diagnostics: (and (or …) (not …)) with
// matches as title:"a b"* or *:"a".
std::string describe_query(const QueryNode& node);

}  // namespace nuvrel::search
