#include "pages/export_guard.hpp"

#include <algorithm>
#include <system_error>

namespace nuvrel::pages {
namespace {

std::filesystem::path resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (ec) abs = p;
    auto c = std::filesystem::weakly_canonical(abs, ec);
    if (ec) return abs.lexically_normal();
    return c;
}

}  // namespace

std::expected<void, PageError> ensure_export_outside_vault(const std::filesystem::path& vault_dir,
                                                           const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::path vault = std::filesystem::canonical(vault_dir, ec);
    if (ec) vault = vault_dir;
    const std::filesystem::path dest = resolved(target);
    std::vector<std::filesystem::path> v, d;
    for (const auto& part : vault)
        if (!part.empty()) v.push_back(part);
    for (const auto& part : dest)
        if (!part.empty()) d.push_back(part);
    if (d.size() >= v.size() && std::equal(v.begin(), v.end(), d.begin()))
        return std::unexpected(PageError::crypto(std::string(kExportIntoVaultRefusal)));
    return {};
}

std::string guard_csv_cell(std::string_view cell) {
    if (!cell.empty()) {
        switch (cell.front()) {
            case '\t':
            case '\r':
            case '+':
            case '-':
            case '=':
            case '@':
                return "'" + std::string(cell);
        }
    }
    return std::string(cell);
}

}  // namespace nuvrel::pages
