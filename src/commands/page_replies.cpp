#include "commands/page_replies.hpp"

#include <fmt/format.h>

#include "base/expected.hpp"

namespace nuvrel::commands {

std::unexpected<std::string> page_error_message(pages::PageError error) {
    return std::unexpected(error.to_string());
}

Outcome respond_page_result(const pages::PageResult<pages::Page>& result) {
    if (!result) return page_error_message(result.error());
    auto json = pages::page_to_json(*result);
    NUVREL_CHECK(json);
    return std::move(*json);
}

Outcome respond_versioned_page(const pages::PageResult<pages::Page>& result, std::string_view version) {
    auto reply = respond_page_result(result);
    NUVREL_CHECK(reply);
    // The version is hex digits: written as it is, after the object's last member.
    reply->insert(reply->size() - 1, fmt::format(",\"version\":\"{}\"", version));
    return reply;
}

}  // namespace nuvrel::commands
