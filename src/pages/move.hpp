#pragma once
// Moving a page file into another folder, with the attachments it links to.
#include <filesystem>
#include <string_view>

#include "base/clock.hpp"
#include "pages/page.hpp"

namespace nuvrel::pages {

// Moves the page at a caller's page path into `new_folder` (created when missing), setting
// `folder` and updated_at. No page is ever lost: a page already in that folder is rewritten
// in place, a same-named file there makes the page take the next free "-N" name, and when the
// old file cannot be removed the new one is taken back. Attachments the body links under
// "](_media/" are copied into the new folder's _media when the front-matter folder changes.
PageResult<Page> move_page_file(const std::filesystem::path& vault_dir, std::string_view page_path,
                                std::string_view new_folder, const base::Clock& clock = base::system_clock());

// The same for a page file already found by a walk of our own (`source` inside the vault,
// `source_relative` its vault-relative path); the page-path rules are not applied again.
PageResult<Page> move_page_file_at(const std::filesystem::path& vault_dir, const std::filesystem::path& source,
                                   std::string_view source_relative, std::string_view new_folder,
                                   const base::Clock& clock = base::system_clock());

}  // namespace nuvrel::pages
