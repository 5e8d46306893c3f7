#pragma once
// Advice for agents that store credentials: the browser extension fills a login from fields
// named "username" or "email" and "password", so other names, or an identity and a secret in
// one value, keep autofill from working. Pure and never failing; the store goes ahead anyway.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvrel::api {

// (name, value) in ascending byte order of the names, names unique.
using FieldPair = std::pair<std::string_view, std::string_view>;

// The warning lines in the order: several credentials, combined values, alias names, the
// missing counterpart. Empty when there is nothing to say.
std::vector<std::string> autofill_warnings(std::span<const FieldPair> fields);

// Some pair with a non-empty value has one of the normalised names.
bool has_field_named(std::span<const FieldPair> fields, std::span<const std::string_view> names);
// The value reads like "someone@example.com / secret".
bool holds_identity_and_secret(const FieldPair& field);
// "password" or "username" for a name that stands in for one (already normalised).
std::optional<std::string_view> alias_canonical_name(std::string_view normalised);

// Trimmed of white space, then lower-cased.
std::string normalised_field_name(std::string_view name);
// The name in double quotes with `"` `\` and tab escaped and non-printable characters as \u{..}.
std::string quoted_field_name(std::string_view name);

}  // namespace nuvrel::api
