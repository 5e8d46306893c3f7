#pragma once
// The account's copy of the vault at the sync service: a numbered series of sealed bundles under
// /api/v2/vault/. The engine holds it as a SyncBackend and never speaks HTTP itself.
// A pulled bundle is written to a private `pull-*` file in the runtime folder as it arrives,
// and refused past the account's usage plus a margin.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "hosted/device_api.hpp"

namespace nuvrel::hosted {

enum class BundleType { Incremental, Snapshot };
// "incremental", "snapshot".
std::string_view bundle_type_name(BundleType t) noexcept;

struct PushParams {
    std::uint64_t version = 0;
    std::string bundle_type;  // "incremental" or "snapshot", sent as it is
    std::optional<std::int64_t> expected_previous_version;
    bool force_reset = false;
    std::optional<std::string> head_oid;
    std::string device_id;  // not sent
};

struct BundleEntry {
    std::uint64_t version = 0;
    BundleType bundle_type = BundleType::Incremental;
    std::string blob_key;
    std::uint64_t size_bytes = 0;
    std::string created_at;
    std::string device_id;
};

struct SnapshotEntry {
    std::uint64_t version = 0;
    std::string blob_key;
    std::uint64_t size_bytes = 0;
    std::string created_at;
};

struct SyncManifest {
    std::string vault_id;
    std::uint64_t current_version = 0;
    std::uint64_t latest_snapshot_version = 0;
    std::vector<BundleEntry> bundles;
    std::optional<SnapshotEntry> snapshot;
};

struct StorageUsage {
    std::int64_t used_bytes = 0;
    std::int64_t quota_bytes = 0;
};

using PulledBundles = std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>;

// The most a bundle reply may hold: what the account says it stores, plus kBundleReplyMargin,
// never more than kMaxBundleReply.
std::uint64_t bundle_reply_cap(const StorageUsage& usage) noexcept;

// The reply readers; the error is the reader's message.
std::expected<SyncManifest, base::json::JsonError> parse_sync_manifest(std::string_view text);
std::expected<StorageUsage, base::json::JsonError> parse_storage_usage(std::string_view text);

// "version=7&bundle_type=incremental&expected_previous_version=6": the push query in its order.
std::string push_query(const PushParams& params);
// The three values of a 409 reply to a push (any text; what is not JSON counts as null).
SyncError push_conflict(std::span<const std::uint8_t> body, const std::optional<std::int64_t>& expected_sent);
// A successful push reply: its "version" as decimal text when a non-negative integer, else empty;
// not JSON: the HTTP variant.
std::expected<std::string, SyncError> push_reply_version(std::span<const std::uint8_t> body);

class SyncBackend {
public:
    virtual ~SyncBackend() = default;
    virtual std::expected<std::string, SyncError> push(std::span<const std::uint8_t> bundle,
                                                       const PushParams& params) = 0;
    virtual std::expected<std::vector<std::uint8_t>, SyncError> pull(std::uint64_t version) = 0;
    // Every version listed in the manifest after `after`, in the manifest's order.
    virtual std::expected<PulledBundles, SyncError> pull_after(std::uint64_t after) = 0;
    virtual std::expected<SyncManifest, SyncError> manifest() = 0;
    virtual std::expected<StorageUsage, SyncError> usage() = 0;
    virtual std::expected<void, SyncError> reset() = 0;
};

std::expected<std::string, SyncError> push_bundle(const DeviceApiClient& client, std::span<const std::uint8_t> bundle,
                                                  const PushParams& params);
// A bundle reply is written to a private file of the runtime folder as it arrives and refused
// once it passes bundle_reply_cap of the account's usage, asked first (once for all versions).
std::expected<std::vector<std::uint8_t>, SyncError> pull_bundle(const DeviceApiClient& client, std::uint64_t version);
std::expected<PulledBundles, SyncError> pull_bundles_after(const DeviceApiClient& client, std::uint64_t after);
std::expected<SyncManifest, SyncError> fetch_vault_manifest(const DeviceApiClient& client);
std::expected<StorageUsage, SyncError> fetch_storage_usage(const DeviceApiClient& client);
std::expected<void, SyncError> reset_remote_vault(const DeviceApiClient& client);

class HostedVaultStore final : public SyncBackend {
public:
    explicit HostedVaultStore(DeviceApiClient client) : client_(std::move(client)) {}
    std::expected<std::string, SyncError> push(std::span<const std::uint8_t> bundle,
                                               const PushParams& params) override {
        return push_bundle(client_, bundle, params);
    }
    std::expected<std::vector<std::uint8_t>, SyncError> pull(std::uint64_t version) override {
        return pull_bundle(client_, version);
    }
    std::expected<PulledBundles, SyncError> pull_after(std::uint64_t after) override {
        return pull_bundles_after(client_, after);
    }
    std::expected<SyncManifest, SyncError> manifest() override { return fetch_vault_manifest(client_); }
    std::expected<StorageUsage, SyncError> usage() override { return fetch_storage_usage(client_); }
    std::expected<void, SyncError> reset() override { return reset_remote_vault(client_); }

private:
    DeviceApiClient client_;
};

}  // namespace nuvrel::hosted
