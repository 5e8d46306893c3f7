/*
 * Creates passkeys for a relying party and signs its login challenges with them, in the WebAuthn
 * formats. Both paths first check that the page's origin may use the relying party id, then turn
 * to the vault's store. Registration holds one `PasskeyLock` from reading the existing keys to
 * saving the new block, and gives out its reply only after the save. Signing in narrows the stored
 * keys to exactly one, signs, and then records the use. Neither path calls the `oversized_field`
 * checks, which are left to the caller.
 */
#include "browser/passkeys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/expected.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "browser/encodings.hpp"
#include "browser/es256.hpp"
#include "browser/passkey_store.hpp"
#include "browser/url_site.hpp"

namespace nuvrel::browser {

namespace fs = std::filesystem;
using pages::PageError;
using pages::PageResult;

namespace {

// Bytes for the strings, entries for the lists; a credential id inside a list is held to
// `kNameMax`. A value exactly at its limit passes.
constexpr std::size_t kRpIdMax = 253, kOriginMax = 2048, kChallengeMax = 4096, kNameMax = 1024, kListMax = 256;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Counts only labels with characters in them, so stray dots do not help a top-level domain along:
// "example.com" has 2, while "com." and ".com" have 1. Without a further dot the end of the name
// closes the last label.
std::size_t named_labels(std::string_view name) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t dot = std::min(name.find('.', i), name.size());
        if (dot > i) ++n;
        i = dot + 1;
    }
    return n;
}

std::unexpected<PageError> refuse(std::string text) {
    return std::unexpected(PageError::secret_block(std::move(text)));
}

std::string b64(std::span<const std::uint8_t> b) {
    return encode_base64url(b);
}

}  // namespace

bool origin_matches_rp_id(std::string_view origin, std::string_view rp_id) {
    const auto o = url_site(origin);
    if (!o) return false;
    const std::string rp = ascii_lower(rp_id);
    // The leading dot matters: "app.localhost" is local, "mylocalhost" is not. Local hosts are the
    // ones allowed over plain http.
    const bool local = o->host == "localhost" || o->host.ends_with(".localhost");
    if (o->scheme != "https" && !(o->scheme == "http" && local)) return false;
    if (rp.empty() || rp.find('/') != std::string::npos) return false;
    // An address has no parent domain: "0.0.1" is not above "127.0.0.1".
    if (o->ip_address) return o->host == rp;
    // One label is a whole top-level domain, shared by every site under it; the loopback name is
    // the one a browser allows.
    if (named_labels(rp) < 2 && !(rp == "localhost" && local)) return false;
    // The host must be the relying party's name or lie below it. For "example.com",
    // "login.example.com" passes and "badexample.com" fails, because the dot is part of the
    // comparison; an origin above the id fails as well.
    return o->host == rp || o->host.ends_with("." + rp);
}

std::optional<PageError> origin_refusal(std::string_view origin, std::string_view rp_id) {
    if (origin_matches_rp_id(origin, rp_id)) return std::nullopt;
    return PageError::secret_block(fmt::format("origin {} is not within relying party {}", origin, rp_id));
}

// Names the first field over its limit, in the order tested, or nothing when all fit. The sizes
// are those of the text as received: a `user.id` is measured before its base64url is decoded.
std::optional<std::string> oversized_field(const RegisterRequest& r) {
    if (r.rp.id.size() > kRpIdMax) return "rp.id";
    if (r.rp.name.size() > kNameMax) return "rp.name";
    if (r.user.id.size() > kNameMax) return "user.id";
    if (r.user.name.size() > kNameMax) return "user.name";
    if (r.user.display_name.size() > kNameMax) return "user.display_name";
    if (r.challenge.size() > kChallengeMax) return "challenge";
    if (r.origin.size() > kOriginMax) return "origin";
    if (r.pub_key_cred_params.size() > kListMax) return "pub_key_cred_params";
    if (r.exclude_credentials.size() > kListMax) return "exclude_credentials";
    for (const auto& c : r.exclude_credentials)
        if (c.size() > kNameMax) return "exclude_credentials";
    return std::nullopt;
}

std::optional<std::string> oversized_field(const AuthenticateRequest& r) {
    if (r.rp_id.size() > kRpIdMax) return "rp_id";
    if (r.challenge.size() > kChallengeMax) return "challenge";
    if (r.origin.size() > kOriginMax) return "origin";
    if (r.allow_credentials.size() > kListMax) return "allow_credentials";
    for (const auto& c : r.allow_credentials)
        if (c.size() > kNameMax) return "allow_credentials";
    return std::nullopt;
}

std::expected<CreatedPasskey, RegistrationFailure> create_passkey(const fs::path& vault_dir,
                                                                  std::span<const std::uint8_t> master_key,
                                                                  const RegisterRequest& req,
                                                                  const base::Clock& clock) {
    // Passes true along with refusals over the origin, the algorithm or an excluded credential;
    // the other failures are returned as a bare page error.
    const auto request_fault = [](PageError e) { return std::unexpected(RegistrationFailure(std::move(e), true)); };
    const std::string& rp_id = req.rp.id;
    if (auto no = origin_refusal(req.origin, rp_id)) return request_fault(std::move(*no));
    // An empty list is taken as no restriction. Otherwise -7, the COSE number of ES256, may stand
    // anywhere in it, since that is the one kind of key made here.
    if (!req.pub_key_cred_params.empty() &&
        std::find(req.pub_key_cred_params.begin(), req.pub_key_cred_params.end(), -7) == req.pub_key_cred_params.end())
        return request_fault(PageError::secret_block("relying party does not accept ES256 (P-256) credentials"));
    auto user = decode_base64url(req.user.id);
    if (!user) return refuse(fmt::format("user id: {}", user.error()));
    // An empty handle would be stored as no user_id field, and such a block never loads again.
    if (user->empty()) return refuse("user id: empty");

    // Checks and save under one lock, so a registration always sees the keys saved before it.
    auto lock = PasskeyLock::acquire(vault_dir);
    NUVREL_CHECK(lock);
    std::vector<std::string> taken;
    // Ids are compared as base64url text, the form in which they are stored and sent out. One
    // match ends the registration before a key is generated.
    for (const auto& p : load_passkeys(vault_dir, master_key, rp_id)) {
        if (std::find(req.exclude_credentials.begin(), req.exclude_credentials.end(), p.credential_id) !=
            req.exclude_credentials.end())
            return request_fault(PageError::secret_block("a passkey for this account is already in the vault"));
        taken.push_back(p.label);
    }
    // The save refuses a label used by any block of its page, so blocks that are not passkeys, or
    // that did not load above, have to be counted too.
    for (auto& l : target_page_labels(vault_dir, master_key, rp_id, *lock)) taken.push_back(std::move(l));

    auto d = generate_p256_scalar();
    if (!d) return refuse(fmt::format("key generation failed: {}", d.error()));
    auto q = p256_public_point(*d);
    if (!q) return refuse(fmt::format("key generation failed: {}", q.error()));
    std::array<std::uint8_t, 16> credential{};
    if (!base::fill_random(credential)) return refuse("key generation failed: random source failed");

    // The public key as a COSE map: 1 is the key type (2, elliptic curve with both coordinates), 3
    // the algorithm, -1 the curve (1, P-256), -2 and -3 the coordinates.
    std::vector<std::uint8_t> cose;
    encode_cbor(CborValue::map({{CborValue::integer(1), CborValue::integer(2)},
                                {CborValue::integer(3), CborValue::integer(-7)},
                                {CborValue::integer(-1), CborValue::integer(1)},
                                {CborValue::integer(-2), CborValue::bytes(q->x)},
                                {CborValue::integer(-3), CborValue::bytes(q->y)}}),
                cose);
    // The credential id and public key travel inside the authenticator data, where the relying
    // party reads them.
    const auto auth_data = build_authenticator_data(rp_id, kRegistrationFlags, AttestedCredential{credential, cose});
    std::vector<std::uint8_t> attestation;
    // Format "none" goes with an empty statement: no signature vouches for where the key was made.
    encode_cbor(CborValue::map({{CborValue::text("fmt"), CborValue::text("none")},
                                {CborValue::text("attStmt"), CborValue::map({})},
                                {CborValue::text("authData"), CborValue::bytes(auth_data)}}),
                attestation);
    const std::string client_data =
        build_client_data_json("webauthn.create", req.challenge, req.origin, req.cross_origin);
    auto spki = p256_spki_der(*q);
    if (!spki) return refuse(fmt::format("public key encoding failed: {}", spki.error()));

    CreatedPasskey out;
    out.reply.credential_id = b64(credential);
    out.reply.client_data_json = b64(base::as_bytes(client_data));
    out.reply.attestation_object = b64(attestation);
    out.reply.authenticator_data = b64(auth_data);
    out.reply.public_key = b64(*spki);

    const std::string label = new_passkey_label(req.user.name, req.user.display_name, rp_id, credential, taken);
    const auto field = [](std::string_view k, std::string_view v) {
        return pages::SecretField{std::string(k), base::SecretString(v)};
    };
    std::string key_text = b64(*d);
    // `user_id` is stored as it came, having been found to decode to something not empty.
    // `credential_id` is the very text given in the reply, which later allow and exclude lists are
    // matched against.
    const std::vector<pages::SecretField> fields{
        field("type", "passkey"),
        field("rp_id", rp_id),
        field("rp_name", req.rp.name),
        field("user_id", req.user.id),
        field("user_name", req.user.name),
        field("user_display_name", req.user.display_name),
        field("credential_id", out.reply.credential_id),
        field("private_key", key_text),
        field("algorithm", "-7"),
        field("created", base::UtcDateTime::now(clock).to_rfc3339_offset()),
        field("url_match", "never"),
    };
    base::secure_zero(key_text.data(), key_text.size());
    // A failed save returns before the reply does; otherwise the relying party could register a
    // key that the vault does not have.
    auto saved = save_passkey_block(vault_dir, master_key, rp_id, label, fields, *lock, clock);
    NUVREL_CHECK(saved);
    out.page = std::move(*saved);
    return out;
}

PageResult<AssertionResponse> build_assertion(std::span<const std::uint8_t> private_key,
                                              std::span<const std::uint8_t> credential_id,
                                              std::span<const std::uint8_t> user_handle, std::string_view rp_id,
                                              std::string_view challenge, std::string_view origin, bool cross_origin) {
    const auto auth_data = build_authenticator_data(rp_id, kAssertionFlags);
    const std::string client_data = build_client_data_json("webauthn.get", challenge, origin, cross_origin);
    // The signed message is the authenticator data followed by the SHA-256 of the client data: 37
    // bytes of the former make 69, with the hash starting at 37. The reply has to carry these same
    // client data bytes, or the signature does not verify.
    std::vector<std::uint8_t> message(auth_data);
    message.resize(auth_data.size() + 32);
    sha256(base::as_bytes(client_data), std::span<std::uint8_t, 32>(message.data() + auth_data.size(), 32));
    auto sig = es256_sign(private_key, message);
    if (!sig) return refuse(fmt::format("signing failed: {}", sig.error()));
    return AssertionResponse{b64(credential_id), b64(base::as_bytes(client_data)), b64(auth_data), b64(*sig),
                             b64(user_handle)};
}

PageResult<AssertionResponse> sign_passkey_assertion(const fs::path& vault_dir,
                                                     std::span<const std::uint8_t> master_key,
                                                     const AuthenticateRequest& req, const base::Clock& clock) {
    if (auto no = origin_refusal(req.origin, req.rp_id)) return std::unexpected(std::move(*no));
    // No lock is held here, because `record_passkey_use` acquires it at the end. It finds the
    // block again by credential id, so lines that moved on the page since this load do not matter.
    auto candidates = load_passkeys(vault_dir, master_key, req.rp_id);
    // An empty list admits every passkey of the relying party.
    if (!req.allow_credentials.empty())
        std::erase_if(candidates, [&](const StoredPasskey& p) {
            return std::find(req.allow_credentials.begin(), req.allow_credentials.end(), p.credential_id) ==
                   req.allow_credentials.end();
        });
    if (candidates.empty())
        return std::unexpected(PageError::page_not_found(fmt::format("no passkey for {} in the vault", req.rp_id)));
    // The choice is never made here: with two stored and an empty allow list the request is
    // refused, and repeating it with one of their ids in the list signs with that one.
    if (candidates.size() > 1)
        return refuse(
            fmt::format("{} passkeys for {}; choose one and pass its credential id", candidates.size(), req.rp_id));
    const StoredPasskey& chosen = candidates.front();
    auto scalar = normalise_p256_scalar(chosen.private_key);
    if (!scalar) return refuse("stored passkey is not a valid P-256 key");
    auto credential = decode_base64url(chosen.credential_id);
    if (!credential) return refuse(fmt::format("credential id: {}", credential.error()));
    auto response =
        build_assertion(*scalar, *credential, chosen.user_id, req.rp_id, req.challenge, req.origin, req.cross_origin);
    if (!response) return response;
    // The time of use goes into the block that signed; a failed write does not undo the sign-in.
    (void)record_passkey_use(vault_dir, master_key, chosen.page_path, chosen.credential_id, clock);
    return response;
}

}  // namespace nuvrel::browser
