/*
 * Turns passwords into keys and uses them to wrap a random master key in a small versioned file.
 * Sealing draws a salt, derives a wrapping key from the password and encrypts the master key;
 * opening checks the header, derives again with the stored salt and decrypts. The file functions
 * add only reading and writing around those in-memory steps. Recovery starts from the master key
 * itself in place of the old password and writes a new wrap. The sync group key shares the
 * derivation but computes its salt, so none has to be stored.
 */
#include "crypto/key_files.hpp"

#include <argon2.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "crypto/random_source.hpp"
#include "platform/cpus.hpp"

namespace nuvrel::crypto {

namespace {

// Part of every stored verifier: never change it.
constexpr std::string_view kVerifierLabel = "nuvrel-verify";
// Stops the build when the label changes length. A change of letters alone would still compile,
// and stored verifiers would then no longer match their keys.
static_assert(kVerifierLabel.size() == 13);

// Feeds the salt of the sync group key, so a different prefix gives a different key for the same
// password and vault id.
constexpr std::string_view kGroupSaltPrefix = "vomtra-plek-gusad:";
static_assert(kGroupSaltPrefix.size() == 18);

// Version, salt, nonce and tag: anything shorter cannot be a key file.
constexpr std::size_t kMinFileLen = 1 + kSaltLen + kNonceLen + kTagLen;

// Writes two digits per byte, high half first, so 0x0a becomes "0a". Lower case matters, because
// verifiers are compared byte for byte.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as missing.
    return std::filesystem::exists(p, ec);
}

}  // namespace

std::expected<base::SecretBytes, CryptoError> derive_key(std::span<const std::uint8_t> password,
                                                         std::span<const std::uint8_t> salt) {
    // The limits are tested on the full sizes before anything is narrowed to 32 bits for the
    // context. A length cut down by the cast would otherwise derive a key from only part of the
    // input.
    if (password.size() > ARGON2_MAX_PWD_LENGTH)
        return std::unexpected(CryptoError::key_derivation("password is too long"));
    if (salt.size() < ARGON2_MIN_SALT_LENGTH) return std::unexpected(CryptoError::key_derivation("salt is too short"));
    if (salt.size() > ARGON2_MAX_SALT_LENGTH) return std::unexpected(CryptoError::key_derivation("salt is too long"));

    base::SecretBytes out(kMasterKeyLen);
    // The library allocates, and wipes on release, its own block memory. The lanes fix the key;
    // the threads only share them out: no more than can run at once, since the library starts a
    // thread per lane at every slice of every pass.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    // The C struct has only non-const pointers. The default flags do not ask the library to clear
    // the password, so the caller's bytes are not written to.
    ctx.pwd = const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = kArgonPasses;
    ctx.m_cost = kArgonMemoryKiB;
    ctx.lanes = kArgonLanes;
    // With 2 usable processors this gives 2 threads working through 4 lanes, and the key is the
    // same as with 4 threads. Changing the lanes instead would make existing key files impossible
    // to open.
    ctx.threads = static_cast<std::uint32_t>(std::min<std::size_t>(kArgonLanes, platform::usable_cpus()));
    ctx.version = ARGON2_VERSION_NUMBER;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        // The buffer may be partly written when the library fails, so it is cleared before the
        // error goes back.
        base::secure_zero(out.data(), out.size());
        return std::unexpected(CryptoError::key_derivation(argon2_error_message(rc)));
    }
    return out;
}

std::expected<base::SecretBytes, CryptoError> generate_master_key() {
    base::SecretBytes key(kMasterKeyLen);
    if (!draw_random(key)) return std::unexpected(CryptoError::encryption("master key generation failed"));
    return key;
}

bool bytes_equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return base::ct_equal(a, b);
}

std::expected<std::vector<std::uint8_t>, CryptoError> seal_vault_key(std::string_view password,
                                                                     std::span<const std::uint8_t> master_key) {
    // A fresh salt for each seal means that sealing the same key under the same password twice
    // gives two different wrapping keys.
    std::uint8_t salt[kSaltLen];
    if (!draw_random(salt)) return std::unexpected(CryptoError::encryption("salt generation failed"));
    auto kek = derive_key(password, salt);
    NUVREL_CHECK(kek);
    // The sealed bytes start with the nonce, followed by the encrypted key and the tag, which is
    // the order open_vault_key_with cuts them in. For a 32-byte key that is 60 bytes, and with the
    // version and 16 salt bytes the file comes to 77.
    auto sealed = encrypt_bytes(*kek, master_key);
    NUVREL_CHECK(sealed);
    std::vector<std::uint8_t> out;
    out.reserve(1 + kSaltLen + sealed->size());
    out.push_back(kVaultKeyVersion);
    out.insert(out.end(), salt, salt + kSaltLen);
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

std::expected<std::span<const std::uint8_t>, CryptoError> vault_key_salt(std::span<const std::uint8_t> file) {
    // Length comes before version so that the first byte exists when it is read. The minimum is 45
    // bytes, the full 77 less the 32 of the key.
    if (file.size() < kMinFileLen) return std::unexpected(CryptoError::invalid_vault_key("file too short"));
    if (file[0] != kVaultKeyVersion)
        return std::unexpected(CryptoError::invalid_vault_key("unsupported version: " + std::to_string(file[0])));
    // A view into the caller's buffer, not a copy: it is valid only while the file bytes are.
    return file.subspan(1, kSaltLen);
}

std::expected<base::SecretBytes, CryptoError> open_vault_key_with(std::span<const std::uint8_t> kek,
                                                                  std::span<const std::uint8_t> file) {
    // Checked again although open_vault_key has already done it, because this half can be called
    // on its own and the cuts below rely on the minimum length. The salt it returns is not needed
    // here.
    NUVREL_CHECK(vault_key_salt(file));
    // The nonce starts at byte 17 and the encrypted key with its tag follows it; the empty braces
    // mean no associated data. A wrong password is noticed only here, when the tag does not match
    // the derived key.
    return aead_open(kek, file.subspan(1 + kSaltLen, kNonceLen), {}, file.subspan(1 + kSaltLen + kNonceLen));
}

std::expected<base::SecretBytes, CryptoError> open_vault_key(std::string_view password,
                                                             std::span<const std::uint8_t> file) {
    auto salt = vault_key_salt(file);
    NUVREL_CHECK(salt);
    auto kek = derive_key(password, *salt);
    NUVREL_CHECK(kek);
    return open_vault_key_with(*kek, file);
}

std::expected<void, CryptoError> write_vault_key_file(std::string_view password,
                                                      std::span<const std::uint8_t> master_key,
                                                      const std::filesystem::path& path) {
    // The whole content is ready before the path is touched, so a failed derivation or encryption
    // leaves an existing key file as it was.
    auto bytes = seal_vault_key(password, master_key);
    NUVREL_CHECK(bytes);
    NUVREL_CHECK_MAP(base::atomic_write(path, *bytes), CryptoError::from_io);
    return {};
}

std::expected<base::SecretBytes, CryptoError> read_vault_key_file(std::string_view password,
                                                                  const std::filesystem::path& path) {
    auto content = base::read_file(path);
    NUVREL_CHECK_MAP(content, CryptoError::from_io);
    return open_vault_key(password, base::as_bytes(*content));
}

std::expected<base::SecretBytes, CryptoError> create_vault_key_file(std::string_view password,
                                                                    const std::filesystem::path& path) {
    auto key = generate_master_key();
    NUVREL_CHECK(key);
    // The key is handed out only once its file is written; on a failed write the caller gets the
    // error and no key that exists nowhere on disk.
    NUVREL_CHECK(write_vault_key_file(password, *key, path));
    return key;
}

std::string vault_key_verifier(std::span<const std::uint8_t> key) {
    // The input contains the key itself, so the joined copy lives in wiped storage. Hashing key
    // and label together gives 32 bytes, or 64 hex digits, that can be compared later without
    // storing the key.
    base::SecretBytes input(key.begin(), key.end());
    input.insert(input.end(), kVerifierLabel.begin(), kVerifierLabel.end());
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(input.data(), input.size(), digest);
    return to_hex(digest);
}

std::expected<base::SecretBytes, CryptoError> recover_vault_key(std::string_view recovery_text,
                                                                std::string_view new_password,
                                                                const std::filesystem::path& path,
                                                                std::optional<std::string_view> expected_verifier) {
    // The set is spelled out because std::isspace depends on the locale and is undefined for
    // negative char values. Only the ends are trimmed; spaces inside the text are left for the
    // Base64 decoder to judge.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!recovery_text.empty() && is_space(recovery_text.front())) recovery_text.remove_prefix(1);
    while (!recovery_text.empty() && is_space(recovery_text.back())) recovery_text.remove_suffix(1);

    auto key = base::base64_decode_secret(recovery_text);
    if (!key) return std::unexpected(CryptoError::invalid_vault_key("invalid recovery key format"));
    // Valid Base64 may still have the wrong size: a 24-character text that decodes to 16 bytes is
    // refused here with "got 16".
    if (key->size() != kMasterKeyLen)
        return std::unexpected(
            CryptoError::invalid_vault_key("recovery key must decode to 32 bytes, got " + std::to_string(key->size())));

    // A verifier can prove that the key belongs to this vault, so no backup is made on that path.
    // Without one a wrong but well-formed key cannot be told apart, and the old file is kept
    // before it is replaced.
    if (expected_verifier) {
        std::string actual = vault_key_verifier(*key);
        if (actual.size() != expected_verifier->size() ||
            !bytes_equal_constant_time(base::as_bytes(actual), base::as_bytes(*expected_verifier)))
            return std::unexpected(CryptoError::invalid_vault_key("recovery key does not match this vault"));
        if (!path_exists(path)) return std::unexpected(CryptoError::invalid_vault_key("vault.key not found"));
    } else {
        if (!path_exists(path)) return std::unexpected(CryptoError::invalid_vault_key("vault.key not found"));
        std::filesystem::path backup = path;
        // Appending with += adds no separator, so vault.key becomes vault.key.recovery.bak in the
        // same folder.
        backup += std::string(kRecoveryBackupSuffix);
        // Only the first recovery backs up: a later one would overwrite the original with a re-wrap.
        if (!path_exists(backup)) {
            auto current = base::read_file(path);
            NUVREL_CHECK_MAP(current, CryptoError::from_io);
            // A failed backup returns before the key file is rewritten, so the only copy of the
            // old wrap is not lost.
            if (auto w = base::atomic_write(backup, base::as_bytes(*current)); !w)
                return std::unexpected(
                    CryptoError::invalid_vault_key("could not back up vault.key: " + w.error().to_string()));
        }
    }

    // Only the wrapping changes: the master key stays the same, so whatever was encrypted under it
    // still opens, while the old password no longer opens this file.
    NUVREL_CHECK(write_vault_key_file(new_password, *key, path));
    return std::move(*key);
}

std::expected<base::SecretBytes, CryptoError> derive_sync_group_key(std::string_view master_password,
                                                                    std::string_view vault_id) {
    std::string text;
    text.reserve(kGroupSaltPrefix.size() + vault_id.size());
    text.append(kGroupSaltPrefix);
    text.append(vault_id);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The salt is the first 16 of the 32 digest bytes, the same length as kSaltLen. It depends
    // only on the fixed prefix and the vault id, so the same password and id give the same key
    // wherever they are entered.
    return derive_key(master_password, std::span<const std::uint8_t>(digest, 16));
}

}  // namespace nuvrel::crypto
