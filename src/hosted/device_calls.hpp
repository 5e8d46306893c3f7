#pragma once
// The device-level calls of the sync service that are not about vault data: registration, the
// group's status with its devices, acknowledging and announcing a version. Also the identity of
// a new device: its random id and its name.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "hosted/device_api.hpp"

namespace nuvrel::hosted {

// What this build tells the service it runs on.
inline constexpr std::string_view kPlatform = "linux";

struct RegisterResponse {
    std::string group_id;
    std::string device_id;
    std::int64_t current_version = 0;
};
// The service first wants a code sent by e-mail.
struct RegisterPendingResponse {
    std::string pending_device_id;
    std::string email_hint;
};
using Registration = std::variant<RegisterResponse, RegisterPendingResponse>;

struct SyncDeviceInfo {
    std::string device_id;
    std::string name;
    std::string platform;
    std::int64_t sync_version = 0;
    std::string last_seen;  // as the service writes it
};

struct SyncStatusResponse {
    std::string group_id;
    std::int64_t current_version = 0;
    std::int64_t latest_snapshot_version = 0;
    std::vector<SyncDeviceInfo> devices;
};

// The reply readers: all keys required, other keys ignored; the error is the reader's message.
std::expected<RegisterResponse, base::json::JsonError> parse_register_response(std::string_view text);
std::expected<RegisterPendingResponse, base::json::JsonError> parse_register_pending(std::string_view text);
std::expected<SyncStatusResponse, base::json::JsonError> parse_sync_status(std::string_view text);
std::expected<SyncDeviceInfo, base::json::JsonError> read_device_info(const base::json::Value& v);

// 16 random bytes as 32 lower-case hex digits. A failing random source ends the process.
std::string random_hex_id();
// $HOSTNAME (set and UTF-8), else the system's host name, else "Nuvrel Desktop".
std::string local_device_name();

// Always HMAC-signed. Status 202: the pending form; any other success: the registered form.
std::expected<Registration, SyncError> sync_register_device(const DeviceApiClient& client, std::string_view name,
                                                            std::string_view platform, std::string_view vault_id,
                                                            const std::optional<std::string>& signing_key);
// The e-mailed code of a pending registration, HMAC-signed; the registered form back.
std::expected<RegisterResponse, SyncError> sync_verify_device(const DeviceApiClient& client,
                                                              std::string_view pending_device_id, std::string_view code,
                                                              const std::optional<std::string>& signing_key);
// None for a 403 or 404 reply.
std::expected<std::optional<SyncStatusResponse>, SyncError> fetch_sync_status(const DeviceApiClient& client);
std::expected<void, SyncError> ack_sync_version(const DeviceApiClient& client, std::int64_t version);
// The version the service confirms, else the one sent.
std::expected<std::int64_t, SyncError> notify_sync_version(const DeviceApiClient& client, std::int64_t version,
                                                           std::string_view bundle_type);

// How the sync engine reaches the coordination calls.
class SyncCoordinator {
public:
    virtual ~SyncCoordinator() = default;
    virtual std::expected<std::int64_t, SyncError> notify(std::int64_t version, std::string_view bundle_type) = 0;
    virtual std::expected<void, SyncError> ack(std::int64_t version) = 0;
    virtual std::expected<std::optional<SyncStatusResponse>, SyncError> status() = 0;
};

// The coordinator over the signed device client.
class DeviceCoordinator final : public SyncCoordinator {
public:
    explicit DeviceCoordinator(DeviceApiClient client) : client_(std::move(client)) {}
    std::expected<std::int64_t, SyncError> notify(std::int64_t version, std::string_view bundle_type) override {
        return notify_sync_version(client_, version, bundle_type);
    }
    std::expected<void, SyncError> ack(std::int64_t version) override { return ack_sync_version(client_, version); }
    std::expected<std::optional<SyncStatusResponse>, SyncError> status() override { return fetch_sync_status(client_); }

private:
    DeviceApiClient client_;
};

}  // namespace nuvrel::hosted
