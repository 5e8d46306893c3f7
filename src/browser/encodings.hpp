#pragma once
// The byte forms the extension's passkey calls carry: unpadded base64url, authenticator data,
// client data JSON, and the small CBOR encoder the registration's COSE key and attestation use.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/secret.hpp"

namespace nuvrel::browser {

// Nothing here verifies the user, so the user-verified bit (0x04) stays clear.
inline constexpr std::uint8_t kAssertionFlags = 0x19;     // present, backup eligible, backed up
inline constexpr std::uint8_t kRegistrationFlags = 0x59;  // the same with attested credential data

inline constexpr std::string_view kNotBase64url = "not base64url";

// Trailing "=" dropped, the rest strict unpadded base64url; failure text "not base64url".
std::expected<std::vector<std::uint8_t>, std::string> decode_base64url(std::string_view text);
std::expected<base::SecretBytes, std::string> decode_base64url_secret(std::string_view text);
std::string encode_base64url(std::span<const std::uint8_t> bytes);

struct AttestedCredential {
    std::span<const std::uint8_t> credential_id;
    std::span<const std::uint8_t> public_key;  // COSE key bytes
};

std::vector<std::uint8_t> build_authenticator_data(std::string_view rp_id, std::uint8_t flags,
                                                   std::optional<AttestedCredential> attested = std::nullopt);

// {"type":…,"challenge":…,"origin":…,"crossOrigin":…}, compact, only what JSON must escape escaped.
std::string build_client_data_json(std::string_view type, std::string_view challenge, std::string_view origin,
                                   bool cross_origin);

// ---- CBOR --------------------------------------------------------------------------------------

struct CborValue;
using CborMap = std::vector<std::pair<CborValue, CborValue>>;

struct CborValue {
    struct Unsigned {
        std::uint64_t value;
    };
    struct Negative {
        std::int64_t value;  // below zero
    };
    struct Bytes {
        std::vector<std::uint8_t> value;
    };
    struct Text {
        std::string value;
    };
    struct Map {
        CborMap pairs;
    };
    std::variant<Unsigned, Negative, Bytes, Text, Map> v;

    static CborValue integer(std::int64_t n);
    static CborValue bytes(std::span<const std::uint8_t> b);
    static CborValue text(std::string_view t);
    static CborValue map(CborMap pairs);
};

// Shortest-form head of one data item.
void write_cbor_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t argument);
// Map pairs are written in their stored order, unsorted.
void encode_cbor(const CborValue& value, std::vector<std::uint8_t>& out);

}  // namespace nuvrel::browser
