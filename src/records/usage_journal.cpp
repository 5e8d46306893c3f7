#include "records/usage_journal.hpp"

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "records/store.hpp"

namespace nuvrel::records {
namespace usage_journal_detail {
namespace {

namespace json = base::json;
using J = nlohmann::ordered_json;

constexpr std::string_view kUsageJournalFile = "usage-journal.json";

J entry_value(const UsageEntry& e) {
    auto opt = [](const std::optional<std::string>& s) { return s ? J(*s) : J(nullptr); };
    J o = J::object();
    o["timestamp"] = e.timestamp;
    o["page_path"] = e.page_path;
    o["label"] = e.label;
    o["action"] = e.action;
    o["source"] = e.source;
    o["domain"] = opt(e.domain);
    o["device_id"] = opt(e.device_id);
    return o;
}

std::string dump(const J& j) {
    return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

bool json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The elements of a text already read as one JSON array, each exactly as stored but without the
// white space between tokens: objects keep their key order and repeats, numbers their form.
std::vector<std::string> compact_items(std::string_view text) {
    std::vector<std::string> items;
    std::string cur;
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            cur.push_back(c);
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (json_space(c)) continue;
        if (c == '[' || c == '{') {
            if (++depth == 1) continue;  // the array's own bracket
        } else if (c == ']' || c == '}') {
            if (--depth == 0) break;
        } else if (c == ',' && depth == 1) {
            items.push_back(std::move(cur));
            cur.clear();
            continue;
        } else if (c == '"') {
            in_string = true;
        }
        cur.push_back(c);
    }
    if (!cur.empty()) items.push_back(std::move(cur));
    return items;
}

std::optional<std::vector<UsageEntry>> parse_journal(std::string_view text) {
    auto r = json::read_text(text, json::array_of(read_usage_entry));
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The credential is the pair; a joined "path:label" text would let two credentials share a key.
using CredentialKey = std::pair<std::string, std::string>;

}  // namespace
}  // namespace usage_journal_detail

std::expected<UsageEntry, base::json::JsonError> read_usage_entry(const base::json::Value& v) {
    UsageEntry e;
    base::json::ObjectReader r(v, "struct UsageEntry");
    r.required("timestamp", e.timestamp);
    r.required("page_path", e.page_path);
    r.required("label", e.label);
    r.required("action", e.action);
    r.required("source", e.source);
    r.optional("domain", e.domain);
    r.optional("device_id", e.device_id);
    if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
    return e;
}

std::string usage_entries_json(const std::vector<UsageEntry>& entries) {
    using usage_journal_detail::J;
    J arr = J::array();
    for (const auto& e : entries) arr.push_back(usage_journal_detail::entry_value(e));
    return usage_journal_detail::dump(arr);
}

std::vector<UsageEntry> load_usage_journal(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key) {
    auto text = read_store_text(vault_dir, usage_journal_detail::kUsageJournalFile, StoreForm{key});
    if (!text) return {};
    return usage_journal_detail::parse_journal(*text).value_or(std::vector<UsageEntry>{});
}

std::expected<void, base::IoError> append_usage_entry(const std::filesystem::path& vault_dir,
                                                      std::span<const std::uint8_t> key, const UsageEntry& entry) {
    namespace d = usage_journal_detail;
    return rewrite_store(
        vault_dir, d::kUsageJournalFile,
        [&](const std::string* current) -> std::optional<std::string> {
            std::vector<std::string> items;
            if (current) {
                auto doc = base::json::parse(*current);
                if (!doc || doc->root().kind() != base::json::Kind::Array) return std::nullopt;
                items = d::compact_items(*current);
            }
            items.push_back(d::dump(d::entry_value(entry)));
            const std::size_t drop = items.size() > kUsageJournalCap ? items.size() - kUsageJournalCap : 0;
            std::string out = "[";
            for (std::size_t i = drop; i < items.size(); ++i) {
                if (i > drop) out.push_back(',');
                out += items[i];
            }
            out.push_back(']');
            return out;
        },
        StoreForm{key});
}

std::vector<UsageEntry> recently_used(const std::vector<UsageEntry>& journal, std::uint64_t limit) {
    std::vector<UsageEntry> out;
    std::set<usage_journal_detail::CredentialKey> seen;
    for (auto it = journal.rbegin(); it != journal.rend() && out.size() < limit; ++it)
        if (seen.emplace(it->page_path, it->label).second) out.push_back(*it);
    return out;
}

std::expected<std::vector<StaleCredential>, std::string> stale_credentials(const std::vector<UsageEntry>& journal,
                                                                           std::int64_t days, base::UtcDateTime now) {
    // The cut-off in milliseconds since the epoch; a span or a cut-off that does not fit is refused.
    constexpr std::int64_t kMsPerDay = 86'400'000;
    std::int64_t span = 0, now_ms = 0, cutoff = 0;
    if (__builtin_mul_overflow(days, kMsPerDay, &span) ||
        __builtin_mul_overflow(now.unix_seconds(), std::int64_t{1000}, &now_ms) ||
        __builtin_add_overflow(now_ms, static_cast<std::int64_t>(now.nanos() / 1'000'000), &now_ms) ||
        __builtin_sub_overflow(now_ms, span, &cutoff))
        return std::unexpected(std::string("days out of range"));
    const auto cutoff_time =
        base::UtcDateTime::from_unix(cutoff >= 0 ? cutoff / 1000 : -((-(cutoff + 1)) / 1000) - 1,
                                     static_cast<std::uint32_t>(((cutoff % 1000) + 1000) % 1000) * 1'000'000u);

    std::map<usage_journal_detail::CredentialKey, const std::string*> last;
    for (const auto& e : journal) last.insert_or_assign({e.page_path, e.label}, &e.timestamp);
    std::vector<StaleCredential> out;
    for (const auto& [cred, stamp] : last) {
        auto when = base::UtcDateTime::parse_rfc3339(*stamp);
        if (!when || !(*when < cutoff_time)) continue;
        out.push_back({cred.first, cred.second, *stamp});
    }
    return out;
}

std::string stale_credentials_json(const std::vector<StaleCredential>& list) {
    using usage_journal_detail::J;
    J arr = J::array();
    for (const auto& s : list) arr.push_back(J::array({s.page_path, s.label, s.timestamp}));
    return usage_journal_detail::dump(arr);
}

}  // namespace nuvrel::records
