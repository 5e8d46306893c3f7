#pragma once
// The hosted sync engine of one vault: pushes the commits made since the last synced one as the
// account's next numbered bundle, pulls and applies the versions it has not seen, turns pages a
// merge decided into merge notices, and keeps its position in sync.json.
//
// One operation runs at a time. Each reads HEAD, packs or applies while holding the history's
// commit lock after the pending batch was committed, so no page commit slips in between. Once
// retired (key lock, another vault, sync switched off) the engine sends nothing and never writes
// sync.json again, and its group key is gone.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/secret.hpp"
#include "hosted/device_api.hpp"
#include "hosted/device_calls.hpp"
#include "hosted/vault_store.hpp"
#include "sync/apply.hpp"
#include "sync/sync_state.hpp"

namespace nuvrel::history {
class GitState;
}

namespace nuvrel::hosted {

struct PullResult {
    std::vector<std::uint64_t> versions_applied;
    std::uint32_t commits_applied = 0;
    std::vector<std::string> messages;  // the refusal of a blocked apply
    std::vector<sync::ResolvedConflict> conflicts;
};

struct PushResult {
    std::string bundle_type;  // "incremental", "snapshot" or "none"
    std::uint64_t version = 0;
    std::uint64_t bytes_uploaded = 0;
};

struct SyncProgress {
    std::string stage;  // "clearing", "packing", "uploading", "recording"
    std::optional<std::uint64_t> bytes;
};
using ProgressCallback = std::function<void(const SyncProgress&)>;

struct VaultMismatch {
    std::string local;
    std::string remote;
};

struct EngineParts {
    std::filesystem::path vault_path;
    base::SecretBytes group_key;
    std::shared_ptr<SyncBackend> backend;
    std::shared_ptr<SyncCoordinator> coordinator;
    sync::SyncStateV2 state;
    // The history of the open vault; null only in tests that commit nothing themselves.
    history::GitState* git = nullptr;
    // Called after a pull moved HEAD, with the pages changed underneath the index.
    std::function<void(const std::filesystem::path& vault)> pages_changed;
    const base::Clock* clock = nullptr;  // merge notices' time and merge commits; null: the system's
    // Whether the vault still holds its keys; once it does not (a key lock by the inactivity
    // timer) the engine retires itself. Empty: always.
    std::function<bool()> keys_present;
    // A restore's first pull: the key was never proven against this account, so a container
    // that does not open means a wrong key, not a chain re-keyed on another device.
    bool key_unproven = false;
};

// The parts of an engine on an account: its folder and key, and the account's store and devices
// reached through `client`.
EngineParts account_engine_parts(std::filesystem::path vault, base::SecretBytes group_key,
                                 const DeviceApiClient& client, sync::SyncStateV2 state);

class SyncEngine {
public:
    explicit SyncEngine(EngineParts parts);
    ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    const std::filesystem::path& vault_path() const noexcept { return vault_path_; }
    // The account's storage use; nothing is asked once retired.
    std::expected<StorageUsage, SyncError> usage();
    // The account's manifest; nothing is asked once retired.
    std::expected<SyncManifest, SyncError> manifest();

    // A copy of the engine's record.
    sync::SyncStateV2 state();
    std::vector<sync::MergeNotice> merge_notices();
    // Marks every notice dismissed and writes the record.
    std::expected<void, SyncError> dismiss_merge_notices();

    std::expected<void, SyncError> check_vault_identity();
    // Sends this group's restore key once the account is known to hold this vault: another
    // vault's key must never replace the account's.
    std::expected<void, SyncError> publish_restore_key(const DeviceApiClient& client,
                                                       std::span<const std::uint8_t> master_key);
    std::optional<VaultMismatch> vault_mismatch();

    std::expected<PullResult, SyncError> pull();
    std::expected<PushResult, SyncError> push(bool force = false);
    // The push with one recovery from a version conflict.
    std::expected<PushResult, SyncError> cycle();
    // Empties the account's store and sends a snapshot as version 1. Packs and seals before the
    // store is emptied, so a failure there leaves the account as it was.
    std::expected<PushResult, SyncError> force_push_snapshot(const ProgressCallback& progress);
    // The same after this device changed the group key: the account's copy is replaced when it
    // opens under the key this device had (or the new one) and holds no version it has not taken.
    std::expected<PushResult, SyncError> rekey_snapshot(std::span<const std::uint8_t> previous_key,
                                                        const ProgressCallback& progress);
    // A snapshot as the next version, nothing emptied first.
    std::expected<PushResult, SyncError> push_snapshot_with_progress(const ProgressCallback& progress);

    // From now on every operation fails with "sync not configured" and sends nothing; the group
    // key is dropped (an operation under way finishes with its own copy, and no longer records).
    void retire();
    bool retired() const noexcept { return retired_.load(); }

    struct Sealed;

private:
    using Key = std::shared_ptr<const base::SecretBytes>;
    std::expected<Key, SyncError> key_for_use();
    std::expected<void, SyncError> usable();
    // Retired, or the vault's keys are gone (then it retires now). Not with state_mutex_ held.
    bool gone();
    std::expected<PullResult, SyncError> pull_locked();
    std::expected<PushResult, SyncError> push_locked(bool force);
    std::expected<PushResult, SyncError> snapshot_locked(const ProgressCallback& progress,
                                                         std::optional<Sealed> packed);
    std::expected<Sealed, SyncError> pack_snapshot();
    std::expected<PushResult, SyncError> replace_account_locked(const ProgressCallback& progress);
    // The account's newest snapshot, else its last version; none when it holds nothing.
    std::expected<std::optional<std::vector<std::uint8_t>>, SyncError> newest_container(const SyncManifest& manifest);
    // What a replacement of the account's copy looks at first; the key only when the account holds
    // something to open.
    struct AccountCopy {
        SyncManifest manifest;
        std::optional<std::vector<std::uint8_t>> newest;
        Key key;
    };
    std::expected<AccountCopy, SyncError> account_copy_locked();
    std::expected<void, SyncError> write_state_locked();
    SyncError record_vault_mismatch(std::string local, std::string other);
    std::expected<void, SyncError> reset_position();
    // The container does not open under this device's key: the chain was re-keyed elsewhere.
    SyncError reauth();

    std::filesystem::path vault_path_;
    std::shared_ptr<SyncBackend> backend_;
    std::shared_ptr<SyncCoordinator> coordinator_;
    history::GitState* git_;
    std::function<void(const std::filesystem::path&)> pages_changed_;
    const base::Clock* clock_;
    std::function<bool()> keys_present_;
    bool key_unproven_;

    std::mutex operation_;  // one operation at a time
    std::mutex key_mutex_;
    Key key_;
    std::mutex state_mutex_;
    sync::SyncStateV2 state_;
    std::mutex mismatch_mutex_;
    std::optional<VaultMismatch> mismatch_;
    std::atomic<bool> identity_confirmed_{false};
    std::atomic<bool> retired_{false};
    std::atomic<bool> reauth_required_{false};
};

}  // namespace nuvrel::hosted
