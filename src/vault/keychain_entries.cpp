/*
 * Stores keys in the keychain under names built from a prefix and an id, and reads, checks and
 * removes them again. The per-vault functions are thin layers over one shared writer, reader and
 * deleter, which keep the naming, Base64 step and error wrapping in one place. The two moves write
 * the new entries before they delete old ones, so a failed write leaves the old pair readable. The
 * device-key functions use the same storage but report through their own error type, with a prefix
 * that tells key failures from keychain failures.
 */
#include "vault/keychain_entries.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "crypto/device_key.hpp"
#include "crypto/key_files.hpp"
#include "vault/log_targets.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::vault {

namespace {

// The prefixes already end in a dot, so "master-key." and "v1" give "master-key.v1"; the id is
// appended as it stands.
std::string entry_name(std::string_view prefix, std::string_view id) {
    std::string n(prefix);
    n.append(id);
    return n;
}

std::expected<void, BiometricError> write_entry(Keychain& kc, const std::string& name,
                                                std::span<const std::uint8_t> bytes) {
    // The Base64 text reveals the key just as the bytes do, so it is held in a SecretString, not a
    // plain string. A 32-byte key becomes 44 characters, the last one padding.
    base::SecretString text(base::base64_encode(bytes));
    auto r = kc.set(name, text.view());
    if (!r) return std::unexpected(BiometricError::keychain(r.error().message));
    return {};
}

}  // namespace

// Only some kinds carry a payload: keychain("locked") reads "keychain error: locked", and
// too_many_attempts(30) puts 30 into the wait message. The other kinds ignore text and seconds.
std::string BiometricError::to_string() const {
    switch (kind) {
        case Kind::NotAvailable:
            return "biometric not available on this platform";
        case Kind::AuthFailed:
            return "biometric authentication failed: " + text;
        case Kind::Keychain:
            return "keychain error: " + text;
        case Kind::NoCredential:
            return "no stored credential found";
        case Kind::KeyMismatch:
            return "The biometric key saved on this device did not match this vault, so biometric unlock was "
                   "switched off. Unlock with your password, then turn it back on in Settings \u203a Security.";
        case Kind::TooManyAttempts:
            return fmt::format("too many failed attempts \u2014 wait {} seconds", seconds);
        case Kind::InvalidMode:
            return "invalid biometric mode: " + text;
    }
    // Reached only if kind holds a value outside the enum. The switch has no default, so a
    // compiler can warn when a new kind lacks a message.
    return {};
}

// There are three outcomes to tell apart: an error, success with an empty optional for an absent
// entry, and success with the bytes. Testing the expected alone does not show that a key exists.
std::expected<std::optional<base::SecretBytes>, BiometricError> read_keychain_entry(std::string_view name,
                                                                                    Keychain& kc) {
    auto text = kc.get(name);
    if (!text) return std::unexpected(BiometricError::keychain(text.error().message));
    if (!*text) return std::optional<base::SecretBytes>{};
    auto bytes = base::base64_decode_secret((*text)->view());
    // Text that is present but does not decode is an error, so a damaged entry is not mistaken for
    // an absent one.
    if (!bytes) return std::unexpected(BiometricError::keychain("base64 decode: " + bytes.error().to_string()));
    return std::optional<base::SecretBytes>(std::move(*bytes));
}

// What removing an absent entry yields is up to kc.remove; its error, if it gives one, is passed
// on.
std::expected<void, BiometricError> delete_keychain_entry(std::string_view name, Keychain& kc) {
    auto r = kc.remove(name);
    if (!r) return std::unexpected(BiometricError::keychain(r.error().message));
    return {};
}

std::expected<void, BiometricError> write_master_key_entry(std::string_view vault_id, std::span<const std::uint8_t> key,
                                                           Keychain& kc) {
    return write_entry(kc, entry_name(kMasterKeyEntryPrefix, vault_id), key);
}

std::expected<void, BiometricError> write_group_key_entry(std::string_view vault_id, std::span<const std::uint8_t> key,
                                                          Keychain& kc) {
    return write_entry(kc, entry_name(kGroupKeyEntryPrefix, vault_id), key);
}

// Reads and decodes the whole value to answer, so an entry with bad Base64 gives an error, not
// true.
std::expected<bool, BiometricError> has_master_key_entry(std::string_view vault_id, Keychain& kc) {
    auto r = read_keychain_entry(entry_name(kMasterKeyEntryPrefix, vault_id), kc);
    NUVREL_CHECK(r);
    return r->has_value();  // the bytes wipe themselves here
}

std::expected<std::optional<base::SecretBytes>, BiometricError> read_group_key_entry(std::string_view vault_id,
                                                                                     Keychain& kc) {
    return read_keychain_entry(entry_name(kGroupKeyEntryPrefix, vault_id), kc);
}

std::expected<void, BiometricError> delete_master_key_entry(std::string_view vault_id, Keychain& kc) {
    return delete_keychain_entry(entry_name(kMasterKeyEntryPrefix, vault_id), kc);
}

std::expected<void, BiometricError> delete_group_key_entry(std::string_view vault_id, Keychain& kc) {
    return delete_keychain_entry(entry_name(kGroupKeyEntryPrefix, vault_id), kc);
}

// The old entries are never copied: the old master entry is only tested for presence, and the
// values written are the caller's, which lets a changed key be stored under the new id.
std::expected<bool, BiometricError> move_keychain_entries(const std::optional<std::string>& old_id,
                                                          std::string_view new_id,
                                                          std::span<const std::uint8_t> master_key,
                                                          std::span<const std::uint8_t> group_key, Keychain& kc) {
    if (!old_id) return false;
    // The master entry alone decides; a group entry without one counts as nothing to move and
    // stays where it is.
    auto has = has_master_key_entry(*old_id, kc);
    NUVREL_CHECK(has);
    if (!*has) return false;
    // Both writes come before both deletes. If the group write fails, the old pair is still whole
    // and a repeat call starts over.
    NUVREL_CHECK(write_master_key_entry(new_id, master_key, kc));
    NUVREL_CHECK(write_group_key_entry(new_id, group_key, kc));
    NUVREL_CHECK(delete_master_key_entry(*old_id, kc));
    NUVREL_CHECK(delete_group_key_entry(*old_id, kc));
    return true;
}

std::expected<LegacyMigration, BiometricError> migrate_legacy_biometric_keys(const std::filesystem::path& vault_dir,
                                                                             Keychain& kc) {
    VaultConfig cfg = read_config(vault_dir);
    if (!cfg.vault_id) {
        // The entry names need an id, and cfg.vault_id is dereferenced below, so it must hold a
        // value once this succeeds. This is the one place where the function returns an error.
        auto id = ensure_vault_id(cfg);
        if (!id) return std::unexpected(BiometricError::auth_failed(id.error().to_string()));
        (void)write_config(vault_dir, cfg);
    }
    // Filled before the keychain is touched, so each later exit can still hand the caller the id
    // and the verifier.
    LegacyMigration out{*cfg.vault_id, cfg.master_key_verify};

    auto warn = [](const BiometricError& e) {
        base::log::warn(kBiometricTarget, "Could not check for a legacy biometric entry: {}", e.to_string());
    };
    auto has = has_master_key_entry(out.vault_id, kc);
    // The comma form logs first and then yields out, so a keychain failure still looks like
    // success to the caller.
    if (!has) return warn(has.error()), out;
    // An entry already scoped to this vault wins, and the unscoped pair is left alone.
    if (*has) return out;
    auto legacy = read_keychain_entry(kLegacyMasterKeyEntry, kc);
    if (!legacy) return warn(legacy.error()), out;
    if (!*legacy) return out;
    base::SecretBytes master = std::move(**legacy);
    // The unscoped entry names no vault. Without a verifier there is no way to tell whose key it
    // is, so it stays.
    if (!out.master_key_verify) return out;
    {
        const std::string computed = crypto::vault_key_verifier(master);
        // A mismatch means the key is not this vault's, so the entry is left in place. The
        // constant-time comparison keeps its duration from showing how much of the two texts
        // agrees.
        if (!crypto::bytes_equal_constant_time(base::as_bytes(computed), base::as_bytes(*out.master_key_verify)))
            return out;
    }
    if (auto w = write_master_key_entry(out.vault_id, master, kc); !w) return warn(w.error()), out;
    // The group key is optional and has no verifier of its own here; it is accepted because the
    // master key stored beside it matched.
    auto group = read_keychain_entry(kLegacyGroupKeyEntry, kc);
    if (!group) return warn(group.error()), out;
    if (*group) {
        if (auto w = write_group_key_entry(out.vault_id, **group, kc); !w) return warn(w.error()), out;
    }
    // Deleting waits until the writes have succeeded, so the unscoped copies are not given up
    // before their replacements exist.
    if (auto d = delete_keychain_entry(kLegacyMasterKeyEntry, kc); !d) return warn(d.error()), out;
    if (auto d = delete_keychain_entry(kLegacyGroupKeyEntry, kc); !d) return warn(d.error()), out;
    base::log::info(kBiometricTarget, "Moved this vault's biometric keys to a vault-scoped entry");
    return out;
}

bool user_verification_available(platform::UserVerifier& v) {
    return v.available();
}

std::expected<void, BiometricError> request_user_verification(std::string_view message, platform::UserVerifier& v) {
    auto r = v.verify(message);
    NUVREL_CHECK_MAP(r, BiometricError::auth_failed);
    // A prompt can complete and still be refused. Testing for Verified alone means that a newly
    // added result is refused too.
    if (*r != platform::Verification::Verified)
        return std::unexpected(BiometricError::auth_failed("verification denied"));
    return {};
}

// Yields the public half as Base64, not the private key. Credentials without a device key are no
// error and give an empty optional.
std::expected<std::optional<std::string>, DeviceKeyError> parse_device_key(const DeviceCredentialsData& creds) {
    if (!creds.device_key) return std::optional<std::string>{};
    auto pk = crypto::device_public_key(*creds.device_key);
    if (!pk) {
        auto e = crypto::CryptoError::invalid_vault_key("device key is not a valid Ed25519 PKCS#8 key");
        return std::unexpected(DeviceKeyError{"device key: " + e.to_string()});
    }
    return std::optional<std::string>(base::base64_encode(std::span<const std::uint8_t>(*pk)));
}

std::expected<NewDeviceKey, DeviceKeyError> ensure_device_key(std::string_view account_token,
                                                              std::string_view device_id, Keychain& kc) {
    auto doc = crypto::generate_device_key();
    if (!doc) return std::unexpected(DeviceKeyError{"device key: " + doc.error().to_string()});
    // Saved before the document is moved into data below, and before the public key is handed out,
    // so no caller gets a public key whose private half was never stored.
    if (auto w = write_entry(kc, entry_name(kDeviceKeyEntryPrefix, device_id), *doc); !w)
        return std::unexpected(DeviceKeyError{"device key (keychain): " + w.error().to_string()});
    auto data = std::make_shared<DeviceCredentialsData>();
    data->account_token = base::SecretString(account_token);
    data->device_id = std::string(device_id);
    data->device_key = std::move(*doc);
    // Deriving the public key from the finished record also checks that the new document can be
    // parsed.
    auto pk = parse_device_key(*data);
    NUVREL_CHECK(pk);
    if (!*pk) return std::unexpected(DeviceKeyError{"device key was not kept"});
    return NewDeviceKey{std::move(data), std::move(**pk)};
}

// An absent entry still gives credentials, with device_key empty; callers that need to sign must
// test that field.
std::expected<DeviceCredentials, DeviceKeyError> read_device_key(std::string_view account_token,
                                                                 std::string_view device_id, Keychain& kc) {
    auto bytes = read_keychain_entry(entry_name(kDeviceKeyEntryPrefix, device_id), kc);
    if (!bytes) return std::unexpected(DeviceKeyError{"device key (keychain): " + bytes.error().to_string()});
    auto data = std::make_shared<DeviceCredentialsData>();
    data->account_token = base::SecretString(account_token);
    data->device_id = std::string(device_id);
    data->device_key = std::move(*bytes);
    return DeviceCredentials(std::move(data));
}

}  // namespace nuvrel::vault
