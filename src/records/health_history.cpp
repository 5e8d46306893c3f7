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

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kHealthFile = "password-health.json";

ordered_json snapshot_value(const PasswordHealthSnapshot& s) {
    ordered_json o = ordered_json::object();
    o["timestamp"] = s.timestamp;
    o["score"] = s.score;
    o["total_credentials"] = s.total_credentials;
    o["weak_count"] = s.weak_count;
    o["reused_count"] = s.reused_count;
    o["old_count"] = s.old_count;
    o["compromised_count"] = s.compromised_count;
    o["weak_credentials"] = s.weak_credentials;
    o["reused_credentials"] = s.reused_credentials;
    o["compromised_credentials"] = s.compromised_credentials;
    return o;
}

ordered_json snapshots_value(const std::vector<PasswordHealthSnapshot>& list) {
    ordered_json arr = ordered_json::array();
    for (const auto& s : list) arr.push_back(snapshot_value(s));
    return arr;
}

std::optional<std::vector<PasswordHealthSnapshot>> parse_history(std::string_view text) {
    return parse_list_in(text, "struct PasswordHealthHistory", "snapshots", read_health_snapshot);
}

}  // namespace
}  // namespace health_history_detail

namespace health_history_ns = health_history_detail;

std::expected<PasswordHealthSnapshot, json::JsonError> read_health_snapshot(const json::Value& v) {
    return json::read_record<PasswordHealthSnapshot>(v, "struct PasswordHealthSnapshot", true, [](auto& r, auto& s) {
        r.required("timestamp", s.timestamp);
        r.required("score", s.score);
        r.required("total_credentials", s.total_credentials);
        r.required("weak_count", s.weak_count);
        r.required("reused_count", s.reused_count);
        r.required("old_count", s.old_count);
        r.required("compromised_count", s.compromised_count);
        r.required("weak_credentials", s.weak_credentials);
        r.required("reused_credentials", s.reused_credentials);
        r.required("compromised_credentials", s.compromised_credentials);
    });
}

std::string health_snapshot_json(const PasswordHealthSnapshot& s) {
    return base::json::compact(health_history_ns::snapshot_value(s));
}

std::string health_snapshots_json(const std::vector<PasswordHealthSnapshot>& list) {
    return base::json::compact(health_history_ns::snapshots_value(list));
}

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
                if (!read) return std::nullopt;
                list = std::move(*read);
            }
            list.push_back(snapshot);
            if (list.size() > kHealthHistoryCap)
                list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kHealthHistoryCap));
            nlohmann::ordered_json root = nlohmann::ordered_json::object();
            root["snapshots"] = health_history_ns::snapshots_value(list);
            return base::json::compact(root);
        },
        StoreForm{key});
}

}  // namespace nuvrel::records
