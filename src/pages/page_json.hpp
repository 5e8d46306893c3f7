#pragma once
// JSON forms of pages for modules that build larger JSON replies around them.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pages/page.hpp"

namespace nuvrel::pages {

// The PageMeta object: keys in file order, under the file's presence rules.
nlohmann::ordered_json page_meta_object(const PageMeta& meta);
// Writes the member "meta" into an object being built.
void page_meta_to_json(nlohmann::ordered_json& object, const PageMeta& meta);
nlohmann::ordered_json page_object(const Page& page);
nlohmann::ordered_json page_list_entry_object(const PageListEntry& entry);

// The same objects written straight into `out`, byte for byte as the objects above dump compact
// (invalid UTF-8 replaced): a listing of thousands of pages never becomes a tree.
void append_page_meta_json(std::string& out, const PageMeta& meta);
void append_page_json(std::string& out, const Page& page);
void append_page_list_entry_json(std::string& out, const PageListEntry& entry);
// The same of an entry's parts, where no entry is made of them.
void append_page_list_entry_json(std::string& out, const PageMeta& meta, std::string_view path,
                                 std::string_view snippet);
// Where a list entry's text (as written above) puts its page in the side bar: its folder, as the
// JSON string written (quotes and escapes kept: one folder, one text), and whether it is archived.
struct ListedPlace {
    std::string_view folder;
    bool archived = false;
};
ListedPlace listed_place_of(std::string_view entry);
// The JSON array of the entries, in their order.
std::string page_list_json(const std::vector<PageListEntry>& entries);

}  // namespace nuvrel::pages
