/*
 * Seals pages and secrets into password-protected packages and opens them again. Sealing turns a
 * payload into JSON, encrypts it under a key derived from the password and a new salt, and stores
 * both as base64 beside a few clear members. Opening runs the same steps backwards, then checks
 * expiry and type before it rebuilds the JSON for the caller. The package's own JSON is written by
 * package_json and read by read_package, and preview_json describes a package without a key.
 * Failures inside these steps travel as ShareError, which has a JSON form of its own.
 */
#include "sharing/package.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "crypto/key_files.hpp"
#include "crypto/random_source.hpp"
#include "crypto/value_cipher.hpp"
#include "sharing/json_text.hpp"

namespace nuvrel::sharing {
namespace {

namespace json = base::json;

// These names become part of the JSON that ShareError::to_json writes, so renaming one changes
// what its readers see. The return after the switch only covers a value outside the enumeration.
constexpr std::string_view kind_name(ShareError::Kind k) {
    using K = ShareError::Kind;
    switch (k) {
        case K::PasswordTooShort:
            return "PasswordTooShort";
        case K::Encryption:
            return "Encryption";
        case K::Decryption:
            return "Decryption";
        case K::InvalidPackage:
            return "InvalidPackage";
        case K::Expired:
            return "Expired";
        case K::VaultLocked:
            return "VaultLocked";
        case K::PageNotFound:
            return "PageNotFound";
        case K::SecretNotFound:
            return "SecretNotFound";
        case K::Server:
            return "Server";
        case K::Io:
            return "Io";
    }
    return "Io";
}

// Decides the shape of the error's JSON: a kind listed here is written as a bare string, any other
// as an object with its text. A newly added kind carries text unless it is listed.
bool carries_text(ShareError::Kind k) {
    using K = ShareError::Kind;
    return !(k == K::PasswordTooShort || k == K::Decryption || k == K::Expired || k == K::VaultLocked);
}

// The latest instant a four-digit year can write: 9999-12-31T23:59:59Z.
constexpr std::int64_t kLastWritableSecond = 253402300799;

// Leaves the member out when there is no expiry, unlike preview_json, which writes null.
void append_expiry(JsonText& out, const std::optional<UtcDateTime>& at) {
    if (!at) return;
    out.key("expires_at");
    out.string(at->to_rfc3339());
}

// A string that is not a valid date-time is reported against the JSON value it came from.
std::expected<UtcDateTime, json::JsonError> read_time(const json::Value& v) {
    auto s = json::ValueReader<std::string>::read(v);
    NUVREL_CHECK(s);
    auto t = UtcDateTime::parse_rfc3339(*s);
    if (!t) return std::unexpected(json::invalid_value(v, "an RFC 3339 date-time"));
    return *t;
}

// An explicit null reads the same as an absent member: no expiry.
std::expected<std::optional<UtcDateTime>, json::JsonError> read_optional_time(const json::Value& v) {
    if (v.is_null()) return std::optional<UtcDateTime>{};
    auto t = read_time(v);
    NUVREL_CHECK(t);
    return std::optional<UtcDateTime>(*t);
}

std::expected<SecretField, json::JsonError> read_field(const json::Value& v) {
    SecretField f;
    json::ObjectReader r(v, "struct SecretField");
    r.required("key", f.key);
    r.required("value", f.value);
    NUVREL_CHECK(r.finish());
    return f;
}

void write_field_list(JsonText& out, const std::vector<SecretField>& fields) {
    out.begin_array();
    for (const auto& f : fields) {
        out.begin_object();
        out.key("key");
        out.string(f.key);
        out.key("value");
        out.string(f.value);
        out.end_object();
    }
    out.end_array();
}

void write_string_list(JsonText& out, const std::vector<std::string>& items) {
    out.begin_array();
    for (const auto& s : items) out.string(s);
    out.end_array();
}

// The bytes are zeroed before clear(), because afterwards size() is 0 and nothing would be
// overwritten.
void wipe(std::string& s) {
    base::secure_zero(s.data(), s.size());
    s.clear();
}

// The payload's members as sealed and as opened: both must write the same bytes.
void write_page_members(JsonText& out, const PagePayload& p) {
    out.key("title");
    out.string(p.title);
    out.key("tags");
    write_string_list(out, p.tags);
    out.key("folder");
    out.string(p.folder);
    out.key("content");
    out.string(p.content);
    append_expiry(out, p.expires_at);
}

// The counterpart of write_page_members for secrets, likewise shared by sealing and opening.
void write_secret_members(JsonText& out, const SecretPayload& p) {
    out.key("label");
    out.string(p.label);
    out.key("fields");
    write_field_list(out, p.fields);
    append_expiry(out, p.expires_at);
}

}  // namespace

std::string ShareError::to_json() const {
    JsonText out;
    // Gives "Expired" for a kind without text, and {"Server":"..."} for one with it.
    if (!carries_text(kind)) {
        out.string(kind_name(kind));
    } else {
        out.begin_object();
        out.key(kind_name(kind));
        out.string(text);
        out.end_object();
    }
    return std::string(out.view());
}

// Everything but the payload is readable without the password. The salt and payload are already
// base64 text when they get here.
std::string package_json(const SharePackage& p) {
    JsonText out;
    out.begin_object();
    out.key("nuvrel_share");
    out.raw(std::to_string(p.nuvrel_share));
    out.key("type");
    out.string(p.type);
    out.key("created_at");
    out.string(p.created_at.to_rfc3339());
    append_expiry(out, p.expires_at);
    out.key("title");
    out.string(p.title);
    out.key("salt");
    out.string(p.salt);
    out.key("payload");
    out.string(p.payload);
    out.end_object();
    return std::string(out.view());
}

// Checks only the shape of the package. The format version and the type are judged later by
// open_package, so a package read here may still be refused there.
std::expected<SharePackage, std::string> read_package(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error().to_string());
    SharePackage p;
    json::ObjectReader r(doc->root(), "struct SharePackage");
    r.required("nuvrel_share", p.nuvrel_share);
    r.required("type", p.type);
    r.required("created_at", p.created_at, read_time);
    r.optional("expires_at", p.expires_at, read_optional_time);
    r.required("title", p.title);
    r.required("salt", p.salt);
    r.required("payload", p.payload);
    if (auto ok = r.finish(); !ok) return std::unexpected(ok.error().to_string());
    return p;
}

base::SecretString page_payload_json(const PagePayload& p) {
    JsonText out;
    out.begin_object();
    write_page_members(out, p);
    out.end_object();
    return out.take();
}

base::SecretString secret_payload_json(const SecretPayload& p) {
    JsonText out;
    out.begin_object();
    write_secret_members(out, p);
    out.end_object();
    return out.take();
}

// Does not check the password's length; seal_page_payload and seal_secret_payload do that first.
// The kind must be "page" or "secret", or open_package will refuse the result. The title and
// expiry given here are stored in the clear.
ShareResult<SharePackage> seal_share_package(std::string_view kind, std::string_view title, std::string_view password,
                                             std::span<const std::uint8_t> plaintext,
                                             std::optional<UtcDateTime> expires_at) {
    // A new salt for each package gives the same password a different key each time. It is not
    // secret and travels with the package, since opening needs it to derive the key again.
    std::uint8_t salt[crypto::kSaltLen];
    if (!crypto::draw_random(salt)) return std::unexpected(ShareError::encryption("salt generation failed"));
    auto key = crypto::derive_key(password, salt);  // the key wipes itself when released
    if (!key) return std::unexpected(ShareError::encryption(key.error().to_string()));
    auto sealed = crypto::encrypt_bytes(*key, plaintext);
    if (!sealed) return std::unexpected(ShareError::encryption(sealed.error().to_string()));
    SharePackage p;
    p.created_at = UtcDateTime::now();
    p.type = std::string(kind);
    p.title = std::string(title);
    p.salt = base::base64_encode(std::span<const std::uint8_t>(salt));
    p.payload = base::base64_encode(*sealed);
    p.expires_at = expires_at;
    base::secure_zero(salt, sizeof salt);
    return p;
}

ShareResult<SharePackage> seal_page_payload(std::string_view password, const PagePayload& payload) {
    // The minimum counts bytes, not characters, so a non-ASCII letter counts more than once.
    // Checking first avoids building the plaintext for a password that will be refused.
    if (password.size() < kMinPasswordBytes) return std::unexpected(ShareError::of(ShareError::Kind::PasswordTooShort));
    const base::SecretString text = page_payload_json(payload);
    // The expiry goes out twice: inside the sealed text, where open_package reads it, and in the
    // clear, where preview_json does.
    return seal_share_package("page", payload.title, password, base::as_bytes(text.view()), payload.expires_at);
}

ShareResult<SharePackage> seal_secret_payload(std::string_view password, const SecretPayload& payload) {
    if (password.size() < kMinPasswordBytes) return std::unexpected(ShareError::of(ShareError::Kind::PasswordTooShort));
    const base::SecretString text = secret_payload_json(payload);
    // The label serves as the package's clear title.
    return seal_share_package("secret", payload.label, password, base::as_bytes(text.view()), payload.expires_at);
}

// Zero hours means the share does not expire. The fraction of a second in now carries over to the
// result.
ShareResult<std::optional<UtcDateTime>> share_expiry_from_hours(std::uint32_t hours, UtcDateTime now) {
    if (hours == 0) return std::optional<UtcDateTime>{};
    // Widened before multiplying: 1193047 hours are 4294969200 seconds, which would wrap to 1904
    // in 32 bits.
    const std::int64_t seconds = now.unix_seconds() + static_cast<std::int64_t>(hours) * 3600;
    if (seconds > kLastWritableSecond)
        return std::unexpected(ShareError::invalid(fmt::format("expiry of {} hours is past the year 9999", hours)));
    return std::optional<UtcDateTime>(UtcDateTime::from_unix(seconds, now.nanos()));
}

ShareResult<base::SecretString> draw_access_code() {
    base::SecretBytes bytes(32);
    if (!crypto::draw_random(bytes)) return std::unexpected(ShareError::encryption("random generation failed"));
    std::string code = base::base64url_encode(bytes);
    base::SecretString out(code);
    // The std::string holding the code does not zero its memory by itself, so it is wiped once out
    // has been built.
    wipe(code);
    return out;
}

// Accepts 1 to 16 ASCII letters and digits. An empty id fails, as does one with a separator or a
// non-ASCII byte.
bool is_valid_share_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 16) return false;
    for (char c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok) return false;
    }
    return true;
}

// Takes a bare id or a whole link. For "s/Ab12?x=1#code" the access code is "code", and the rest
// is cut to "s/Ab12" and then to the id "Ab12".
ShareResult<ShareReference> validate_share_id(std::string_view reference) {
    std::string_view s = base::utf8::trim(reference);
    ShareReference out;
    // The fragment is cut first, so a "?" or "/" inside the access code cannot be mistaken for
    // part of the link. A "#" with nothing after it leaves the access code unset.
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        if (hash + 1 < s.size()) out.access_code = base::SecretString(s.substr(hash + 1));
        s = s.substr(0, hash);
    }
    // The query goes before the search for the last slash, since a query may hold slashes too. A
    // link that ends in "/" leaves an empty id, which is refused.
    if (auto q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
    if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
    if (!is_valid_share_id(s)) return std::unexpected(ShareError::invalid("invalid share ID format"));
    out.id = std::string(s);
    return out;
}

ShareResult<base::SecretString> open_package(const SharePackage& package, std::string_view key_material,
                                             UtcDateTime now) {
    using K = ShareError::Kind;
    // An unsupported version is refused before anything else in the package is interpreted.
    if (package.nuvrel_share != kPackageFormat)
        return std::unexpected(ShareError::invalid("unsupported format version"));
    auto salt = base::base64_decode(package.salt);
    if (!salt) return std::unexpected(ShareError::invalid(fmt::format("invalid salt: {}", salt.error().to_string())));
    auto sealed = base::base64_decode(package.payload);
    if (!sealed)
        return std::unexpected(ShareError::invalid(fmt::format("invalid payload: {}", sealed.error().to_string())));
    auto key = crypto::derive_key(key_material, *salt);
    if (!key) {
        // Decryption failures keep their own kind, which carries no text; other key errors are
        // reported with theirs.
        if (key.error().kind == crypto::CryptoError::Kind::Decryption)
            return std::unexpected(ShareError::of(K::Decryption));
        return std::unexpected(ShareError::encryption(key.error().to_string()));
    }
    // The sealed bytes are the nonce followed by the ciphertext with its tag. Anything shorter
    // than nonce and tag together would put the split below out of range.
    if (sealed->size() < crypto::kNonceLen + crypto::kTagLen) return std::unexpected(ShareError::of(K::Decryption));
    const std::span<const std::uint8_t> all(*sealed);
    auto plain = crypto::aead_open(*key, all.first(crypto::kNonceLen), {}, all.subspan(crypto::kNonceLen));
    // Authentication fails alike for a wrong password and for altered bytes, so the two cannot be
    // told apart here.
    if (!plain) return std::unexpected(ShareError::of(K::Decryption));
    const std::string_view text = base::as_text(*plain);
    if (auto bad = base::utf8::utf8_error(text))
        return std::unexpected(ShareError::invalid(fmt::format("invalid UTF-8: {}", *bad)));

    // A parse failure is held back until the type has been checked, so an unknown type is reported
    // ahead of bad JSON.
    auto doc = json::parse(text);
    if (doc) {
        // Only the expiry inside the ciphertext counts: the clear one could be edited in transit.
        std::optional<UtcDateTime> expiry;
        json::ObjectReader r(doc->root(), "struct ExpiryCheck");
        r.optional("expires_at", expiry, read_optional_time);
        // A share still opens at the exact instant of its expiry. An expires_at that cannot be
        // read does not stop here; the page or secret reader below reads it again and reports the
        // error.
        if (r.finish() && expiry && *expiry < now) return std::unexpected(ShareError::of(K::Expired));
    }
    if (package.type != "page" && package.type != "secret")
        return std::unexpected(ShareError::invalid(fmt::format("unknown type: {}", package.type)));
    if (!doc) return std::unexpected(ShareError::invalid(doc.error().to_string()));

    // The result is written anew from the fields read, with the package's type placed ahead of the
    // payload's members.
    JsonText out;
    out.begin_object();
    out.key("type");
    out.string(package.type);
    if (package.type == "page") {
        PagePayload p;
        json::ObjectReader r(doc->root(), "struct PagePayload");
        r.required("title", p.title);
        r.required("tags", p.tags);
        r.required("folder", p.folder);
        r.required("content", p.content);
        r.optional("expires_at", p.expires_at, read_optional_time);
        if (auto ok = r.finish(); !ok) return std::unexpected(ShareError::invalid(ok.error().to_string()));
        write_page_members(out, p);
        // The content was read into an ordinary string, so it is wiped once it has been copied
        // into out.
        wipe(p.content);
    } else {
        SecretPayload p;
        json::ObjectReader r(doc->root(), "struct SecretPayload");
        r.required("label", p.label);
        r.required("fields", p.fields, json::array_of(read_field));
        r.optional("expires_at", p.expires_at, read_optional_time);
        if (auto ok = r.finish(); !ok) return std::unexpected(ShareError::invalid(ok.error().to_string()));
        write_secret_members(out, p);
        // Only the values are wiped; the label and the field keys are left as they are.
        for (auto& f : p.fields) wipe(f.value);
    }
    out.end_object();
    return out.take();
}

// Works from the clear members alone, so no password is needed. Its "expired" follows the clear
// expiry, while open_package goes by the sealed one, and the two could disagree on an edited
// package.
std::string preview_json(std::string_view id, const SharePackage& package, UtcDateTime now) {
    JsonText out;
    out.begin_object();
    out.key("id");
    out.string(id);
    out.key("title");
    out.string(package.title);
    out.key("share_type");
    out.string(package.type);
    out.key("created_at");
    out.string(package.created_at.to_rfc3339_offset());
    // The member is present even without an expiry, as null, so readers find the same set of
    // members each time.
    out.key("expires_at");
    if (package.expires_at)
        out.string(package.expires_at->to_rfc3339_offset());
    else
        out.raw("null");
    out.key("expired");
    out.raw(package.expires_at && *package.expires_at < now ? "true" : "false");
    out.end_object();
    return std::string(out.view());
}

}  // namespace nuvrel::sharing
