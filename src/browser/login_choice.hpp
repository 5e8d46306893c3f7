#pragma once
// Which secret block of a page a browser login fills in, and the site it belongs to.
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "browser/url_site.hpp"
#include "pages/secret.hpp"

namespace nuvrel::browser {

// The first field keyed exactly "url", else "site", else "website"; its value unchanged.
std::optional<std::string_view> block_url_field(std::span<const pages::SecretField> fields);
// Each key once, in byte order; a repeated key keeps its last value.
std::map<std::string, base::SecretString> fields_to_map(std::span<const pages::SecretField> fields);
const pages::SecretBlock* find_block_by_label(std::span<const pages::SecretBlock> blocks, std::string_view label);
std::vector<const pages::SecretBlock*> blocks_matching_host(std::span<const pages::SecretBlock* const> candidates,
                                                            std::string_view host);

struct ChosenLogin {
    std::string label;
    std::map<std::string, base::SecretString> fields;
};
// By label when given; otherwise the one block with a "password" field, or among several the one
// whose URL field has `host`. The error is the refusal's text.
std::expected<ChosenLogin, std::string> select_login_block(std::span<const pages::SecretBlock> blocks,
                                                           std::optional<std::string_view> label,
                                                           std::optional<std::string_view> host);

}  // namespace nuvrel::browser
