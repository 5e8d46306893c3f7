/*
 * Keeps a history of vault statistics in a plain, unencrypted store and lists the secret labels
 * found in the vault's pages. The constexpr record tables describe each JSON shape once and drive
 * both reading and writing, so a change to a table changes both directions. Appending reads the
 * typed history, adds the snapshot, trims the oldest and writes everything back under the store's
 * lock. The page walk is separate: it reads page files directly and stores nothing.
 */
#include "records/vault_stats.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"
#include "pages/walk.hpp"
#include "records/list_store.hpp"
#include "records/store.hpp"

namespace nuvrel::records {

namespace fs = std::filesystem;
namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kStatsFile = "vault-stats.json";

constexpr json::Record kFolderCount{
    "struct FolderCount",
    json::kObjectOrArray,
    json::field("folder", &FolderCount::folder),
    json::field("count", &FolderCount::count),
};

constexpr json::Record kTagCount{
    "struct TagCount",
    json::kObjectOrArray,
    json::field("tag", &TagCount::tag),
    json::field("count", &TagCount::count),
};

// Any JSON number narrowed to single precision; beyond its range it becomes infinite (and is
// then written as null), as a plain narrowing would give.
std::expected<std::optional<float>, json::JsonError> read_strength(const json::Value& v) {
    // Null means that no strength is known, which is kept apart from a strength of 0.
    if (v.is_null()) return std::optional<float>{};
    auto d = json::ValueReader<double>::read(v);
    NUVREL_CHECK(d);
    const double x = *d;
    // The sum is 2^128 - 2^103, which a double holds exactly. It lies midway between FLT_MAX and
    // the next step a float would have, and rounding to nearest even sends that tie upwards, hence
    // the >= below.
    const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);  // FLT_MAX + half an ulp
    if (std::fabs(x) >= overflow) return std::optional<float>(x > 0 ? INFINITY : -INFINITY);
    // Values between FLT_MAX and that midpoint round back down to FLT_MAX. Settling both ranges
    // here means the cast below only sees values within the range of a float.
    if (std::fabs(x) > FLT_MAX) return std::optional<float>(x > 0 ? FLT_MAX : -FLT_MAX);
    return std::optional<float>(static_cast<float>(x));
}

// The float's shortest digits taken as a double, so the writer prints those digits ("0.1", "80.0").
ordered_json strength_json(float f) {
    if (!std::isfinite(f)) return nullptr;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    // Widening 0.1f directly gives 0.10000000149011612 as a double. Going through the text "0.1"
    // gives the double that prints as 0.1; the widened value remains as a fallback if the
    // conversion to text fails.
    double d = f;
    if (ec == std::errc()) std::from_chars(buf, end, d);
    return d;
}

// The strength is the sole optional field and has its own codec, because it is narrowed on reading
// and rounded to short digits on writing.
constexpr json::Record kStatsSnapshot{
    "struct StatsSnapshot",
    json::kObjectOrArray,
    json::field("timestamp", &StatsSnapshot::timestamp),
    json::field("total_pages", &StatsSnapshot::total_pages),
    json::field("total_secrets", &StatsSnapshot::total_secrets),
    json::field("total_folders", &StatsSnapshot::total_folders),
    json::field("folder_counts", &StatsSnapshot::folder_counts, json::Presence::Required, json::list_of(kFolderCount)),
    json::field("tag_counts", &StatsSnapshot::tag_counts, json::Presence::Required, json::list_of(kTagCount)),
    json::field("avg_password_strength", &StatsSnapshot::avg_password_strength, json::Presence::Optional,
                json::Codec{read_strength, strength_json}),
};

std::optional<std::vector<StatsSnapshot>> parse_history(std::string_view text) {
    return parse_list_in(text, "struct VaultStats", "snapshots", read_stats_snapshot);
}

// Wraps the list in an object under "snapshots", the same key parse_history looks for.
std::string history_text(const std::vector<StatsSnapshot>& list) {
    ordered_json root = ordered_json::object();
    root["snapshots"] = kStatsSnapshot.objects(list);
    return base::json::pretty(root);
}

}  // namespace

std::expected<StatsSnapshot, json::JsonError> read_stats_snapshot(const json::Value& v) {
    // The array form holds every value, the optional last one included.
    if (v.kind() == json::Kind::Array && v.items().size() == 6)
        return std::unexpected(
            json::custom_error(v, "invalid length 6, expected struct StatsSnapshot with 7 elements"));
    // Reached by objects and by arrays of other lengths. The check above is needed because the
    // table marks the last field as optional, while the array form must spell it out, if need be
    // as null.
    return kStatsSnapshot.read(v);
}

std::string stats_snapshot_json(const StatsSnapshot& s) {
    return base::json::compact(kStatsSnapshot.object(s));
}

std::string stats_list_json(const std::vector<StatsSnapshot>& list) {
    return base::json::compact(kStatsSnapshot.objects(list));
}

std::vector<StatsSnapshot> load_vault_stats(const fs::path& vault_dir) {
    return load_list(vault_dir, kStatsFile, parse_history);
}

std::expected<void, base::IoError> append_stats_snapshot(const fs::path& vault_dir, const StatsSnapshot& snapshot) {
    return rewrite_store(vault_dir, kStatsFile, [&](const std::string* current) -> std::optional<std::string> {
        std::vector<StatsSnapshot> list;
        if (current) {
            auto read = parse_history(*current);
            // The history is rewritten from typed values, so one that does not parse is refused.
            // The store then sets the file aside and calls again with null, and the new history
            // starts with this snapshot alone.
            if (!read) return std::nullopt;
            list = std::move(*read);
        }
        list.push_back(snapshot);
        // Drops from the front, where the oldest snapshots are. The erase covers the whole excess,
        // so a file that held far more than the cap is cut down in a single append.
        if (list.size() > kStatsCap) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kStatsCap));
        return history_text(list);
    });
}

std::vector<SecretListing> walk_vault_pages(const fs::path& vault_dir) {
    std::vector<SecretListing> out;
    // A page that cannot be read, is not UTF-8 or does not parse is skipped, so one damaged page
    // does not hide the labels of the others.
    pages::walk_page_files(vault_dir, [&](const pages::WalkedFile& f) {
        auto text = base::read_file(f.absolute);
        if (!text || !base::utf8::is_valid(*text)) return;
        auto parsed = pages::parse_page_text(*text);
        if (!parsed) return;
        // Adds one listing per label, so a page without secrets adds none. The label is moved, but
        // title, folder and creation time are copied because the page's next label needs them
        // again.
        for (auto& label : pages::list_secret_labels(parsed->body))
            out.push_back(SecretListing{std::move(label), parsed->meta.title, f.relative, parsed->meta.folder,
                                        parsed->meta.created_at});
    });
    // Pairs each lowercased label with its index in out, so the lowercasing is done once per label
    // and not in every comparison, and the sort moves small pairs instead of whole listings.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(base::utf8::to_lower(out[i].label), i);
    // Compares the lowercased labels alone. Being stable, the sort leaves labels that differ only
    // in case, such as "Email" and "email", in the order the walk found them.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SecretListing> sorted;
    sorted.reserve(out.size());
    // Each index occurs exactly once in keys, so no listing is moved from twice.
    for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
    return sorted;
}

}  // namespace nuvrel::records
