#pragma once
// Writing the vault's access log (format and files in vault/access_log.hpp): one line per request,
// the month's files thinned to the retention when a new month's file begins.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/io_error.hpp"
#include "vault/access_log.hpp"

namespace nuvrel::api {

using vault::AccessEntry;

// Appends the line; the first append of a month prunes to `retention_months` files (0 acts as
// 1). A failed prune is answered after the line was written. The month's file stays open for the
// next line while its name still leads to it, as the vault files' watch tells (a look at the name
// where it cannot); no line is flushed to the disk on its own.
std::expected<void, base::IoError> append_access_entry(const std::filesystem::path& vault_dir, const AccessEntry& entry,
                                                       std::uint32_t retention_months);
// The same, opening and closing the file for each line: the reference the kept file is tested against.
std::expected<void, base::IoError> append_access_entry_reopening(const std::filesystem::path& vault_dir,
                                                                 const AccessEntry& entry,
                                                                 std::uint32_t retention_months);

}  // namespace nuvrel::api
