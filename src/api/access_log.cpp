#include "api/access_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "api/http.hpp"
#include "base/files.hpp"
#include "pages/internal_records.hpp"

namespace nuvrel::api {
namespace fs = std::filesystem;

std::string access_entry_json(const AccessEntry& e) {
    using J = nlohmann::ordered_json;
    J j;
    j["ts"] = e.ts.to_rfc3339();
    j["client_id"] = e.client_id;
    j["client_name"] = e.client_name;
    j["scope"] = e.scope ? J(std::string(vault::scope_text(*e.scope))) : J(nullptr);
    j["action"] = e.action;
    j["method"] = e.method;
    j["target"] = e.target;
    j["status"] = e.status;
    j["duration_ms"] = e.duration_ms;
    return json_text(j);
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

namespace {

// Deletes every month file past the newest `keep`; one already gone counts as deleted.
std::expected<void, base::IoError> prune(const fs::path& vault_dir, std::uint32_t retention) {
    const std::size_t keep = retention == 0 ? 1 : retention;
    auto months = list_access_log_files(vault_dir);
    if (!months) return std::unexpected(months.error());
    for (std::size_t i = keep; i < months->size(); ++i) {
        if (::unlink(access_log_file_path(vault_dir, (*months)[i]).c_str()) != 0 && errno != ENOENT)
            return std::unexpected(base::IoError::from_errno(errno));
    }
    return {};
}

}  // namespace

std::expected<void, base::IoError> append_access_entry(const fs::path& vault_dir, const AccessEntry& entry,
                                                       std::uint32_t retention_months) {
    const fs::path dir = access_log_dir(vault_dir);
    struct stat st {};
    // An existing log folder lies inside the internal folder, so both are in place already.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (auto r = pages::ensure_internal_dir(vault_dir); !r) return r;
        if (auto r = base::ensure_private_dir(dir); !r) return r;
    }

    const fs::path file = access_log_file_path(vault_dir, entry.ts.format("%Y-%m"));
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    // Only the append that creates the month's file prunes; one that loses the race to create it
    // appends to the winner's file.
    bool is_new = false;
    base::FileHandle handle(::open(file.c_str(), kFlags));
    if (handle.fd() < 0 && errno == ENOENT) {
        auto created = base::create_new_file(file, {.append = true});
        if (created) {
            handle = std::move(*created);
            is_new = true;
        } else if (created.error().os_code == EEXIST) {
            handle = base::FileHandle(::open(file.c_str(), kFlags));
        } else {
            return std::unexpected(created.error());
        }
    }
    if (handle.fd() < 0) return std::unexpected(base::IoError::from_errno(errno));

    std::expected<void, base::IoError> pruned;
    if (is_new) pruned = prune(vault_dir, retention_months);

    std::string line = access_entry_json(entry);
    line.push_back('\n');
    // One appending write per line, so concurrent writers never interleave inside a line.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    if (auto w = handle.write_all({bytes, line.size()}); !w) return w;
    if (auto c = handle.close(); !c) return c;
    return pruned;
}

}  // namespace nuvrel::api
