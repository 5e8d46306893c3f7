#include "vault/access_log.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "pages/internal_records.hpp"

namespace nuvrel::vault {
namespace fs = std::filesystem;

std::string access_entry_json(const AccessEntry& e) {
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
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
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
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.size() == 20 && name.starts_with("access-") && name.ends_with(".jsonl") && name[11] == '-')
            months.push_back(name.substr(7, 7));
    }
    std::sort(months.begin(), months.end());
    std::reverse(months.begin(), months.end());
    return months;
}

}  // namespace nuvrel::vault
