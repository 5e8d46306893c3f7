/*
 * Keeps a capped history of password health snapshots, stored encrypted under the caller's key.
 * One record description serves the single-snapshot reader, the JSON answers and the stored list.
 * Appending reads the old list, adds the new snapshot at the end and drops the oldest from the
 * front, all inside one rewrite.
 */
#include "records/health_history.hpp"

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "records/list_store.hpp"
#include "records/store.hpp"

namespace nuvrel::records {

namespace fs = std::filesystem;
namespace json = base::json;

namespace health_history_detail {
namespace {

constexpr std::string_view kHealthFile = "password-health.json";

// The order here fixes both the written keys and the array form. No field is marked optional, so a
// snapshot lacking one of the ten is refused, and with it the whole stored history.
constexpr json::Record kSnapshot{
    "struct PasswordHealthSnapshot",
    json::kObjectOrArray,
    json::field("timestamp", &PasswordHealthSnapshot::timestamp),
    json::field("score", &PasswordHealthSnapshot::score),
    json::field("total_credentials", &PasswordHealthSnapshot::total_credentials),
    json::field("weak_count", &PasswordHealthSnapshot::weak_count),
    json::field("reused_count", &PasswordHealthSnapshot::reused_count),
    json::field("old_count", &PasswordHealthSnapshot::old_count),
    json::field("compromised_count", &PasswordHealthSnapshot::compromised_count),
    json::field("weak_credentials", &PasswordHealthSnapshot::weak_credentials),
    json::field("reused_credentials", &PasswordHealthSnapshot::reused_credentials),
    json::field("compromised_credentials", &PasswordHealthSnapshot::compromised_credentials),
};

// Uses the public snapshot reader below, so stored snapshots and those read on their own meet the
// same rules. It does not trim; the cap is applied only when appending.
std::optional<std::vector<PasswordHealthSnapshot>> parse_history(std::string_view text) {
    return parse_list_in(text, "struct PasswordHealthHistory", "snapshots", read_health_snapshot);
}

}  // namespace
}  // namespace health_history_detail

namespace health_history_ns = health_history_detail;

std::expected<PasswordHealthSnapshot, json::JsonError> read_health_snapshot(const json::Value& v) {
    return health_history_ns::kSnapshot.read(v);
}

std::string health_snapshot_json(const PasswordHealthSnapshot& s) {
    return base::json::compact(health_history_ns::kSnapshot.object(s));
}

std::string health_snapshots_json(const std::vector<PasswordHealthSnapshot>& list) {
    return base::json::compact(health_history_ns::kSnapshot.objects(list));
}

// The key must be the one used for appending, as both calls pass it in the same StoreForm.
std::vector<PasswordHealthSnapshot> load_health_history(const fs::path& vault_dir, std::span<const std::uint8_t> key) {
    return load_list(vault_dir, health_history_ns::kHealthFile, health_history_ns::parse_history, StoreForm{key});
}

std::expected<void, base::IoError> append_health_snapshot(const fs::path& vault_dir, std::span<const std::uint8_t> key,
                                                          const PasswordHealthSnapshot& snapshot) {
    return rewrite_store(
        vault_dir, health_history_ns::kHealthFile,
        [&](const std::string* current) -> std::optional<std::string> {
            std::vector<PasswordHealthSnapshot> list;
            if (current) {
                auto read = health_history_ns::parse_history(*current);
                // Text that decrypts but does not parse is reported as unusable; starting from an
                // empty list here would overwrite the history with one snapshot.
                if (!read) return std::nullopt;
                list = std::move(*read);
            }
            // Age is judged by position alone: the timestamp is neither compared nor checked for
            // duplicates, so snapshots must be appended in the order they were taken.
            list.push_back(snapshot);
            // The size test keeps end() minus the cap from pointing before begin(). With a cap of
            // 3, for example, five snapshots lose the first two, so an overlong stored list
            // shrinks to the cap in one step.
            if (list.size() > kHealthHistoryCap)
                list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kHealthHistoryCap));
            // The wrapper key must match the "snapshots" that parse_history looks for, or the next
            // append would find the file unusable.
            nlohmann::ordered_json root = nlohmann::ordered_json::object();
            root["snapshots"] = health_history_ns::kSnapshot.objects(list);
            return base::json::compact(root);
        },
        StoreForm{key});
}

}  // namespace nuvrel::records
