#pragma once
// Reading the access log back, newest first: month files newest first, each read last line
// first. Damaged lines are left out; nothing is written or repaired.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "vault/access_log.hpp"

namespace nuvrel::vault {

// One line as the writer leaves it; none for an empty, cut-short or ill-typed line, a key
// given twice or anything but white space after the object.
std::optional<AccessEntry> parse_access_line(std::string_view line);

// The entries of one month ("YYYY-MM") whose client id equals `client` (all without one),
// last line first. A missing file has none; reading stops at a line that is not UTF-8.
std::expected<std::vector<AccessEntry>, base::IoError> read_access_log_file(const std::filesystem::path& vault_dir,
                                                                            std::string_view month,
                                                                            const std::optional<std::string>& client);

// At most `limit` entries, newest first; months past the one that fills the limit stay unread.
std::expected<std::vector<AccessEntry>, base::IoError> read_access_log_entries(
    const std::filesystem::path& vault_dir, std::size_t limit, const std::optional<std::string>& client);

// The reply form: a JSON array of entries in the writer's key order.
std::string access_entries_json(const std::vector<AccessEntry>& entries);

}  // namespace nuvrel::vault
