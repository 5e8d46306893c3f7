#include "commands/page_replies.hpp"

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

}  // namespace nuvrel::commands
