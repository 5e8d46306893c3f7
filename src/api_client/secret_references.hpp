#pragma once
// Secret references: the short texts that name one field of one secret block on one page, so
// configuration files carry the reference instead of the value. The API's secret routes write them,
// the command line and the MCP server read them back; the reading side names what is wrong in each
// error text.
//
//   nuvrel://secret/<page>?block=<label>#<field>     (or without "?block=" when no label)
//
// Each part is percent-encoded byte by byte except RFC 3986's unreserved characters and "/".
#include <cstddef>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace nuvrel::api_client {

// Upper-case escapes ("%C3%A9"); a space is "%20", never "+".
std::string percent_encode_reference(std::string_view text);

std::string format_secret_reference(std::string_view page, std::optional<std::string_view> label,
                                    std::string_view field);
std::string secret_reference_for(std::string_view page, std::string_view label, std::string_view field);

// The reference of the block with an empty field name: it ends in "#".
std::string secret_reference_prefix(std::string_view page, std::string_view label);

struct SecretReference {
    std::string page;
    std::optional<std::string> block;
    std::string field;
};

struct FoundSecretReference {
    std::size_t start = 0;
    std::size_t end = 0;
    SecretReference reference;
};

// One block of a GET /api/pages/{page}/secret reply: its label and its text fields by name.
struct ReplySecretBlock {
    std::string label;
    std::map<std::string, base::SecretString> fields;
};

std::expected<SecretReference, std::string> parse_secret_reference(std::string_view text);
std::expected<std::string, std::string> percent_decode_reference(std::string_view component);
std::expected<std::vector<FoundSecretReference>, std::string> find_secret_references(std::string_view text);
std::expected<std::vector<ReplySecretBlock>, std::string> secret_value_from_reply(const nlohmann::ordered_json& reply);
// "page P has no secret block 'L'": the answer wherever a label names no block of the page.
std::string no_secret_block_text(std::string_view page, std::string_view label);
std::expected<base::SecretString, std::string> select_secret_field(const SecretReference& ref,
                                                                   const std::vector<ReplySecretBlock>& blocks);

}  // namespace nuvrel::api_client
