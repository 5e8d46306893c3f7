#include "pages/export_guard.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

namespace nuvrel::pages {
namespace {

// The target with its existing part resolved through links and the missing tail appended as
// named; none when the tail holds "..", which could climb back through a link once the missing
// folders existed.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (ec) abs = p;
    std::vector<std::filesystem::path> tail;
    for (std::filesystem::path cur = abs;; cur = cur.parent_path()) {
        auto c = std::filesystem::canonical(cur, ec);
        if (!ec) {
            for (auto t = tail.rbegin(); t != tail.rend(); ++t) c /= *t;
            return c;
        }
        if (!cur.has_relative_path()) return abs.lexically_normal();
        tail.push_back(cur.filename());
        if (tail.back() == "..") return std::nullopt;
    }
}

}  // namespace

std::expected<void, PageError> ensure_export_outside_vault(const std::filesystem::path& vault_dir,
                                                           const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::path vault = std::filesystem::canonical(vault_dir, ec);
    if (ec) vault = vault_dir;
    const auto dest = resolved(target);
    if (!dest) return std::unexpected(PageError::crypto(std::string(kExportIntoVaultRefusal)));
    std::vector<std::filesystem::path> v, d;
    for (const auto& part : vault)
        if (!part.empty()) v.push_back(part);
    for (const auto& part : *dest)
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
