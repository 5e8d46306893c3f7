/*
 * Builds the plan of credentials grouped by domain and converts plans to and from JSON. Building
 * loads the pages, opens the blocks of those that contain an opener and scans the text line by
 * line; each block becomes one entry, filed under the domain taken from its first usable site
 * line. The opened text is kept for one page at a time, and only labels and normalized sites are
 * copied from it. Writing and reading go through the same record tables, and reading checks the
 * entry count before it fills any record.
 */
#include "utilities/consolidation.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "pages/listing.hpp"
#include "pages/secret.hpp"
#include "utilities/consolidation_text.hpp"

namespace nuvrel::utilities {
namespace consolidation_detail {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// The sort knows this group by its text alone, so a site value that is literally "other" joins the
// blocks that have none.
constexpr std::string_view kConsolidateOther = "other";

// The label of an opening line, escapes undone; none when no "]" closes it.
std::optional<std::string> opener_label(std::string_view line) {
    if (line.size() < kConsolidateOpener.size() || !line.starts_with(kConsolidateOpener)) return std::nullopt;
    const std::string_view rest = line.substr(kConsolidateOpener.size());
    std::size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] == '\\') {
            // A backslash takes a following "]" with it, so that bracket does not end the label:
            // `a\]b] x` stops at the second bracket and yields "a]b". Before anything else a
            // backslash is an ordinary character.
            i += (i + 1 < rest.size() && rest[i + 1] == ']') ? 2 : 1;
            continue;
        }
        if (rest[i] == ']') break;
        ++i;
    }
    // The scan ran off the line, so nothing closed the label. A bracket right at the start is
    // different: it gives an empty label, which still opens a block.
    if (i >= rest.size()) return std::nullopt;
    std::string label;
    const std::string_view raw = rest.substr(0, i);
    for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '\\' && k + 1 < raw.size() && raw[k + 1] == ']') {
            label.push_back(']');
            ++k;
        } else {
            label.push_back(raw[k]);
        }
    }
    return label;
}

// Compares exactly, so the caller trims and lower-cases the key first.
bool is_site_key(std::string_view key) {
    return key == "url" || key == "site" || key == "domain" || key == "website";
}

// ---- plan reading ---------------------------------------------------------------------------

constexpr json::Record kEntry{
    "struct ConsolidateEntry",
    json::kObjectOrArray,
    json::field("page_title", &ConsolidateEntry::page_title),
    json::field("page_path", &ConsolidateEntry::page_path),
    json::field("label", &ConsolidateEntry::label),
    json::field("domain", &ConsolidateEntry::domain),
    json::field("updated_at", &ConsolidateEntry::updated_at),
};

// Field order matters: in array form the entries are the second value, and count_plan_entries
// reads them by that position.
constexpr json::Record kGroup{
    "struct ConsolidateGroup",
    json::kObjectOrArray,
    json::field("domain", &ConsolidateGroup::domain),
    json::field("entries", &ConsolidateGroup::entries, json::Presence::Required, json::list_of(kEntry)),
};

constexpr json::Record kPlan{
    "struct ConsolidatePlan",
    json::kObjectOrArray,
    json::field("groups", &ConsolidatePlan::groups, json::Presence::Required, json::list_of(kGroup)),
    json::field("total_secrets", &ConsolidatePlan::total_secrets),
    json::field("total_pages_scanned", &ConsolidatePlan::total_pages_scanned),
};

// Counted before anything is read into records, so an oversized plan costs no copies.
std::size_t count_plan_entries(const json::Value& root) {
    std::size_t n = 0;
    const json::Value* groups = nullptr;
    if (root.kind() == json::Kind::Object) groups = root.find("groups");
    // In array form the groups are the plan's first value, as in kPlan. Reordering the fields
    // there means changing this position too.
    if (root.kind() == json::Kind::Array && !root.items().empty()) groups = &root.items().front();
    // An unexpected shape counts as zero here and is left for kPlan.read to judge.
    if (!groups || groups->kind() != json::Kind::Array) return 0;
    for (const auto& g : groups->items()) {
        const json::Value* entries = nullptr;
        if (g.kind() == json::Kind::Object) entries = g.find("entries");
        if (g.kind() == json::Kind::Array && g.items().size() > 1) entries = &g.items()[1];
        if (entries && entries->kind() == json::Kind::Array) n += entries->items().size();
    }
    return n;
}

// Exactly 10000 entries pass the check; 10001 are refused before a single record is filled.
std::expected<ConsolidatePlan, json::JsonError> read_plan(const json::Value& v) {
    if (count_plan_entries(v) > kMaxConsolidateEntries)
        return std::unexpected(
            json::custom_error(v, "a plan holds at most " + std::to_string(kMaxConsolidateEntries) + " entries"));
    return kPlan.read(v);
}

}  // namespace
}  // namespace consolidation_detail

// The file's helpers are named in each body, so no later file of a unity batch sees them.

std::string consolidate_domain(std::string_view site_value) {
    using namespace consolidation_detail;
    std::string s = base::utf8::to_lower(base::utf8::trim(site_value));
    std::string_view v = s;
    if (v.starts_with("https://"))
        v.remove_prefix(8);
    else if (v.starts_with("http://"))
        v.remove_prefix(7);
    v = v.substr(0, v.find('/'));
    v = v.substr(0, v.find(':'));
    return v.empty() ? std::string(kConsolidateOther) : std::string(v);
}

std::vector<ConsolidateEntry> consolidate_entries_of(const pages::Page& page, std::string_view plain_body) {
    using namespace consolidation_detail;
    std::vector<ConsolidateEntry> out;
    const std::string updated = page.meta.updated_at.to_rfc3339_offset();
    std::optional<std::string> label;  // the open block's
    std::optional<std::string> site;
    auto finish = [&] {
        // Does nothing when no block is open, so it can be called at every opener, closer and at
        // the end.
        if (!label) return;
        out.push_back({page.meta.title, page.path, std::move(*label),
                       site ? consolidate_domain(*site) : std::string(kConsolidateOther), updated});
        label.reset();
        site.reset();
    };
    body_lines::each_unfenced_line(plain_body, [&](std::string_view, std::string_view line) {
        if (auto opened = opener_label(line)) {
            // An opener also ends a block that was never closed, so that block still gets its
            // entry.
            finish();
            label = std::move(*opened);
            return;
        }
        if (!label) return;
        if (line == ":::") {
            finish();
            return;
        }
        const std::size_t colon = line.find(": ");
        // The first non-empty site line wins. An empty "url: " does not count, and a later "site:
        // a.com" in the same block is then used.
        if (colon == std::string_view::npos || site) return;
        const std::string key = base::utf8::to_lower(base::utf8::trim(line.substr(0, colon)));
        const std::string_view value = base::utf8::trim(line.substr(colon + 2));
        if (is_site_key(key) && !value.empty()) site = std::string(value);
    });
    // A block still open when the text ends is counted as well.
    finish();
    return out;
}

pages::PageResult<ConsolidatePlan> build_consolidate_plan(const std::filesystem::path& vault_dir,
                                                          std::span<const std::uint8_t> key,
                                                          const std::vector<std::string>& source_folders) {
    using namespace consolidation_detail;
    ConsolidatePlan plan;
    std::map<std::string, std::size_t> at;  // domain -> group index, first-found order kept
    for (const pages::Page& page : pages::load_all_pages(vault_dir)) {
        if (!source_folders.empty() &&
            std::find(source_folders.begin(), source_folders.end(), page.meta.folder) == source_folders.end())
            continue;
        // Counts each page that passes the folder filter, with or without secrets.
        ++plan.total_pages_scanned;
        if (page.content.find(kConsolidateOpener) == std::string::npos) continue;
        PlainText plain(pages::decrypt_secret_blocks(page.content, key));
        for (ConsolidateEntry& e : consolidate_entries_of(page, plain.text)) {
            // The index offered is the one the next pushed group will get, so map and vector stay
            // in step. Sorting breaks that link, hence the map is not used after it.
            auto [it, fresh] = at.try_emplace(e.domain, plan.groups.size());
            if (fresh) plan.groups.push_back({e.domain, {}});
            plan.groups[it->second].entries.push_back(std::move(e));
            ++plan.total_secrets;
        }
    }
    std::stable_sort(plan.groups.begin(), plan.groups.end(), [](const ConsolidateGroup& a, const ConsolidateGroup& b) {
        const bool ao = a.domain == kConsolidateOther;
        const bool bo = b.domain == kConsolidateOther;
        // When just one side is "other", `a` goes first exactly if `b` is the "other" one.
        if (ao != bo) return bo;
        return a.domain < b.domain;
    });
    return plan;
}

std::string consolidate_plan_json(const ConsolidatePlan& plan) {
    using namespace consolidation_detail;
    return base::json::compact(kPlan.object(plan));
}

std::expected<ConsolidatePlan, std::string> read_consolidate_plan(std::string_view json_text) {
    using namespace consolidation_detail;
    // read_plan runs inside the reader, so a plan over the limit is reported the same way as
    // malformed JSON: as text.
    auto plan = json::read_text(json_text, read_plan);
    if (!plan) return std::unexpected(plan.error().to_string());
    return std::move(*plan);
}
}  // namespace nuvrel::utilities
