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
// 1). A failed prune is answered after the line was written.
std::expected<void, base::IoError> append_access_entry(const std::filesystem::path& vault_dir, const AccessEntry& entry,
                                                       std::uint32_t retention_months);

}  // namespace nuvrel::api
