#pragma once
// The duplicate finder: secret blocks that describe one credential twice, in groups. Two blocks
// that both name a site are one when the hosts are one (and the user names, where both have one);
// otherwise by nearly equal labels, or one user name under fairly similar labels.
// Blocks are read by our own block reader, sites' hosts through browser/url_site.hpp; labels are
// compared by Jaro-Winkler against each seed.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace nuvrel::utilities {

// One block as its own reader sees it: keys lower-cased, values trimmed and never empty.
struct BlockFields {
    std::string label;  // as written between "[" and the first "]", escapes kept
    std::map<std::string, base::SecretString> fields;
};

struct DuplicateEntry {
    std::string page_title;
    std::string page_path;
    std::string label;
    std::optional<std::string> username;  // "username", else "user", else "email"
    std::optional<std::string> url;       // "url", else "site", else "domain"; as written
};

struct DuplicateGroup {
    std::string key;  // the first entry's label
    std::vector<DuplicateEntry> entries;
};

// The closed blocks of a decrypted body in order; fenced text is not read.
std::vector<BlockFields> collect_block_fields(std::string_view body);

// Jaro-Winkler over Unicode scalar values (the texts as given, no case folding).
double jaro_winkler(std::string_view a, std::string_view b);

// Each free entry in scan order seeds a group of the later free entries that match it.
std::vector<DuplicateGroup> group_duplicates(const std::vector<DuplicateEntry>& entries);

// The entries of every page whose stored body holds a block opener, in scan order.
std::vector<DuplicateEntry> collect_duplicate_entries(const std::filesystem::path& vault_dir,
                                                      std::span<const std::uint8_t> key);

// {"groups":[{"key","entries":[{"page_title","page_path","label","username","url"}]}]}
std::string duplicate_report_json(const std::vector<DuplicateGroup>& groups);

}  // namespace nuvrel::utilities
