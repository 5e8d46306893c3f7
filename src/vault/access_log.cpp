/*
 * Turns access entries into JSON text and maps months to the log's file names and back. The text
 * is made in two ways, through a JSON tree and by direct appending, which must agree in keys,
 * order and null handling, so a new field belongs in both. The month taken out of a file name when
 * listing is the same text from which the path function builds that name.
 */
#include "vault/access_log.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/json_text.hpp"
#include "pages/internal_records.hpp"

namespace nuvrel::vault {
namespace fs = std::filesystem;

std::string access_entry_json_reference(const AccessEntry& e) {
    using J = nlohmann::ordered_json;
    J j;
    j["ts"] = e.ts.to_rfc3339();
    j["client_id"] = e.client_id;
    j["client_name"] = e.client_name;
    j["scope"] = e.scope ? J(std::string(scope_text(*e.scope))) : J(nullptr);
    j["action"] = e.action;
    j["method"] = e.method;
    j["target"] = e.target;
    j["status"] = e.status;
    j["duration_ms"] = e.duration_ms;
    return base::json::compact(j);
}

std::string access_entry_json(const AccessEntry& e) {
    using base::json::append_json_number;
    using base::json::append_json_string;
    std::string out;
    // A starting size with 160 bytes set aside for keys, punctuation and the short values; the
    // string still grows if escaping needs more.
    out.reserve(160 + e.client_id.size() + e.client_name.size() + e.action.size() + e.target.size());
    out += "{\"ts\":";
    append_json_string(out, e.ts.to_rfc3339());
    out += ",\"client_id\":";
    append_json_string(out, e.client_id);
    out += ",\"client_name\":";
    append_json_string(out, e.client_name);
    out += ",\"scope\":";
    // The key is written even without a scope, with null as its value, as in the tree version.
    if (e.scope)
        append_json_string(out, scope_text(*e.scope));
    else
        out += "null";
    out += ",\"action\":";
    append_json_string(out, e.action);
    out += ",\"method\":";
    append_json_string(out, e.method);
    out += ",\"target\":";
    append_json_string(out, e.target);
    out += ",\"status\":";
    append_json_number(out, e.status);
    out += ",\"duration_ms\":";
    append_json_number(out, e.duration_ms);
    out += '}';
    return out;
}

fs::path access_log_dir(const fs::path& vault_dir) {
    return pages::internal_dir(vault_dir) / "access";
}

fs::path access_log_file_path(const fs::path& vault_dir, std::string_view month) {
    return access_log_dir(vault_dir) / ("access-" + std::string(month) + ".jsonl");
}

std::expected<std::vector<std::string>, base::IoError> list_access_log_files(const fs::path& vault_dir) {
    std::error_code ec;
    fs::directory_iterator it(access_log_dir(vault_dir), ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
        return std::unexpected(base::IoError::from_errno(ec.value()));
    }
    std::vector<std::string> months;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failure while walking the folder ends the listing, and the months found so far are
        // still returned.
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The prefix takes 7 characters, the month 7 and the suffix 6, which makes 20. In
        // "access-2024-05.jsonl" the month starts at index 7 and its hyphen stands at index 11.
        if (name.size() == 20 && name.starts_with("access-") && name.ends_with(".jsonl") && name[11] == '-')
            months.push_back(name.substr(7, 7));
    }
    // Year first and fixed width make text order the same as date order, so the reversed list
    // starts with the newest month.
    std::sort(months.begin(), months.end());
    std::reverse(months.begin(), months.end());
    return months;
}

}  // namespace nuvrel::vault
