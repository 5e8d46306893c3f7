#include "api/access_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "pages/internal_records.hpp"

namespace nuvrel::api {
namespace fs = std::filesystem;
using vault::access_log_dir;
using vault::access_log_file_path;

namespace {

// Deletes every month file past the newest `keep`; one already gone counts as deleted.
std::expected<void, base::IoError> prune(const fs::path& vault_dir, std::uint32_t retention) {
    const std::size_t keep = retention == 0 ? 1 : retention;
    auto months = vault::list_access_log_files(vault_dir);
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
    int fd = ::open(file.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0)
            is_new = true;
        else if (errno == EEXIST)
            fd = ::open(file.c_str(), kFlags);
    }
    if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
    base::FileHandle handle(fd);

    std::expected<void, base::IoError> pruned;
    if (is_new) {
        if (::fchmod(fd, 0600) != 0) return std::unexpected(base::IoError::from_errno(errno));
        pruned = prune(vault_dir, retention_months);
    }

    std::string line = vault::access_entry_json(entry);
    line.push_back('\n');
    // One appending write per line, so concurrent writers never interleave inside a line.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    if (auto w = handle.write_all({bytes, line.size()}); !w) return w;
    if (auto c = handle.close(); !c) return c;
    return pruned;
}

}  // namespace nuvrel::api
