#include "support/files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/tree_watcher.hpp"

namespace nuvrel::testing {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> slurp_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool spit(const std::filesystem::path& p, std::string_view bytes) {
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

bool spit(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
    return spit(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool kernel_reports_every_change_under(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::canonical(dir, ec) != dir || ec) return false;
    for (std::filesystem::path p = dir;; p = p.parent_path()) {
        if (!platform::TreeWatcher::reports_all_changes(p)) return false;
        if (p == p.root_path()) return true;
    }
}

}  // namespace nuvrel::testing
