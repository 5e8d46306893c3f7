/*
 * Stores credential uses in an encrypted journal and answers two questions about them. Loading and
 * appending go through the shared list and store helpers, while the queries work on a vector the
 * caller has already loaded and touch no file. Both queries rely on the journal being in the order
 * of use, and both identify a credential by page path and label together. Timestamps stay plain
 * text until stale_credentials parses them.
 */
#include "records/usage_journal.hpp"

#include <limits>
#include <map>
#include <set>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "records/list_store.hpp"
#include "records/store.hpp"
#include "records/untyped_append.hpp"

namespace nuvrel::records {
namespace usage_journal_detail {
namespace {

namespace json = base::json;

constexpr std::string_view kUsageJournalFile = "usage-journal.json";

json::Value entry_value(const UsageEntry& e) {
    return json::Value::object({
        {"timestamp", json::Value::string(e.timestamp), {}},
        {"page_path", json::Value::string(e.page_path), {}},
        {"label", json::Value::string(e.label), {}},
        {"action", json::Value::string(e.action), {}},
        {"source", json::Value::string(e.source), {}},
        {"domain", text_or_null(e.domain), {}},
        {"device_id", text_or_null(e.device_id), {}},
    });
}

std::optional<std::vector<UsageEntry>> parse_journal(std::string_view text) {
    return parse_list(text, read_usage_entry);
}

// The credential is the pair; a joined "path:label" text would let two credentials share a key.
using CredentialKey = std::pair<std::string, std::string>;

}  // namespace
}  // namespace usage_journal_detail

std::expected<UsageEntry, base::json::JsonError> read_usage_entry(const base::json::Value& v) {
    return base::json::read_record<UsageEntry>(v, "struct UsageEntry", false, [](auto& r, auto& e) {
        // These keys have to stay the same as those entry_value writes, or the typed load would
        // refuse entries that the append stores.
        r.required("timestamp", e.timestamp);
        r.required("page_path", e.page_path);
        r.required("label", e.label);
        r.required("action", e.action);
        r.required("source", e.source);
        r.optional("domain", e.domain);
        r.optional("device_id", e.device_id);
    });
}

std::string usage_entries_json(const std::vector<UsageEntry>& entries) {
    std::vector<base::json::Value> items;
    items.reserve(entries.size());
    for (const auto& e : entries) items.push_back(usage_journal_detail::entry_value(e));
    return json_text(base::json::Value::array(std::move(items)), JsonLayout::Compact);
}

std::vector<UsageEntry> load_usage_journal(const std::filesystem::path& vault_dir, std::span<const std::uint8_t> key) {
    return load_list(vault_dir, usage_journal_detail::kUsageJournalFile, usage_journal_detail::parse_journal,
                     StoreForm{key});
}

std::expected<void, base::IoError> append_usage_entry(const std::filesystem::path& vault_dir,
                                                      std::span<const std::uint8_t> key, const UsageEntry& entry) {
    namespace d = usage_journal_detail;
    // The append does not read the old elements as UsageEntry, so one that read_usage_entry would
    // refuse does not stop new uses from being recorded.
    return append_to_store(vault_dir, d::kUsageJournalFile, d::entry_value(entry), kUsageJournalCap,
                           JsonLayout::Compact, StoreForm{key});
}

std::vector<UsageEntry> recently_used(const std::vector<UsageEntry>& journal, std::uint64_t limit) {
    std::vector<UsageEntry> out;
    std::set<usage_journal_detail::CredentialKey> seen;
    // Walks from the end, so the first sight of a credential is its latest entry and older ones
    // are skipped. For uses A, B, A and a limit of 2 the result is the second A, then B. A limit
    // of 0 gives an empty list.
    for (auto it = journal.rbegin(); it != journal.rend() && out.size() < limit; ++it)
        if (seen.emplace(it->page_path, it->label).second) out.push_back(*it);
    return out;
}

std::expected<std::vector<StaleCredential>, std::string> stale_credentials(const std::vector<UsageEntry>& journal,
                                                                           std::int64_t days, base::UtcDateTime now) {
    // The cut-off in milliseconds since the epoch; a span or a cut-off that does not fit is refused.
    constexpr std::int64_t kMsPerDay = 86'400'000;
    std::int64_t span = 0, now_ms = 0, cutoff = 0;
    // The steps run left to right and each needs the results before it, so their order matters;
    // the first overflow ends the chain. More than 106,751,991,167 days already overflows the
    // first product. Negative days are accepted and put the cut-off after now.
    if (__builtin_mul_overflow(days, kMsPerDay, &span) ||
        __builtin_mul_overflow(now.unix_seconds(), std::int64_t{1000}, &now_ms) ||
        __builtin_add_overflow(now_ms, static_cast<std::int64_t>(now.nanos() / 1'000'000), &now_ms) ||
        __builtin_sub_overflow(now_ms, span, &cutoff))
        return std::unexpected(std::string("days out of range"));
    // Splits the cut-off into whole seconds rounded down and a remainder that is never negative,
    // since plain division would round towards zero. A cut-off of -1500 ms gives -2 seconds and
    // 500 ms. Adding 1 before negating keeps the smallest 64-bit value from overflowing.
    const auto cutoff_time =
        base::UtcDateTime::from_unix(cutoff >= 0 ? cutoff / 1000 : -((-(cutoff + 1)) / 1000) - 1,
                                     static_cast<std::uint32_t>(((cutoff % 1000) + 1000) % 1000) * 1'000'000u);

    // Points at timestamps inside journal, which outlives the map. The map's ordering also sets
    // the order of the result: by page path, then by label.
    std::map<usage_journal_detail::CredentialKey, const std::string*> last;
    // Later entries overwrite earlier ones, so position in the journal decides, even if an earlier
    // entry carries a later timestamp.
    for (const auto& e : journal) last.insert_or_assign({e.page_path, e.label}, &e.timestamp);
    std::vector<StaleCredential> out;
    for (const auto& [cred, stamp] : last) {
        auto when = base::UtcDateTime::parse_rfc3339(*stamp);
        // A credential whose last timestamp does not parse is left out, with no fallback to an
        // older entry. One exactly at the cut-off is not stale.
        if (!when || !(*when < cutoff_time)) continue;
        out.push_back({cred.first, cred.second, *stamp});
    }
    return out;
}

std::string stale_credentials_json(const std::vector<StaleCredential>& list) {
    using base::json::Value;
    std::vector<Value> items;
    items.reserve(list.size());
    for (const auto& s : list)
        items.push_back(Value::array({Value::string(s.page_path), Value::string(s.label), Value::string(s.timestamp)}));
    return json_text(Value::array(std::move(items)), JsonLayout::Compact);
}

}  // namespace nuvrel::records
