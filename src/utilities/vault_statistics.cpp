/*
 * Computes the vault's totals in one pass over the loaded pages and writes them as JSON. Folder
 * and tag texts go through one counting helper, whose number of rows gives the distinct totals and
 * whose rows become the lists of the report. Averages, ordering and the cut to the top tags follow
 * after the pass.
 */
#include "utilities/vault_statistics.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "base/json_text.hpp"
#include "pages/listing.hpp"
#include "pages/secret.hpp"

namespace nuvrel::utilities {
namespace vault_statistics_detail {
namespace {

constexpr std::size_t kTopTagCount = 20;

// Counts by text, remembering the order of first sight so the report reads the same each call.
struct OrderedCounts {
    // Holds each text's index into the items: adding "a", "b", "a" leaves a=0, b=1 here and the
    // items (a,2), (b,1).
    std::unordered_map<std::string, std::size_t> at;
    std::vector<std::pair<std::string, std::uint64_t>> items;
    void add(const std::string& key) {
        auto [it, fresh] = at.try_emplace(key, items.size());
        if (fresh) items.emplace_back(key, 0);
        ++items[it->second].second;
    }
};

}  // namespace
}  // namespace vault_statistics_detail

VaultStatsReport compute_vault_stats(const std::filesystem::path& vault_dir) {
    vault_statistics_detail::OrderedCounts folders, tags;
    VaultStatsReport r;
    for (const pages::Page& page : pages::load_all_pages(vault_dir)) {
        ++r.total_pages;
        folders.add(page.meta.folder);
        for (const auto& t : page.meta.tags) tags.add(t);
        r.total_secrets += pages::list_secret_labels(page.content).size();
        // With an error code the size query does not throw. A page file whose size cannot be read
        // still counts as a page and adds no bytes.
        std::error_code ec;
        const auto size = std::filesystem::file_size(vault_dir / page.path, ec);
        if (!ec) r.total_size_bytes += size;
    }
    // Both totals must be taken before the items are moved out, and the tag total also before the
    // list is cut, or it could not pass 20.
    r.total_folders = folders.items.size();
    r.total_tags = tags.items.size();
    r.pages_by_folder = std::move(folders.items);
    r.avg_secrets_per_page =
        r.total_pages > 0 ? static_cast<double>(r.total_secrets) / static_cast<double>(r.total_pages) : 0.0;
    r.top_tags = std::move(tags.items);
    // Stable, so tags with equal counts stay in order of first sight, which also decides which of
    // them survive the cut.
    std::stable_sort(r.top_tags.begin(), r.top_tags.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (r.top_tags.size() > vault_statistics_detail::kTopTagCount)
        r.top_tags.resize(vault_statistics_detail::kTopTagCount);
    return r;
}

std::string vault_stats_json(const VaultStatsReport& r) {
    using J = nlohmann::ordered_json;
    J by_folder = J::object();
    // The folder texts are distinct, so no key overwrites another, and the ordered JSON type keeps
    // them in first-seen order.
    for (const auto& [folder, n] : r.pages_by_folder) by_folder[folder] = n;
    J top = J::array();
    for (const auto& [tag, n] : r.top_tags) top.push_back(J::array({tag, n}));
    J out = J::object();
    out["total_pages"] = r.total_pages;
    out["total_folders"] = r.total_folders;
    out["total_secrets"] = r.total_secrets;
    out["total_tags"] = r.total_tags;
    out["total_size_bytes"] = r.total_size_bytes;
    out["pages_by_folder"] = std::move(by_folder);
    out["avg_secrets_per_page"] = r.avg_secrets_per_page;
    out["top_tags"] = std::move(top);
    return base::json::compact(out);
}

}  // namespace nuvrel::utilities
