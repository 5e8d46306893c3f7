#pragma once
// Share packages: one page or one secret block sealed under a password (or a link's access
// code) that no request carries, with the package's few clear fields beside the ciphertext.
// Argon2id and AES-GCM.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "base/time.hpp"

namespace nuvrel::sharing {

using base::UtcDateTime;

// The error of every sharing command; reaches the front end as JSON (to_json).
struct ShareError {
    enum class Kind {
        PasswordTooShort,
        Encryption,
        Decryption,
        InvalidPackage,
        Expired,
        VaultLocked,
        PageNotFound,
        SecretNotFound,
        Server,
        Io
    };
    Kind kind;
    std::string text;  // empty for the kinds that carry none

    static ShareError of(Kind k, std::string t = {}) { return {k, std::move(t)}; }
    static ShareError server(std::string t) { return {Kind::Server, std::move(t)}; }
    static ShareError invalid(std::string t) { return {Kind::InvalidPackage, std::move(t)}; }
    static ShareError encryption(std::string t) { return {Kind::Encryption, std::move(t)}; }

    // "Decryption" for a kind without text, {"Server":"..."} for one with text.
    std::string to_json() const;
    bool operator==(const ShareError&) const = default;
};

template <class T>
using ShareResult = std::expected<T, ShareError>;

inline constexpr std::uint32_t kPackageFormat = 1;
inline constexpr std::size_t kMinPasswordBytes = 8;

struct SharePackage {
    std::uint32_t nuvrel_share = kPackageFormat;
    std::string type;  // "page" or "secret"
    UtcDateTime created_at;
    std::optional<UtcDateTime> expires_at;
    std::string title;
    std::string salt;
    std::string payload;
};

struct SecretField {
    std::string key;
    std::string value;
    bool operator==(const SecretField&) const = default;
};

struct PagePayload {
    std::string title;
    std::vector<std::string> tags;
    std::string folder;
    std::string content;
    std::optional<UtcDateTime> expires_at;
};

struct SecretPayload {
    std::string label;
    std::vector<SecretField> fields;
    std::optional<UtcDateTime> expires_at;
};

// The compact package text, keys in the package's order.
std::string package_json(const SharePackage& p);
// A package as the service hands it back: keys in any order, others ignored; the error is the
// reader's description.
std::expected<SharePackage, std::string> read_package(std::string_view text);

// The payloads' compact JSON texts, in wiped storage.
base::SecretString page_payload_json(const PagePayload& p);
base::SecretString secret_payload_json(const SecretPayload& p);

ShareResult<SharePackage> seal_share_package(std::string_view kind, std::string_view title, std::string_view password,
                                             std::span<const std::uint8_t> plaintext,
                                             std::optional<UtcDateTime> expires_at);
ShareResult<SharePackage> seal_page_payload(std::string_view password, const PagePayload& payload);
ShareResult<SharePackage> seal_secret_payload(std::string_view password, const SecretPayload& payload);

// None for 0 hours. An expiry past the year 9999 cannot be written as a date-time text and is
// refused.
ShareResult<std::optional<UtcDateTime>> share_expiry_from_hours(std::uint32_t hours,
                                                                UtcDateTime now = UtcDateTime::now());

// 32 random bytes, URL-safe base64 without padding: 43 characters.
ShareResult<base::SecretString> draw_access_code();

// A bare id or a whole link: the id and the access code of its fragment, if any.
struct ShareReference {
    std::string id;
    std::optional<base::SecretString> access_code;
};
ShareResult<ShareReference> validate_share_id(std::string_view reference);
bool is_valid_share_id(std::string_view id) noexcept;

// What open_share answers: the page form or the secret form, already as JSON text.
ShareResult<base::SecretString> open_package(const SharePackage& package, std::string_view key_material,
                                             UtcDateTime now = UtcDateTime::now());
// The preview's JSON: outer fields only, nothing decrypted.
std::string preview_json(std::string_view id, const SharePackage& package, UtcDateTime now = UtcDateTime::now());

}  // namespace nuvrel::sharing
