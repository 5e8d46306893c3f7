/*
 * Keeps a list of device entries as JSON and edits it by device id. One record description,
 * kDeviceEntry, drives both reading and writing, so the two directions cannot drift apart. Updates
 * and removals go through change_registry, which parses the current text, lets a callback edit the
 * list and renders it again within one locked rewrite.
 */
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

// The field order is the order of written keys and of values in the array form. Only last_synced
// may be absent; since the required is_current follows it, an array must still hold a place for
// it, and no separate length check is needed.
constexpr json::Record kDeviceEntry{
    "struct DeviceEntry",
    json::kObjectOrArray,
    json::field("device_id", &DeviceEntry::device_id),
    json::field("device_name", &DeviceEntry::device_name),
    json::field("os", &DeviceEntry::os),
    json::field("device_type", &DeviceEntry::device_type),
    json::field("first_seen", &DeviceEntry::first_seen),
    json::field("last_seen", &DeviceEntry::last_seen),
    json::field("biometric_enrolled", &DeviceEntry::biometric_enrolled),
    json::field("last_synced", &DeviceEntry::last_synced, json::Presence::Optional),
    json::field("is_current", &DeviceEntry::is_current),
};

// Wraps the record in a plain function, the shape parse_list_in is given for reading each element
// of "devices".
std::expected<DeviceEntry, json::JsonError> read_entry(const json::Value& v) {
    return kDeviceEntry.read(v);
}

std::optional<std::vector<DeviceEntry>> parse_registry(std::string_view text) {
    return parse_list_in(text, "struct DeviceRegistry", "devices", read_entry);
}

ordered_json entries_value(const std::vector<DeviceEntry>& devices) {
    return kDeviceEntry.objects(devices);
}

// The full file text, indented. devices_json instead gives the bare array without the "devices"
// wrapper.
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
            // Reports unusable text instead of continuing with an empty list, which would replace
            // the known devices with whatever the callback adds.
            if (!read) return std::nullopt;
            list = std::move(*read);
        }
        // The callback edits the list in place and has no say in the outcome: the text is rendered
        // again even if nothing changed.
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
    // Taken once, before the rewrite, so a new entry gets exactly the same first_seen and
    // last_seen.
    const std::string now = base::UtcDateTime::now(clock).to_rfc3339_offset();
    return change_registry(vault_dir, [&](std::vector<DeviceEntry>& list) {
        auto it =
            std::find_if(list.begin(), list.end(), [&](const DeviceEntry& e) { return e.device_id == device_id; });
        if (it != list.end()) {
            // A known device keeps its first_seen, os, device_type, biometric_enrolled and
            // last_synced; the os and device_type passed in are used only for a new entry.
            it->last_seen = now;
            it->device_name = std::string(device_name);
            it->is_current = true;
        } else {
            // Values follow the member order of DeviceEntry: both times are now,
            // biometric_enrolled is false, last_synced is empty and is_current is true. Reordering
            // the members would shift them.
            list.push_back(DeviceEntry{std::string(device_id), std::string(device_name), std::string(os),
                                       std::string(device_type), now, now, false, std::nullopt, true});
        }
        // Runs after both branches, so the flag moves from the previously current device whether
        // this one was known or new.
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
