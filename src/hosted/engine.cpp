/*
 * Moves one vault's commits to and from an account as numbered, sealed bundles. A push reads HEAD,
 * bundles the commits since the last synced one, seals them with the group key, uploads them and
 * then advances the position in sync.json; a pull runs the other way, from download through
 * opening and applying to acknowledging and recording. The public operations take operation_ and
 * then call the _locked functions, which expect it held, because the mutex is not recursive.
 * state_mutex_, key_mutex_ and mismatch_mutex_ guard single members for readers that do not wait
 * for an operation. The position is recorded only after the backend accepted a push or the
 * coordinator an acknowledgement, so a failure before that leaves the old position to start from.
 */
#include "hosted/engine.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "crypto/key_files.hpp"
#include "history/git_state.hpp"
#include "history/owner_git.hpp"
#include "hosted/log_targets.hpp"
#include "hosted/restore_keys.hpp"
#include "sync/bundle.hpp"
#include "sync/container.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::hosted {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocalChangesTitle = "Local changes before sync";

using HistoryLock = std::unique_lock<std::mutex>;

// Accepts exactly 40 lower-case hex digits. An empty, shortened or upper-case id fails, and
// push_locked then has no basis and sends a full snapshot instead of an incremental bundle.
bool is_commit_id_text(const std::string& text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

SyncError sealing_error(std::string_view what, const crypto::CryptoError& e) {
    return SyncError::other(std::string(what) + e.to_string());
}

// The commit a bundle brings: its HEAD reference, else its first one (the rule of the apply).
std::optional<std::string> bundle_tip(std::span<const std::uint8_t> bundle) {
    // An unreadable header or one without references yields none, and pull_locked then leaves
    // last_synced_commit as it was.
    auto header = sync::read_bundle_header(bundle);
    if (!header || header->refs.empty()) return std::nullopt;
    auto it = std::find_if(header->refs.begin(), header->refs.end(),
                           [](const sync::BundleRef& r) { return r.name == "HEAD"; });
    const auto& ref = it != header->refs.end() ? *it : header->refs.front();
    std::string oid = ref.oid;
    // Lower-cased because the result is stored as last_synced_commit, and is_commit_id_text would
    // refuse an id with "AB" in it where "ab" passes.
    std::transform(oid.begin(), oid.end(), oid.begin(), [](unsigned char c) { return std::tolower(c); });
    return oid;
}

const std::vector<std::uint8_t> kNoContainerId(8, 0);

}  // namespace

// A sealed snapshot together with the HEAD read under the same history lock. The two must stay
// paired, since head is recorded as the last synced commit once the container is uploaded.
struct SyncEngine::Sealed {
    std::vector<std::uint8_t> container;
    std::optional<std::string> head;
};

// Fills only what an account determines. git, clock, the callbacks and key_unproven keep their
// defaults, so a caller that wants commit locking or page updates has to set them before building
// the engine.
EngineParts account_engine_parts(std::filesystem::path vault, base::SecretBytes group_key,
                                 const DeviceApiClient& client, sync::SyncStateV2 state) {
    EngineParts parts;
    parts.vault_path = std::move(vault);
    parts.group_key = std::move(group_key);
    parts.backend = std::make_shared<HostedVaultStore>(client);
    parts.coordinator = std::make_shared<DeviceCoordinator>(client);
    parts.state = std::move(state);
    return parts;
}

// A null clock is replaced here, so later code dereferences clock_ unchecked. git_, pages_changed_
// and keys_present_ may stay empty and are tested at each use. The key sits behind a shared
// pointer so that an operation can keep its own reference when retire() drops the member.
SyncEngine::SyncEngine(EngineParts parts)
    : vault_path_(std::move(parts.vault_path)),
      backend_(std::move(parts.backend)),
      coordinator_(std::move(parts.coordinator)),
      git_(parts.git),
      pages_changed_(std::move(parts.pages_changed)),
      clock_(parts.clock ? parts.clock : &base::system_clock()),
      keys_present_(std::move(parts.keys_present)),
      key_unproven_(parts.key_unproven),
      key_(std::make_shared<const base::SecretBytes>(std::move(parts.group_key))),
      state_(std::move(parts.state)) {}

SyncEngine::~SyncEngine() = default;

sync::SyncStateV2 SyncEngine::state() {
    std::lock_guard g(state_mutex_);
    return state_;
}

std::vector<sync::MergeNotice> SyncEngine::merge_notices() {
    std::lock_guard g(state_mutex_);
    return state_.merge_notices;
}

std::expected<void, SyncError> SyncEngine::dismiss_merge_notices() {
    std::lock_guard g(state_mutex_);
    // The marks are set in memory before the write, so they stay set there even when the write
    // fails and its error is returned.
    for (auto& n : state_.merge_notices) n.dismissed = true;
    return write_state_locked();
}

// Takes no operation_ lock, so it can answer while a push or pull runs. It checks gone() and not
// usable(), so the storage use can still be read after the engine has asked for reauthorisation.
std::expected<StorageUsage, SyncError> SyncEngine::usage() {
    if (gone()) return std::unexpected(SyncError::not_configured());
    return backend_->usage();
}

std::expected<SyncManifest, SyncError> SyncEngine::manifest() {
    if (gone()) return std::unexpected(SyncError::not_configured());
    return backend_->manifest();
}

std::optional<VaultMismatch> SyncEngine::vault_mismatch() {
    std::lock_guard g(mismatch_mutex_);
    return mismatch_;
}

void SyncEngine::retire() {
    {
        // The flag is set under state_mutex_ so that a write of sync.json under way ends first,
        // and one that gets the mutex later finds the engine retired.
        std::lock_guard g(state_mutex_);
        retired_ = true;
    }
    std::lock_guard g(key_mutex_);
    // Drops only the engine's reference. An operation that already called key_for_use() holds
    // another one, and the key's memory lives until that is released.
    key_.reset();
}

// Looks at the keys each time it is asked, not on a timer, so the operations call it again right
// before they send something. The retirement is final: no code here sets retired_ back to false.
bool SyncEngine::gone() {
    if (retired_) return true;
    if (keys_present_ && !keys_present_()) {
        base::log::info(kEngineTarget, "[sync] the vault's keys left memory; the engine stops");
        retire();
        return true;
    }
    return false;
}

// The gate at the start of an operation. Beyond gone() it refuses once a container failed to open
// under this key, so a device with an outdated key does not push over a chain it cannot read.
std::expected<void, SyncError> SyncEngine::usable() {
    if (gone()) return std::unexpected(SyncError::not_configured());
    if (reauth_required_) return std::unexpected(SyncError::reauth_required());
    return {};
}

std::expected<SyncEngine::Key, SyncError> SyncEngine::key_for_use() {
    std::lock_guard g(key_mutex_);
    // Tests retired_ as well as the pointer, because retire() sets the flag first and resets the
    // key a moment later under another mutex.
    if (!key_ || retired_) return std::unexpected(SyncError::not_configured());
    return key_;
}

// Sets a flag that nothing in this engine clears, so usable() fails from here on and only a new
// engine can sync again. Call it only when the key is known to have fitted this account before.
SyncError SyncEngine::reauth() {
    reauth_required_ = true;
    base::log::warn(kEngineTarget, "[sync] the account's copy does not open under this device's key; nothing is sent");
    return SyncError::reauth_required();
}

// Called with state_mutex_ held: a retired engine leaves sync.json to whoever retired it.
std::expected<void, SyncError> SyncEngine::write_state_locked() {
    if (gone()) return std::unexpected(SyncError::not_configured());
    return sync::write_sync_state(vault_path_, state_);
}

SyncError SyncEngine::record_vault_mismatch(std::string local, std::string other) {
    {
        std::lock_guard g(mismatch_mutex_);
        // Copies are stored for vault_mismatch() because both strings are moved into the returned
        // error below.
        mismatch_ = VaultMismatch{local, other};
    }
    return SyncError::wrong_vault(std::move(local), std::move(other));
}

// Compares the id in the vault's settings with the one in sync.json and then with the one the
// account names, the local comparison first as it needs no request. After one success
// identity_confirmed_ answers at once, so the manifest is not fetched for this again during the
// engine's life.
std::expected<void, SyncError> SyncEngine::check_vault_identity() {
    if (identity_confirmed_) return {};
    if (auto u = usable(); !u) return u;
    const auto settings_id = vault::read_config(vault_path_).vault_id;
    // A vault without an id in its settings passes but is not marked confirmed, so the next
    // operation looks again.
    if (!settings_id) return {};
    std::optional<std::string> recorded;
    {
        std::lock_guard g(state_mutex_);
        recorded = state_.vault_id;
    }
    if (recorded && *recorded != *settings_id) return std::unexpected(record_vault_mismatch(*settings_id, *recorded));
    auto manifest = backend_->manifest();
    NUVREL_CHECK(manifest);
    // An account that has not learnt a vault id yet names none.
    if (!manifest->vault_id.empty() && manifest->vault_id != *settings_id)
        return std::unexpected(record_vault_mismatch(*settings_id, manifest->vault_id));
    {
        std::lock_guard g(state_mutex_);
        // A recorded id that differs has already been refused above, so this writes only when
        // sync.json had none yet.
        if (state_.vault_id != settings_id) {
            state_.vault_id = settings_id;
            if (auto w = write_state_locked(); !w) return w;
        }
    }
    {
        std::lock_guard g(mismatch_mutex_);
        // Clears what an earlier failed check left, so vault_mismatch() stops reporting a conflict
        // that has been resolved.
        mismatch_.reset();
    }
    identity_confirmed_ = true;
    return {};
}

std::expected<void, SyncError> SyncEngine::publish_restore_key(const DeviceApiClient& client,
                                                               std::span<const std::uint8_t> master_key) {
    std::lock_guard op(operation_);
    if (auto id = check_vault_identity(); !id) return id;
    auto key = key_for_use();
    NUVREL_CHECK(key);
    {
        std::lock_guard g(state_mutex_);
        // Skips the requests when the key already published matches the current one. After a
        // change of group key the verifier differs and the key is sent again.
        if (state_.restore_key_published &&
            base::ct_equal(*state_.restore_key_published, crypto::vault_key_verifier(**key)))
            return {};
    }
    // A device still on an old password must not replace the restore key of a copy it cannot read.
    auto manifest = backend_->manifest();
    NUVREL_CHECK(manifest);
    auto newest = newest_container(*manifest);
    NUVREL_CHECK(newest);
    if (*newest && !sync::open_bundle_container(**key, **newest))
        return std::unexpected(
            SyncError::other("the account's copy is sealed under another group key; its restore key stays"));
    // Held throughout the call because state_ itself is handed over; state() and merge_notices()
    // wait until it returns.
    std::lock_guard g(state_mutex_);
    return hosted::publish_restore_key(client, master_key, **key, vault_path_, state_);
}

std::expected<PullResult, SyncError> SyncEngine::pull() {
    std::lock_guard op(operation_);
    return pull_locked();
}

std::expected<PullResult, SyncError> SyncEngine::pull_locked() {
    NUVREL_CHECK(usable());
    std::uint64_t synced = 0;
    {
        std::lock_guard g(state_mutex_);
        synced = state_.last_synced_version;
    }
    NUVREL_CHECK(check_vault_identity());
    if (gone()) return std::unexpected(SyncError::not_configured());
    auto manifest = backend_->manifest();
    NUVREL_CHECK(manifest);

    // An account behind this device's position holds a replaced chain: start from its newest
    // snapshot rather than waiting for versions that will never come.
    std::uint64_t after = synced;
    if (manifest->current_version < synced) {
        // One less than the snapshot's version because the filter below keeps only versions above
        // `after`. With this device at v7 and the account at v3 with a snapshot at v2, `after` is
        // 1 and versions 2 and 3 are fetched. Without a snapshot it is 0 and everything listed is
        // taken.
        after = manifest->latest_snapshot_version > 0 ? manifest->latest_snapshot_version - 1 : 0;
        base::log::warn(kEngineTarget,
                        "[sync] the account is at v{} while this device is at v{}; taking its newest snapshot",
                        manifest->current_version, synced);
    }
    std::vector<std::uint64_t> wanted;
    for (const auto& b : manifest->bundles)
        if (b.version > after) wanted.push_back(b.version);
    PullResult result;
    if (wanted.empty()) return result;

    auto key = key_for_use();
    NUVREL_CHECK(key);

    // Conflicts are held back per version, since a merge notice names its version and is recorded
    // only after the acknowledgement.
    struct Kept {
        std::uint64_t version;
        std::vector<sync::ResolvedConflict> conflicts;
    };
    std::vector<Kept> kept;
    std::optional<std::string> last_tip;
    std::optional<std::string> head_before, head_after;
    bool committed_local = false;
    std::uint64_t expected = after + 1;
    for (std::uint64_t version : wanted) {
        if (gone()) return std::unexpected(SyncError::not_configured());
        auto bytes = backend_->pull(version);
        NUVREL_CHECK(bytes);
        auto opened = sync::open_bundle_container(**key, *bytes);
        if (!opened) {
            // With an unproven key the likely cause is a wrong key, so this returns a plain error
            // and does not set the reauthorisation flag.
            if (key_unproven_)
                return std::unexpected(SyncError::other("decryption failed: " + opened.error().to_string()));
            return std::unexpected(reauth());
        }
        // An incremental bundle builds on the version right before it, so a gap is refused: after
        // v4 only v5 will do. A snapshot carries the whole history and may follow a gap; counting
        // then goes on from its own version.
        if (opened->kind == sync::BundleType::Incremental && version != expected)
            return std::unexpected(SyncError::other(
                fmt::format("server sent version {} where {} was expected; refusing to skip", version, expected)));

        sync::ApplyResult applied;
        {
            // Locked anew for each version and released before the next download, so page commits
            // are not held up by the network. Whatever was committed in between is flushed and
            // merged in the next round.
            HistoryLock history;
            if (git_) {
                if (auto f = history::flush_git_batch(*git_); !f)
                    base::log::warn(kEngineTarget,
                                    "[sync] the pending change could not be committed before the pull: {}",
                                    f.error().display());
                history = git_->lock_commits();
            }
            if (!head_before) {
                auto h = sync::head_commit_oid(vault_path_);
                NUVREL_CHECK(h);
                // An empty string stands for a repository without commits, so that the first
                // commit a pull brings counts as a move of HEAD.
                head_before = h->value_or("");
            }
            // A tracked file changed without a page record (a passkey's last use) would block
            // every pull until something else committed it.
            if (git_ && !committed_local) {
                // Set before the attempt, so a commit that fails is logged once and not tried
                // again for each further version.
                committed_local = true;
                if (auto c = git_->commit_locked(vault_path_, kLocalChangesTitle); !c)
                    base::log::warn(kEngineTarget, "[sync] local changes could not be committed before the pull: {}",
                                    c.error().display());
            }
            sync::ApplyOptions options;
            options.clock = clock_;
            auto r = sync::apply_bundle(vault_path_, opened->bundle, options);
            // This and the reading of HEAD come before the check of r, so they also happen when
            // the apply failed after touching the repository.
            if (git_) git_->forget_open_repository();
            if (auto h = sync::head_commit_oid(vault_path_); h) head_after = h->value_or("");
            NUVREL_CHECK(r);
            applied = std::move(*r);
        }
        // Leaves the loop without an error, so that the versions applied before the blocked one
        // are still acknowledged and recorded. The caller learns of the block only from
        // result.messages.
        if (applied.blocked) {
            result.messages.insert(result.messages.end(), applied.messages.begin(), applied.messages.end());
            break;
        }
        result.commits_applied += applied.commits_applied;
        if (!applied.conflicts.empty()) kept.push_back({version, applied.conflicts});
        result.conflicts.insert(result.conflicts.end(), applied.conflicts.begin(), applied.conflicts.end());
        result.versions_applied.push_back(version);
        if (auto tip = bundle_tip(opened->bundle)) last_tip = std::move(tip);
        expected = version + 1;
    }
    // head_before was read ahead of the commit of local changes, so that commit alone also counts
    // as a move.
    const bool moved = head_before && head_after && *head_before != *head_after;

    if (!result.versions_applied.empty()) {
        if (gone()) return std::unexpected(SyncError::not_configured());
        // Acknowledged before the position is recorded. When this fails, last_synced_version stays
        // and the next pull asks for the same versions again.
        NUVREL_CHECK(coordinator_->ack(static_cast<std::int64_t>(result.versions_applied.back())));
        std::lock_guard g(state_mutex_);
        state_.last_synced_version = result.versions_applied.back();
        // The tip the account holds, not HEAD: a merge's own commits are still to be pushed.
        if (last_tip) state_.last_synced_commit = last_tip;
        const auto now = base::UtcDateTime::now(*clock_);
        for (const auto& k : kept) sync::record_merge_notices(state_, k.version, k.conflicts, now);
        NUVREL_CHECK(write_state_locked());
    }
    // Runs after state_mutex_ was released but with operation_ still held, so the callback may
    // read state() but must not start a pull or push on this engine.
    if (moved && pages_changed_) pages_changed_(vault_path_);
    return result;
}

std::expected<PushResult, SyncError> SyncEngine::push(bool force) {
    std::lock_guard op(operation_);
    return push_locked(force);
}

std::expected<PushResult, SyncError> SyncEngine::push_locked(bool force) {
    NUVREL_CHECK(usable());
    // Flushes the pending batch first and then takes the commit lock, which lasts as long as the
    // returned object. A failed flush is only logged, and the push goes on with what is committed.
    // Without git_ the lock is empty.
    auto hold_history = [this] {
        HistoryLock history;
        if (git_) {
            if (auto f = history::flush_git_batch(*git_); !f)
                base::log::warn(kEngineTarget, "[sync] the pending change could not be committed before the push: {}",
                                f.error().display());
            history = git_->lock_commits();
        }
        return history;
    };

    std::optional<std::string> head;
    {
        auto history = hold_history();
        auto h = sync::head_commit_oid(vault_path_);
        NUVREL_CHECK(h);
        head = *h;
    }
    std::optional<std::string> basis;
    std::uint64_t synced = 0;
    std::string device_id;
    {
        std::lock_guard g(state_mutex_);
        if (state_.last_synced_commit && is_commit_id_text(*state_.last_synced_commit))
            basis = state_.last_synced_commit;
        // Nothing was committed since the last sync, so the push ends without a single request.
        if (head && basis && *head == *basis) return PushResult{"none", state_.last_synced_version, 0};
        synced = state_.last_synced_version;
        device_id = state_.device_id;
    }
    NUVREL_CHECK(check_vault_identity());

    // A device that has never synced would send a whole snapshot as v1, so the account is asked
    // first whether it holds anything. A failed answer stops the push, while an account with no
    // status or at version 0 lets it go on. Force skips the question.
    if (!basis && synced == 0 && !force) {
        if (gone()) return std::unexpected(SyncError::not_configured());
        auto status = coordinator_->status();
        if (!status) {
            base::log::warn(kEngineTarget,
                            "[sync] could not verify server state before first push: {} \u2014 aborting for safety",
                            status.error().to_string());
            return std::unexpected(
                SyncError::other("couldn't confirm server state before first push: " + status.error().to_string()));
        }
        if (*status && (*status)->current_version > 0) {
            const auto v = (*status)->current_version;
            base::log::warn(kEngineTarget,
                            "[sync] refusing full-snapshot push: server already at v{}, local has never synced. Use "
                            "Force Push to overwrite.",
                            v);
            return std::unexpected(SyncError::other(
                fmt::format("server already has data (v{}). Pull the existing vault, or use Force Push if you want to "
                            "overwrite the server with the current local vault.",
                            v)));
        }
    }

    // The basis alone decides this. A forced push from a device with a valid basis still sends an
    // incremental bundle, only with force_reset set.
    const BundleType type = basis ? BundleType::Incremental : BundleType::Snapshot;
    sync::Bytes bundle;
    {
        auto history = hold_history();
        // A rebase or merge of the owner's under way is no history to hand to the other devices.
        if (auto owner = history::owner_git_at_work(vault_path_, history::StaleLocks::keep);
            owner && owner->kind == history::OwnerGit::Kind::operation)
            return std::unexpected(SyncError::other(owner->message));
        auto h = sync::head_commit_oid(vault_path_);
        NUVREL_CHECK(h);
        // Read again under this lock, since commits may have arrived during the requests above.
        // The id recorded after the upload has to be the one the bundle ends at, or the next
        // incremental bundle would start from the wrong commit.
        head = *h;
        auto b =
            basis ? sync::create_incremental_bundle(vault_path_, basis) : sync::create_snapshot_bundle(vault_path_);
        NUVREL_CHECK(b);
        bundle = std::move(*b);
    }
    if (bundle.empty()) return PushResult{"none", synced, 0};

    auto key = key_for_use();
    NUVREL_CHECK(key);
    // Nothing derived from the key goes to the log.
    base::log::debug(kEngineTarget, "[sync] encrypting bundle: type={} size={}",
                     type == BundleType::Snapshot ? "Snapshot" : "Incremental", bundle.size());
    auto sealed = sync::seal_bundle_container(
        **key, bundle, type == BundleType::Snapshot ? sync::BundleType::Snapshot : sync::BundleType::Incremental,
        kNoContainerId);
    if (!sealed) return std::unexpected(sealing_error("encryption failed: ", sealed.error()));

    const std::uint64_t next = synced + 1;
    PushParams params;
    params.version = next;
    params.bundle_type = std::string(bundle_type_name(type));
    // The position this push builds on, sent so that a conflict can be detected: at v4 the bundle
    // goes out as v5 expecting v4. A version mismatch comes back as the error that cycle()
    // recovers from.
    params.expected_previous_version = static_cast<std::int64_t>(synced);
    params.force_reset = force;
    params.head_oid = head;
    params.device_id = device_id;
    if (gone()) return std::unexpected(SyncError::not_configured());
    NUVREL_CHECK(backend_->push(*sealed, params));

    // The upload has already succeeded, so a failed notification is passed over. Only a
    // confirmation of a different number is an error, and it returns before the position is
    // recorded.
    if (auto confirmed = coordinator_->notify(static_cast<std::int64_t>(next), params.bundle_type);
        confirmed && *confirmed != static_cast<std::int64_t>(next))
        return std::unexpected(
            SyncError::other(fmt::format("server confirmed version {} for a push of version {}", *confirmed, next)));

    std::lock_guard g(state_mutex_);
    state_.last_synced_commit = head;
    state_.last_synced_version = next;
    NUVREL_CHECK(write_state_locked());
    base::log::info(kEngineTarget, "[sync] pushed {} bundle as v{} ({} bytes)", params.bundle_type, next,
                    sealed->size());
    return PushResult{params.bundle_type, next, sealed->size()};
}

// Puts the device back to never having synced, so the next bundle is numbered 1 and, with no basis
// left, is a snapshot.
std::expected<void, SyncError> SyncEngine::reset_position() {
    std::lock_guard g(state_mutex_);
    state_.last_synced_version = 0;
    state_.last_synced_commit.reset();
    return write_state_locked();
}

std::expected<PushResult, SyncError> SyncEngine::cycle() {
    std::lock_guard op(operation_);
    auto first = push_locked(false);
    // Only a version mismatch is worth a second attempt; success and every other error go straight
    // back to the caller.
    if (first || first.error().kind != SyncError::Kind::VersionMismatch) return first;
    const auto& e = first.error();
    // Server and snapshot both at 0 while this device expected more means an emptied account,
    // where a pull would bring nothing. The position is reset and the whole history is sent as v1.
    if (e.server_version == 0 && e.snapshot_version == 0 && e.expected_version > 0) {
        base::log::warn(kEngineTarget,
                        "[sync] the account's copy is empty while this device is at v{}; sending a fresh snapshot",
                        e.expected_version);
        NUVREL_CHECK(reset_position());
        return snapshot_locked({}, std::nullopt);
    }
    base::log::warn(kEngineTarget,
                    "[sync] push conflict: server at v{} (snapshot v{}), we expected v{}. Pulling, then retrying once.",
                    e.server_version, e.snapshot_version, e.expected_version);
    NUVREL_CHECK(pull_locked());
    // Reads HEAD and position anew, so it sends the merge the pull made on top of the account's
    // newest version. A second mismatch is returned, not retried, which keeps two busy devices
    // from looping here.
    return push_locked(false);
}

// HEAD and bundle are taken under one history lock so that they agree. Sealing happens after its
// release, because it works on the bundle in memory and need not hold up page commits.
std::expected<SyncEngine::Sealed, SyncError> SyncEngine::pack_snapshot() {
    Sealed out;
    sync::Bytes bundle;
    {
        HistoryLock history;
        if (git_) {
            if (auto f = history::flush_git_batch(*git_); !f)
                base::log::warn(kEngineTarget,
                                "[sync] the pending change could not be committed before the snapshot: {}",
                                f.error().display());
            history = git_->lock_commits();
        }
        auto h = sync::head_commit_oid(vault_path_);
        NUVREL_CHECK(h);
        out.head = *h;
        auto b = sync::create_snapshot_bundle(vault_path_);
        NUVREL_CHECK(b);
        bundle = std::move(*b);
    }
    auto key = key_for_use();
    NUVREL_CHECK(key);
    auto sealed = sync::seal_bundle_container(**key, bundle, sync::BundleType::Snapshot, kNoContainerId);
    if (!sealed) return std::unexpected(sealing_error("encryption failed: ", sealed.error()));
    out.container = std::move(*sealed);
    return out;
}

std::expected<PushResult, SyncError> SyncEngine::push_snapshot_with_progress(const ProgressCallback& progress) {
    std::lock_guard op(operation_);
    return snapshot_locked(progress, std::nullopt);
}

// Uploads a snapshot as the version after the recorded one, with force_reset set. `packed` comes
// filled from replace_account_locked, which had to seal before emptying the account; with none the
// snapshot is made here. The progress callback runs with operation_ held.
std::expected<PushResult, SyncError> SyncEngine::snapshot_locked(const ProgressCallback& progress,
                                                                 std::optional<Sealed> packed) {
    auto report = [&](std::string_view stage, std::optional<std::uint64_t> bytes) {
        if (progress) progress(SyncProgress{std::string(stage), bytes});
    };
    NUVREL_CHECK(usable());
    NUVREL_CHECK(check_vault_identity());
    report("packing", std::nullopt);
    if (!packed) {
        auto p = pack_snapshot();
        NUVREL_CHECK(p);
        packed = std::move(*p);
    }
    const std::uint64_t size = packed->container.size();
    report("uploading", size);

    std::uint64_t synced = 0;
    PushParams params;
    {
        std::lock_guard g(state_mutex_);
        synced = state_.last_synced_version;
        params.device_id = state_.device_id;
    }
    const std::uint64_t next = synced + 1;
    params.version = next;
    params.bundle_type = "snapshot";
    params.expected_previous_version = static_cast<std::int64_t>(synced);
    params.force_reset = true;
    params.head_oid = packed->head;
    if (gone()) return std::unexpected(SyncError::not_configured());
    NUVREL_CHECK(backend_->push(packed->container, params));
    report("recording", size);

    std::uint64_t recorded = next;
    // Unlike push_locked, this adopts the number the server confirms: if v6 was sent and 9 is
    // confirmed, 9 is recorded. A failed notification, or a number of 0 or less, leaves the one
    // sent.
    if (auto confirmed = coordinator_->notify(static_cast<std::int64_t>(next), "snapshot"); confirmed && *confirmed > 0)
        recorded = static_cast<std::uint64_t>(*confirmed);
    std::lock_guard g(state_mutex_);
    state_.last_synced_commit = packed->head;
    state_.last_synced_version = recorded;
    NUVREL_CHECK(write_state_locked());
    base::log::info(kEngineTarget, "[sync] pushed snapshot as v{} ({} bytes)", recorded, size);
    return PushResult{"snapshot", recorded, size};
}

std::expected<std::optional<std::vector<std::uint8_t>>, SyncError> SyncEngine::newest_container(
    const SyncManifest& manifest) {
    // An empty account is a normal result and not an error; callers take it to mean that there is
    // nothing to lose.
    if (manifest.bundles.empty()) return std::optional<std::vector<std::uint8_t>>{};
    std::uint64_t probe = manifest.bundles.back().version;
    // One container is enough to test the key. With versions 4, 5 and 6 and a snapshot at v4 this
    // fetches v4; with no snapshot it fetches v6, the last one listed.
    if (manifest.latest_snapshot_version > 0) probe = manifest.latest_snapshot_version;
    auto bytes = backend_->pull(probe);
    NUVREL_CHECK(bytes);
    return std::optional(std::move(*bytes));
}

std::expected<SyncEngine::AccountCopy, SyncError> SyncEngine::account_copy_locked() {
    NUVREL_CHECK(usable());
    NUVREL_CHECK(check_vault_identity());
    NUVREL_TRY(manifest, backend_->manifest());
    NUVREL_TRY(newest, newest_container(manifest));
    AccountCopy account{std::move(manifest), std::move(newest), nullptr};
    // The key stays null for an empty account, so callers may dereference it only after testing
    // newest.
    if (account.newest) {
        NUVREL_TRY(key, key_for_use());
        account.key = std::move(key);
    }
    return account;
}

std::expected<PushResult, SyncError> SyncEngine::force_push_snapshot(const ProgressCallback& progress) {
    std::lock_guard op(operation_);
    // The copy on the account must be one this device can read: after a re-key elsewhere it
    // is newer than anything here, and wiping it would lose that.
    NUVREL_TRY(account, account_copy_locked());
    if (account.newest) {
        const auto& manifest = account.manifest;
        // One it cannot read is still this device's own when its newest version is the last one
        // this device pushed (a re-key that stopped half-way): nothing there is missing here.
        bool own = false;
        {
            std::lock_guard g(state_mutex_);
            // All three must hold: the account is where this device left it, the last bundle
            // listed is that version, and this device sent it. back() has an element here because
            // newest is set only when the manifest lists bundles.
            own = manifest.current_version == state_.last_synced_version &&
                  manifest.bundles.back().version == manifest.current_version &&
                  manifest.bundles.back().device_id == state_.device_id;
        }
        if (!own && !sync::open_bundle_container(*account.key, *account.newest)) return std::unexpected(reauth());
    }
    return replace_account_locked(progress);
}

std::expected<PushResult, SyncError> SyncEngine::rekey_snapshot(std::span<const std::uint8_t> previous_key,
                                                                const ProgressCallback& progress) {
    std::lock_guard op(operation_);
    // Only this device's own chain under the key it had is replaced: a copy another device
    // re-keyed meanwhile, or versions this device never took, would be lost.
    NUVREL_TRY(account, account_copy_locked());
    const auto& manifest = account.manifest;
    if (account.newest) {
        // The new key is tried too, so that a re-key that already replaced the copy but stopped
        // before finishing can be run again.
        if (!sync::open_bundle_container(previous_key, *account.newest) &&
            !sync::open_bundle_container(*account.key, *account.newest))
            return std::unexpected(reauth());
    }
    std::uint64_t seen = 0;
    {
        std::lock_guard g(state_mutex_);
        seen = state_.last_synced_version;
    }
    // With this device at v5, an account at v6 is refused because v6 would be lost unseen, while
    // one at v5 or lower is replaced.
    if (manifest.current_version > seen)
        return std::unexpected(
            SyncError::other(fmt::format("the account holds v{}, newer than v{} this device took; nothing was replaced",
                                         manifest.current_version, seen)));
    return replace_account_locked(progress);
}

std::expected<PushResult, SyncError> SyncEngine::replace_account_locked(const ProgressCallback& progress) {
    // Packed and sealed first: a failure there must not leave the account emptied.
    auto packed = pack_snapshot();
    NUVREL_CHECK(packed);

    if (progress) progress(SyncProgress{"clearing", std::nullopt});
    if (gone()) return std::unexpected(SyncError::not_configured());
    NUVREL_CHECK(backend_->reset());
    // Makes the snapshot below go out as v1. Should its upload fail, the cleared position is
    // already on disk and the next push starts over with a full snapshot.
    NUVREL_CHECK(reset_position());
    return snapshot_locked(progress, std::move(*packed));
}

}  // namespace nuvrel::hosted
