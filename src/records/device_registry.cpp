#include "records/device_registry.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/time.hpp"
#include "records/list_store.hpp"
#include "records/store.hpp"

namespace nuvrel::records {

namespace fs = std::filesystem;
namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kRegistryFile = "device-registry.json";

std::expected<DeviceEntry, json::JsonError> read_entry(const json::Value& v) {
    return json::read_record<DeviceEntry>(v, "struct DeviceEntry", true, [](auto& r, auto& e) {
        r.required("device_id", e.device_id);
        r.required("device_name", e.device_name);
        r.required("os", e.os);
        r.required("device_type", e.device_type);
        r.required("first_seen", e.first_seen);
        r.required("last_seen", e.last_seen);
        r.required("biometric_enrolled", e.biometric_enrolled);
        r.optional("last_synced", e.last_synced);
        r.required("is_current", e.is_current);
    });
}

std::optional<std::vector<DeviceEntry>> parse_registry(std::string_view text) {
    return parse_list_in(text, "struct DeviceRegistry", "devices", read_entry);
}

ordered_json entries_value(const std::vector<DeviceEntry>& devices) {
    ordered_json arr = base::json::objects_of(devices, [](ordered_json& o, const auto& d) {
        o["device_id"] = d.device_id;
        o["device_name"] = d.device_name;
        o["os"] = d.os;
        o["device_type"] = d.device_type;
        o["first_seen"] = d.first_seen;
        o["last_seen"] = d.last_seen;
        o["biometric_enrolled"] = d.biometric_enrolled;
        o["last_synced"] = d.last_synced ? ordered_json(*d.last_synced) : ordered_json(nullptr);
        o["is_current"] = d.is_current;
    });
    return arr;
}

std::string registry_text(const std::vector<DeviceEntry>& devices) {
    ordered_json root = ordered_json::object();
    root["devices"] = entries_value(devices);
    return base::json::pretty(root);
}

// One locked read-change-write of the registry.
template <class F>
std::expected<void, base::IoError> change_registry(const fs::path& vault_dir, F&& change) {
    return rewrite_store(vault_dir, kRegistryFile, [&](const std::string* current) -> std::optional<std::string> {
        std::vector<DeviceEntry> list;
        if (current) {
            auto read = parse_registry(*current);
            if (!read) return std::nullopt;
            list = std::move(*read);
        }
        change(list);
        return registry_text(list);
    });
}

}  // namespace

std::vector<DeviceEntry> load_device_registry(const fs::path& vault_dir) {
    return load_list(vault_dir, kRegistryFile, parse_registry);
}

std::string devices_json(const std::vector<DeviceEntry>& devices) {
    return base::json::compact(entries_value(devices));
}

std::expected<void, base::IoError> upsert_current_device(const fs::path& vault_dir, std::string_view device_id,
                                                         std::string_view device_name, std::string_view os,
                                                         std::string_view device_type, const base::Clock& clock) {
    const std::string now = base::UtcDateTime::now(clock).to_rfc3339_offset();
    return change_registry(vault_dir, [&](std::vector<DeviceEntry>& list) {
        auto it =
            std::find_if(list.begin(), list.end(), [&](const DeviceEntry& e) { return e.device_id == device_id; });
        if (it != list.end()) {
            it->last_seen = now;
            it->device_name = std::string(device_name);
            it->is_current = true;
        } else {
            list.push_back(DeviceEntry{std::string(device_id), std::string(device_name), std::string(os),
                                       std::string(device_type), now, now, false, std::nullopt, true});
        }
        for (auto& e : list)
            if (e.device_id != device_id) e.is_current = false;
    });
}

std::expected<void, base::IoError> remove_device(const fs::path& vault_dir, std::string_view device_id) {
    return change_registry(vault_dir, [&](std::vector<DeviceEntry>& list) {
        std::erase_if(list, [&](const DeviceEntry& e) { return e.device_id == device_id; });
    });
}

}  // namespace nuvrel::records
