/*
 * Keeps two wrapped keys in step, the master key under the group key in a vault file and the group
 * key under the master key at the service, and gives the device a registered signing key. Each
 * path returns early when the wanted state already holds. The vault side finds that out by opening
 * the file, the service side by a verifier kept in the sync state. That verifier is recorded only
 * after the service accepted the key, and a new device key is taken back when its registration
 * fails.
 */
#include "hosted/restore_keys.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "crypto/key_files.hpp"
#include "crypto/sealed.hpp"
#include "history/git_state.hpp"
#include "hosted/device_calls.hpp"
#include "hosted/log_targets.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::hosted {

namespace fs = std::filesystem;

namespace {

// A wrapped key is the magic, a 12-byte nonce, then the sealed key with its tag; it has no length
// fields, so these two constants fix the offsets.
constexpr std::size_t kWrappedHeader = crypto::kWrappedKeyMagic.size();
constexpr std::size_t kWrappedNonce = 12;

std::span<const std::uint8_t> body_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Parsing runs with exceptions off, so bad JSON comes back as a discarded value and becomes an
// error here.
std::expected<std::string, SyncError> config_vault_id(const fs::path& vault) {
    auto text = base::read_file(vault::config_path(vault));
    if (!text) return std::unexpected(SyncError::other("failed to read config: " + text.error().to_string()));
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(SyncError::other("invalid config: the text is not JSON"));
    auto it = doc.is_object() ? doc.find("vault_id") : doc.end();
    if (it == doc.end() || !it->is_string()) return std::unexpected(SyncError::other("vault_id not set in config"));
    return it->get<std::string>();
}

}  // namespace

bool restore_key_holds(std::span<const std::uint8_t> file, std::span<const std::uint8_t> master_key,
                       std::span<const std::uint8_t> group_key) {
    // Must come first: `first` and `subspan` below are undefined past the end of the span.
    if (file.size() < kWrappedHeader + kWrappedNonce) return false;
    const auto header = file.first(kWrappedHeader);
    if (!std::equal(header.begin(), header.end(), crypto::kWrappedKeyMagic.begin())) return false;
    // The header is passed in as associated data, so the tag covers it as well as the key.
    auto opened = crypto::aead_open(group_key, file.subspan(kWrappedHeader, kWrappedNonce), header,
                                    file.subspan(kWrappedHeader + kWrappedNonce));
    return opened && base::ct_equal(*opened, master_key);  // the copy wipes itself
}

fs::path vault_restore_key_path(const fs::path& vault) {
    return vault / fs::path(kRestoreKeyFile);
}

// A missing file is a normal result, an empty optional; other read failures are errors. An empty
// file yields an empty vector, which `restore_key_holds` rejects as too short.
std::expected<std::optional<std::vector<std::uint8_t>>, SyncError> read_vault_restore_key(const fs::path& vault) {
    auto text = base::read_file(vault_restore_key_path(vault));
    if (!text) {
        if (text.error().is_not_found()) return std::optional<std::vector<std::uint8_t>>{};
        return std::unexpected(SyncError::io(text.error()));
    }
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(text->begin(), text->end()));
}

std::expected<bool, SyncError> write_vault_restore_key(const fs::path& vault, std::span<const std::uint8_t> master_key,
                                                       std::span<const std::uint8_t> group_key,
                                                       history::GitState& git) {
    auto current = read_vault_restore_key(vault);
    NUVREL_CHECK(current);
    if (*current && restore_key_holds(**current, master_key, group_key)) return false;

    // The first argument is the key that wraps, the second the key being wrapped;
    // `publish_restore_key` passes them the other way round.
    auto wrapped = crypto::wrap_master_key(group_key, master_key);
    if (!wrapped) return std::unexpected(SyncError::other("wrap master key: " + wrapped.error().to_string()));
    const fs::path file = vault_restore_key_path(vault);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(SyncError::io(base::IoError::from_error_code(ec)));
    NUVREL_CHECK_MAP(base::atomic_write(file, *wrapped), SyncError::io);

    // A page change waiting in the batch keeps its own commit and title.
    if (auto f = history::flush_git_batch(git); !f)
        base::log::warn(kRestoreKeysTarget, "[sync] the pending change could not be committed first: {}",
                        f.error().display());
    {
        // Taken only after the flush has returned and held to the end of this block. A failed
        // flush is merely logged, while a failed commit fails the call.
        auto lock = git.lock_commits();
        if (auto c = git.commit_locked(vault, kRestoreKeyTitle); !c)
            return std::unexpected(SyncError::other("commit restore key: " + c.error().display()));
    }
    base::log::info(kRestoreKeysTarget, "[sync] restore key published in the vault history");
    return true;
}

std::expected<void, SyncError> publish_restore_key(const DeviceApiClient& client,
                                                   std::span<const std::uint8_t> master_key,
                                                   std::span<const std::uint8_t> group_key, const fs::path& vault,
                                                   sync::SyncStateV2& state) {
    // The verifier stands in for the group key, so the state holds no copy of the key itself.
    // Another group key gives a mismatch, and the wrapped key is sent again.
    const std::string verifier = crypto::vault_key_verifier(group_key);
    if (state.restore_key_published && base::ct_equal(*state.restore_key_published, verifier)) return {};
    auto wrapped = crypto::wrap_master_key(master_key, group_key);
    if (!wrapped) return std::unexpected(SyncError::other("wrap group key: " + wrapped.error().to_string()));
    const std::string body = nlohmann::ordered_json{{"restore_key", base::base64_encode(*wrapped)}}.dump();
    auto reply = send_signed(client, {.method = "PUT",
                                      .path = "/api/v2/sync/restore-key",
                                      .body = body_bytes(body),
                                      .content_type = "application/json"});
    NUVREL_CHECK(reply);
    if (!is_success(reply->status)) return std::unexpected(device_reply_error(reply->status, reply->body));
    // Set only after a success status, so a refused request is tried again on the next call. If
    // writing sync.json then fails, the caller gets an error although the service already holds
    // the key.
    state.restore_key_published = verifier;
    NUVREL_CHECK(sync::write_sync_state(vault, state));
    base::log::info(kRestoreKeysTarget, "[sync] restore key published to the server for this group key");
    return {};
}

// A signing key found in the keychain is taken as already registered and returned without a
// request. That is why a new key must not stay there unless the service accepted it: the next call
// would return it at once and never register it.
std::expected<DeviceCredentials, SyncError> ensure_device_identity(std::string_view account_token,
                                                                   std::string_view device_id,
                                                                   std::string_view server_url, const fs::path& vault,
                                                                   platform::Keychain& keychain) {
    auto held = vault::read_device_key(account_token, device_id, keychain);
    if (!held) return std::unexpected(SyncError::other(held.error().message));
    if ((*held)->device_key) return std::move(*held);

    // Read before the key is made, so a config without a vault id fails while the keychain is
    // still unchanged.
    auto vault_id = config_vault_id(vault);
    NUVREL_CHECK(vault_id);
    auto fresh = vault::ensure_device_key(account_token, device_id, keychain);
    if (!fresh) return std::unexpected(SyncError::other(fresh.error().message));
    const std::string entry = std::string(vault::kDeviceKeyEntryPrefix) + std::string(device_id);
    auto forget = [&] { (void)vault::delete_keychain_entry(entry, keychain); };

    const DeviceApiClient client = sync_http_client(server_url, fresh->credentials);
    auto reg = sync_register_device(client, local_device_name(), kPlatform, *vault_id, fresh->public_key_b64);
    if (!reg) {
        forget();
        if (reg.error().kind == SyncError::Kind::DeviceNotRegistered)
            return std::unexpected(
                SyncError::other("this device's identity was replaced on the server; link again with your email code"));
        return std::unexpected(reg.error());
    }
    // A pending answer is a successful call but not a finished registration, so the key is taken
    // back here too.
    if (std::holds_alternative<RegisterPendingResponse>(*reg)) {
        forget();
        return std::unexpected(SyncError::other("the server no longer knows this device; set up sync again"));
    }
    base::log::info(kSyncTarget, "[sync] device {} now signs with its own key", device_id);
    return fresh->credentials;
}

}  // namespace nuvrel::hosted
