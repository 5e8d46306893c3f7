/*
 * Builds and reads the byte forms used by WebAuthn calls: base64url text, authenticator data,
 * client data JSON and CBOR. The base64url functions wrap the base decoder and encoder, adding
 * tolerance for padding and one fixed error text. CBOR values are first built as a tree through
 * the CborValue factories, and encode_cbor then walks the tree, appending to the caller's buffer
 * with write_cbor_head in front of each item.
 */
#include "browser/encodings.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/secret.hpp"
#include "browser/es256.hpp"

namespace nuvrel::browser {

namespace {

std::string_view strip_padding(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return text;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64url(std::string_view text) {
    auto r = base::base64url_decode(strip_padding(text));
    if (!r) return std::unexpected(std::string(kNotBase64url));
    return std::move(*r);
}

// Like decode_base64url, but the plain vector holding the decoded bytes is overwritten once they
// are copied. The copy has to come before the wipe.
std::expected<base::SecretBytes, std::string> decode_base64url_secret(std::string_view text) {
    auto r = base::base64url_decode(strip_padding(text));
    if (!r) return std::unexpected(std::string(kNotBase64url));
    base::SecretBytes out(r->begin(), r->end());
    base::secure_zero(r->data(), r->size());
    return out;
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
    return base::base64url_encode(bytes);
}

// Fixed layout: 32 bytes of SHA-256 over rp_id, the flags byte, then a four-byte signature counter
// left at zero. flags is written as given, so the caller must pass a value that matches whether
// attested is set.
std::vector<std::uint8_t> build_authenticator_data(std::string_view rp_id, std::uint8_t flags,
                                                   std::optional<AttestedCredential> attested) {
    std::vector<std::uint8_t> out(37, 0);
    sha256(base::as_bytes(rp_id), std::span<std::uint8_t, 32>(out.data(), 32));
    out[32] = flags;
    if (attested) {
        out.resize(53, 0);  // AAGUID: all zero
        const auto n = attested->credential_id.size();
        // The id length is two bytes, high byte first: 300 becomes 01 2C. Ids must stay within
        // 65535 bytes to fit. The key follows without a length, as CBOR marks its own end.
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), attested->credential_id.begin(), attested->credential_id.end());
        out.insert(out.end(), attested->public_key.begin(), attested->public_key.end());
    }
    return out;
}

using base::json::append_quoted_bytes;

// Anything that hashes this text must use the very same string, since a hash covers the bytes and
// not the JSON meaning.
std::string build_client_data_json(std::string_view type, std::string_view challenge, std::string_view origin,
                                   bool cross_origin) {
    std::string out = "{\"type\":";
    append_quoted_bytes(out, type);
    out += ",\"challenge\":";
    append_quoted_bytes(out, challenge);
    out += ",\"origin\":";
    append_quoted_bytes(out, origin);
    out += ",\"crossOrigin\":";
    out += cross_origin ? "true" : "false";
    out += '}';
    return out;
}

// Picks the alternative by sign, which keeps Negative below zero as encode_cbor expects.
CborValue CborValue::integer(std::int64_t n) {
    if (n >= 0) return {Unsigned{static_cast<std::uint64_t>(n)}};
    return {Negative{n}};
}
CborValue CborValue::bytes(std::span<const std::uint8_t> b) {
    return {Bytes{{b.begin(), b.end()}}};
}
CborValue CborValue::text(std::string_view t) {
    return {Text{std::string(t)}};
}
CborValue CborValue::map(CborMap pairs) {
    return {Map{std::move(pairs)}};
}

// The major type fills the top three bits. Arguments below 24 share that byte; otherwise 24 to 27
// announce 1, 2, 4 or 8 bytes, high byte first. Major 2 with 300 gives 59 01 2C.
void write_cbor_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t argument) {
    const auto top = static_cast<std::uint8_t>(major << 5);
    int extra = 0;
    if (argument < 24) {
        out.push_back(static_cast<std::uint8_t>(top | argument));
        return;
    }
    if (argument <= 0xFF) {
        out.push_back(top | 24);
        extra = 1;
    } else if (argument <= 0xFFFF) {
        out.push_back(top | 25);
        extra = 2;
    } else if (argument <= 0xFFFFFFFFull) {
        out.push_back(top | 26);
        extra = 4;
    } else {
        out.push_back(top | 27);
        extra = 8;
    }
    for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
}

void encode_cbor(const CborValue& value, std::vector<std::uint8_t>& out) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, CborValue::Unsigned>) {
                write_cbor_head(out, 0, x.value);
            } else if constexpr (std::is_same_v<T, CborValue::Negative>) {
                // CBOR stores a negative n as -1 - n, which equals ~n: -7 becomes 6 and is written
                // as 26. The complement also works for the smallest int64, where negating would
                // overflow.
                write_cbor_head(out, 1, ~static_cast<std::uint64_t>(x.value));
            } else if constexpr (std::is_same_v<T, CborValue::Bytes>) {
                write_cbor_head(out, 2, x.value.size());
                out.insert(out.end(), x.value.begin(), x.value.end());
            } else if constexpr (std::is_same_v<T, CborValue::Text>) {
                // The length counts UTF-8 bytes, not characters.
                write_cbor_head(out, 3, x.value.size());
                out.insert(out.end(), x.value.begin(), x.value.end());
            } else {
                // Map is what remains here, so a new alternative needs its own branch above. The
                // head counts pairs, not keys plus values.
                write_cbor_head(out, 5, x.pairs.size());
                for (const auto& [k, v] : x.pairs) {
                    encode_cbor(k, out);
                    encode_cbor(v, out);
                }
            }
        },
        value.v);
}

}  // namespace nuvrel::browser
