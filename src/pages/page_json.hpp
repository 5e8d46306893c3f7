#pragma once
// JSON forms of pages for modules that build larger JSON replies around them.
#include <nlohmann/json_fwd.hpp>

#include "pages/page.hpp"

namespace nuvrel::pages {

// The PageMeta object: keys in file order, under the file's presence rules.
nlohmann::ordered_json page_meta_object(const PageMeta& meta);
// Writes the member "meta" into an object being built.
void page_meta_to_json(nlohmann::ordered_json& object, const PageMeta& meta);
nlohmann::ordered_json page_object(const Page& page);
nlohmann::ordered_json page_list_entry_object(const PageListEntry& entry);

}  // namespace nuvrel::pages
