#pragma once
// The two shared answers of the page commands: the page reply {"meta","content","path"} and
// the error reply, the page error's display text as it stands.
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "pages/page.hpp"

namespace nuvrel::commands {

// The error answer of a command whose body failed with a page error.
std::unexpected<std::string> page_error_message(pages::PageError error);

// The page reply for a page (its body must already be plaintext), or the error reply.
Outcome respond_page_result(const pages::PageResult<pages::Page>& result);
// The window's page reply: the page reply with "version", the version of the file it stands
// for, which the window's next save names.
Outcome respond_versioned_page(const pages::PageResult<pages::Page>& result, std::string_view version);

}  // namespace nuvrel::commands
