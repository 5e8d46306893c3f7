#pragma once
// The standard reason phrases of HTTP status codes, as error texts name them.
#include <string_view>

namespace nuvrel::base {

// "Not Found" for 404; a code without a standard phrase gives "<unknown status code>".
std::string_view http_reason_phrase(long status) noexcept;

}  // namespace nuvrel::base
