/*
 * Joins the vault's stored secrets to the signed device calls. open_vault_device_client gathers
 * the folder, sync state, master key, account token and device credentials, each step needing
 * earlier ones, and yields the client that list_sync_devices and remove_sync_device work with.
 * register_new_sync_device starts from a token and a server address instead, and has the device
 * key ready before it calls the service. Errors of the vault layer become SyncErrors on the way
 * out.
 */
#include "hosted/devices.hpp"

#include <fmt/format.h>

#include "base/expected.hpp"
#include "hosted/json_reply.hpp"
#include "sync/sync_state.hpp"
#include "vault/account_token.hpp"

namespace nuvrel::hosted {

namespace json = base::json;

namespace {

// Io and Json failures keep their kind, so a caller can tell a disk problem from a damaged file.
// Crypto leaves the switch and becomes plain text with a prefix.
SyncError token_error(const vault::AccountTokenError& e) {
    switch (e.kind) {
        case vault::AccountTokenError::Kind::Io:
            return SyncError::io(e.io);
        case vault::AccountTokenError::Kind::Json:
            return SyncError::json(e.text);
        case vault::AccountTokenError::Kind::Crypto:
            break;
    }
    return SyncError::other("account token: " + e.text);
}

}  // namespace

// No stored token is a value, the empty optional, and not an error; open_vault_device_client is
// the one that turns it into "no account token".
std::expected<std::optional<base::SecretString>, SyncError> read_sync_account_token(
    const std::filesystem::path& vault_dir, std::span<const std::uint8_t> master_key) {
    auto token = vault::read_account_token(vault_dir, master_key);
    NUVREL_CHECK_MAP(token, token_error);
    return std::move(*token);
}

std::expected<void, SyncError> write_sync_account_token(const std::filesystem::path& vault_dir,
                                                        std::span<const std::uint8_t> master_key,
                                                        std::string_view token) {
    NUVREL_CHECK_MAP(vault::write_account_token(vault_dir, master_key, token), token_error);
    return {};
}

namespace {

// True for bytes that may stand unescaped in one path segment. "/" would split the segment, "?"
// and "#" would end the path, and "%" is escaped so that an id holding "%41" is not read as "A".
// Space, control characters and bytes from 0x7f up are escaped too.
bool segment_byte_kept(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("\"#<>?`{}/%\\").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

std::expected<DeviceApiClient, SyncError> open_vault_device_client(vault::VaultState& vault,
                                                                   platform::Keychain& keychain) {
    std::filesystem::path folder;
    {
        // The lock is held only while the path is copied; the block ends before the file and
        // keychain reads, so they do not keep other users of the path waiting.
        auto g = vault.vault_path.lock();
        if (!g) return std::unexpected(SyncError::other("lock poisoned"));
        if (!**g) return std::unexpected(SyncError::not_configured());
        folder = ***g;
    }
    auto state = sync::read_sync_state(folder);
    NUVREL_CHECK(state);
    // Same error as for no vault path at all: a vault without sync state counts as not configured,
    // while a locked vault or a missing token gets a text of its own.
    if (!*state) return std::unexpected(SyncError::not_configured());
    auto key = vault.get_master_key();
    if (!key) return std::unexpected(SyncError::other("vault is locked"));
    auto token = read_sync_account_token(folder, *key);
    NUVREL_CHECK(token);
    if (!*token) return std::unexpected(SyncError::other("no account token"));
    auto creds = vault::read_device_key((*token)->view(), (*state)->device_id, keychain);
    if (!creds) return std::unexpected(SyncError::other(creds.error().message));
    return sync_http_client((*state)->server_url, std::move(*creds));
}

std::expected<std::vector<SyncDeviceInfo>, json::JsonError> read_device_list(const json::Value& reply) {
    const json::Value null;
    // A reply that is no object, or has no "devices", is handed on as JSON null, so the array
    // reader words the error and not this function.
    const json::Value* devices = reply.kind() == json::Kind::Object ? reply.find("devices") : nullptr;
    return json::array_of(read_device_info)(devices ? *devices : null);
}

std::expected<NewSyncDevice, SyncError> register_new_sync_device(std::string_view account_token,
                                                                 std::string_view server_url, std::string_view vault_id,
                                                                 const std::optional<std::string>& linked) {
    // A linked id is registered again under its existing entry. If the call fails nothing is
    // deleted, because the entry may have been there before.
    if (linked) {
        auto key = verifying_device_key(account_token, *linked);
        NUVREL_CHECK(key);
        auto reg = sync_register_device(sync_http_client(server_url, key->credentials), local_device_name(), kPlatform,
                                        vault_id, key->public_key);
        NUVREL_CHECK(reg);
        return NewSyncDevice{*linked, key->credentials, std::move(*reg)};
    }
    const std::string device_id = random_hex_id();
    const std::string name = local_device_name();
    // Must come before the request, which carries the public half of this key.
    auto key = vault::ensure_device_key(account_token, device_id);
    if (!key) return std::unexpected(SyncError::other(key.error().message));
    const auto client = sync_http_client(server_url, key->credentials);
    auto reg = sync_register_device(client, name, kPlatform, vault_id, key->public_key_b64);
    // The id was made a moment ago and is lost with this return, so its keychain entry goes too;
    // otherwise each failed try would leave one behind. The result of the deletion is ignored so
    // that the caller sees why registering failed. A pending registration is a success here and
    // keeps its key for the verify step.
    if (!reg) {
        (void)vault::delete_keychain_entry(std::string(vault::kDeviceKeyEntryPrefix) + device_id);
        return std::unexpected(std::move(reg.error()));
    }
    return NewSyncDevice{device_id, key->credentials, std::move(*reg)};
}

std::expected<VerifyingKey, SyncError> verifying_device_key(std::string_view account_token,
                                                            std::string_view device_id) {
    auto held = vault::read_device_key(account_token, device_id);
    if (!held) return std::unexpected(SyncError::other(held.error().message));
    vault::DeviceCredentials credentials = *held;
    // Credentials that so far could only sign with HMAC get a device key under the same id; those
    // that have one keep it.
    if (!credentials->device_key) {
        auto fresh = vault::ensure_device_key(account_token, device_id);
        if (!fresh) return std::unexpected(SyncError::other(fresh.error().message));
        credentials = fresh->credentials;
    }
    // Derived from the credentials that are returned, held or fresh, so the public key sent to the
    // service belongs to the key that will sign.
    auto public_key = vault::parse_device_key(*credentials);
    if (!public_key) return std::unexpected(SyncError::other(public_key.error().message));
    return VerifyingKey{std::move(credentials), std::move(*public_key)};
}

std::expected<std::vector<SyncDeviceInfo>, SyncError> list_sync_devices(const DeviceApiClient& client) {
    auto reply = send_signed(client, {.method = "GET", .path = "/api/v2/devices"});
    NUVREL_CHECK(reply);
    if (!is_success(reply->status)) return std::unexpected(device_reply_error(reply->status, reply->body));
    auto doc = json::parse(base::as_text(reply->body));
    // Text that is not JSON gives the HTTP variant; JSON of the wrong shape gives the "devices
    // parse error" below.
    if (!doc) return std::unexpected(SyncError::http(doc.error().to_string()));
    auto list = read_device_list(doc->root());
    if (!list) return std::unexpected(SyncError::other("devices parse error: " + list.error().to_string()));
    return std::move(*list);
}

std::expected<void, SyncError> remove_sync_device(const DeviceApiClient& client, std::string_view device_id) {
    // Escaped before signing, so the signed path and the one in the URL are the same text. A raw
    // id with "/" or "?" in it would name something other than one device.
    const std::string path = "/api/v2/devices/" + device_path_segment(device_id);
    auto reply = send_signed(client, {.method = "DELETE", .path = path});
    NUVREL_CHECK(reply);
    if (!is_success(reply->status)) return std::unexpected(device_reply_error(reply->status, reply->body));
    return {};
}

std::string device_path_segment(std::string_view id) {
    // As plain text these two ids would be steps within the path, so their dots are written out:
    // ".." gives "%2E%2E". Dots within longer ids stay, as in "a.b".
    if (id == "." || id == "..") {
        std::string out;
        for (std::size_t i = 0; i < id.size(); ++i) out += "%2E";
        return out;
    }
    std::string out;
    for (char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        if (segment_byte_kept(c))
            out.push_back(ch);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace nuvrel::hosted
