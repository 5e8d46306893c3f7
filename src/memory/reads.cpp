/*
 * Keeps per-page read counts in one JSON file for each vault. A change loads the whole map, alters
 * one entry and writes the whole map back, with a process-wide lock held from load to save.
 * Parsing is all or nothing: one bad entry makes the whole document count as absent, and loading
 * then yields an empty map.
 */
#include "memory/reads.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "pages/internal_records.hpp"

namespace nuvrel::memory {
namespace fs = std::filesystem;
namespace json = base::json;
namespace {

// One mutex serves all vaults and is created on first use. Loading and saving do not take it
// themselves: the functions that change an entry already hold it when they call them, and a second
// lock on the same thread would break a std::mutex.
std::mutex& reads_mutex() {
    static std::mutex m;
    return m;
}

std::expected<ReadStats, json::JsonError> read_stats(const json::Value& v) {
    ReadStats s;
    json::ObjectReader r(v, "struct ReadStats");
    r.required("last_read", s.last_read, [](const json::Value& x) -> std::expected<base::UtcDateTime, json::JsonError> {
        auto t = json::read_as<std::string>(x);
        NUVREL_CHECK(t);
        auto d = base::UtcDateTime::parse_rfc3339(*t);
        // Ties the time parser's message to the JSON value it came from, so it travels as an
        // ordinary JSON error.
        if (!d) return std::unexpected(json::custom_error(x, d.error()));
        return *d;
    });
    r.required("read_count", s.read_count);
    NUVREL_CHECK(r.finish());
    return s;
}

}  // namespace

fs::path memory_reads_file(const fs::path& vault) {
    return pages::internal_dir(vault) / "memory-reads.json";
}

std::optional<ReadMap> parse_memory_reads(std::string_view text) {
    auto r = json::read_text(text, [](const json::Value& root) -> std::expected<ReadMap, json::JsonError> {
        ReadMap pages;
        json::ObjectReader o(root, "struct ReadFile");
        o.required("pages", pages, [](const json::Value& v) -> std::expected<ReadMap, json::JsonError> {
            if (v.kind() != json::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
            ReadMap out;
            for (const auto& m : v.members()) {
                auto s = read_stats(m.value);
                NUVREL_CHECK(s);
                // Should a key come twice, the later entry wins.
                out.insert_or_assign(m.key, *s);
            }
            return out;
        });
        NUVREL_CHECK(o.finish());
        return pages;
    });
    if (!r) return std::nullopt;
    return *r;
}

ReadMap load_memory_reads(const fs::path& vault) {
    auto text = base::read_regular_file(memory_reads_file(vault));
    if (!text) return {};
    return parse_memory_reads(*text).value_or(ReadMap{});
}

std::string memory_reads_json(const ReadMap& reads) {
    using J = nlohmann::ordered_json;
    J pages = J::object();
    // The map iterates in key order, so entries are written sorted by page id and equal maps give
    // equal text.
    for (const auto& [id, s] : reads) {
        J e;
        e["last_read"] = s.last_read.to_rfc3339();
        e["read_count"] = s.read_count;
        pages[id] = std::move(e);
    }
    J doc;
    doc["pages"] = std::move(pages);
    return base::json::pretty(doc);
}

std::expected<void, base::IoError> save_memory_reads(const fs::path& vault, const ReadMap& reads) {
    // The folder has to exist before the file can be written into it.
    NUVREL_CHECK(pages::ensure_internal_dir(vault));
    return pages::write_internal_file(memory_reads_file(vault), memory_reads_json(reads));
}

std::expected<ReadStats, base::IoError> record_memory_read(const fs::path& vault, std::string_view page_id,
                                                           const base::Clock& clock) {
    std::lock_guard lock(reads_mutex());
    ReadMap reads = load_memory_reads(vault);
    const auto now = base::UtcDateTime::now(clock);
    // A new page starts at 0 and the increment below makes it 1; for a known page try_emplace
    // changes nothing, so a stored 4 becomes 5.
    auto& s = reads.try_emplace(std::string(page_id), ReadStats{now, 0}).first->second;
    s.read_count += 1;
    s.last_read = now;
    const ReadStats after = s;
    NUVREL_CHECK(save_memory_reads(vault, reads));
    return after;
}

std::expected<void, base::IoError> forget_memory_reads(const fs::path& vault, std::string_view page_id) {
    std::lock_guard lock(reads_mutex());
    ReadMap reads = load_memory_reads(vault);
    // Nothing to drop means no write, so a vault without the file does not gain one here.
    if (reads.erase(std::string(page_id)) == 0) return {};
    return save_memory_reads(vault, reads);
}

}  // namespace nuvrel::memory
