#pragma once
// Secret references: the short texts that name one field of one secret block on one page, so
// configuration files carry the reference instead of the value. Pure text work; never fails.
//
//   nuvrel://secret/<page>?block=<label>#<field>     (or without "?block=" when no label)
//
// Each part is percent-encoded byte by byte except RFC 3986's unreserved characters and "/".
#include <optional>
#include <string>
#include <string_view>

namespace nuvrel::api {

// Upper-case escapes ("%C3%A9"); a space is "%20", never "+".
std::string percent_encode_reference(std::string_view text);

std::string format_secret_reference(std::string_view page, std::optional<std::string_view> label,
                                    std::string_view field);
std::string secret_reference_for(std::string_view page, std::string_view label, std::string_view field);

// The reference of the block with an empty field name: it ends in "#".
std::string secret_reference_prefix(std::string_view page, std::string_view label);

}  // namespace nuvrel::api
