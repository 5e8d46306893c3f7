#pragma once
// The vault's access log: monthly files of JSON lines in `.securenotes/internal/access`, one line
// per request. The format and the files' names; the local API and the SSH agent write the lines,
// the desktop and the command line read them back.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/time.hpp"
#include "vault/clients.hpp"

namespace nuvrel::vault {

struct AccessEntry {
    base::UtcDateTime ts;
    std::string client_id;
    std::string client_name;
    std::optional<ClientScope> scope;
    std::string action;
    std::string method;
    std::string target;
    std::uint16_t status = 0;
    std::uint64_t duration_ms = 0;
};

std::string access_entry_json(const AccessEntry& e);  // compact, no line feed
// The same text through a JSON tree: the reference the direct writing is tested against.
std::string access_entry_json_reference(const AccessEntry& e);
std::filesystem::path access_log_dir(const std::filesystem::path& vault_dir);
std::filesystem::path access_log_file_path(const std::filesystem::path& vault_dir, std::string_view month);
// Months "YYYY-MM", newest first; a missing folder gives none.
std::expected<std::vector<std::string>, base::IoError> list_access_log_files(const std::filesystem::path& vault_dir);

}  // namespace nuvrel::vault
