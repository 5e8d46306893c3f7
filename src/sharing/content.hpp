#pragma once
// What a share takes out of a page, and the page body an imported secret becomes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "sharing/package.hpp"

namespace nuvrel::sharing {

// Image embeds into the vault's "_media/" folder become "[Image: alt]" ("[Image]" without alt
// text): the recipient has no copy of the vault's media.
std::string page_share_content(std::string_view text);

// The inner lines of the first block whose label, as written, equals `label`; none without one.
std::optional<std::string> find_shared_secret_body(std::string_view text, std::string_view label);

// One field per non-blank line, split at its first colon; a line without one is a value alone.
std::vector<SecretField> parse_shared_secret_fields(std::string_view block);

// The plaintext body of a page holding one secret block, label and fields escaped so that
// they read back as given. A label, key or value holding a line break or a control character
// other than tab is refused: it would put received text outside the block.
std::optional<base::SecretString> compose_secret_body(std::string_view label, const std::vector<SecretField>& fields);

}  // namespace nuvrel::sharing
