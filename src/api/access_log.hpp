#pragma once
// The vault's access log: monthly files of JSON lines in `.securenotes/internal/access`, one
// line per request, thinned to the retention when a new month's file begins.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "base/time.hpp"
#include "vault/clients.hpp"

namespace nuvrel::api {

struct AccessEntry {
    base::UtcDateTime ts;
    std::string client_id;
    std::string client_name;
    std::optional<vault::ClientScope> scope;
    std::string action;
    std::string method;
    std::string target;
    std::uint16_t status = 0;
    std::uint64_t duration_ms = 0;
};

std::string access_entry_json(const AccessEntry& e);  // compact, no line feed
std::filesystem::path access_log_dir(const std::filesystem::path& vault_dir);
std::filesystem::path access_log_file_path(const std::filesystem::path& vault_dir, std::string_view month);
// Months "YYYY-MM", newest first; a missing folder gives none.
std::expected<std::vector<std::string>, base::IoError> list_access_log_files(const std::filesystem::path& vault_dir);
// Appends the line; the first append of a month prunes to `retention_months` files (0 acts as
// 1). A failed prune is answered after the line was written.
std::expected<void, base::IoError> append_access_entry(const std::filesystem::path& vault_dir, const AccessEntry& entry,
                                                       std::uint32_t retention_months);

}  // namespace nuvrel::api
