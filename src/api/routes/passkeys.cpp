/*
 * Serves the passkey calls: it lists what the vault holds for one relying party, creates a
 * credential and signs an assertion. Both ceremonies go through open_ceremony, which turns the
 * request into a Ceremony with the checked body, the vault folder and the master key, or into the
 * refusal to send. The handler then makes one browser call, wipes the key and shapes the result
 * with a reply record. Registering also hands the changed page on for indexing, while signing in
 * answers directly. Listing has no ceremony and makes its own checks, asking for a Secrets token
 * of whatever kind.
 */
#include "api/routes/passkeys.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/routes/page_guards.hpp"
#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "browser/passkey_listing.hpp"
#include "browser/passkey_store.hpp"
#include "browser/passkeys.hpp"
#include "history/git_state.hpp"

namespace nuvrel::api {

namespace json = base::json;
using J = nlohmann::ordered_json;
using vault::ClientScope;

namespace {

constexpr json::Record kRelyingParty{
    "struct RelyingParty",
    json::kObjectOnly,
    json::field("id", &browser::RelyingParty::id),
    json::field("name", &browser::RelyingParty::name, json::Presence::Optional),
};

constexpr json::Record kPasskeyUser{
    "struct User",
    json::kObjectOnly,
    json::field("id", &browser::PasskeyUser::id),
    json::field("name", &browser::PasskeyUser::name, json::Presence::Optional),
    json::field("display_name", &browser::PasskeyUser::display_name, json::Presence::Optional),
};

// Reads rp and user through the two records above, which must therefore stay defined before this
// one.
constexpr json::Record kRegisterRequest{
    "struct RegisterRequest",
    json::kObjectOnly,
    json::field("rp", &browser::RegisterRequest::rp, json::Presence::Required, json::nested(kRelyingParty)),
    json::field("user", &browser::RegisterRequest::user, json::Presence::Required, json::nested(kPasskeyUser)),
    json::field("challenge", &browser::RegisterRequest::challenge),
    json::field("origin", &browser::RegisterRequest::origin),
    json::field("cross_origin", &browser::RegisterRequest::cross_origin, json::Presence::Optional),
    json::field("pub_key_cred_params", &browser::RegisterRequest::pub_key_cred_params, json::Presence::Optional),
    json::field("exclude_credentials", &browser::RegisterRequest::exclude_credentials, json::Presence::Optional),
};

// Here the relying party is a flat rp_id, where registration nests it as rp.id; body_rp_id hides
// the difference.
constexpr json::Record kAuthenticateRequest{
    "struct AuthenticateRequest",
    json::kObjectOnly,
    json::field("rp_id", &browser::AuthenticateRequest::rp_id),
    json::field("challenge", &browser::AuthenticateRequest::challenge),
    json::field("origin", &browser::AuthenticateRequest::origin),
    json::field("cross_origin", &browser::AuthenticateRequest::cross_origin, json::Presence::Optional),
    json::field("allow_credentials", &browser::AuthenticateRequest::allow_credentials, json::Presence::Optional),
};

// A plain function around the record, so that open_ceremony can take it as a pointer and deduce
// Body from its return type.
std::expected<browser::RegisterRequest, json::JsonError> read_register_request(const json::Value& v) {
    return kRegisterRequest.read(v);
}

std::expected<browser::AuthenticateRequest, json::JsonError> read_authenticate_request(const json::Value& v) {
    return kAuthenticateRequest.read(v);
}

// Used only to write a reply, so unlike the request records it carries no type name and no rule on
// the input's shape.
constexpr json::Record kRegistrationReply{
    json::field("credential_id", &browser::PasskeyRegistration::credential_id),
    json::field("client_data_json", &browser::PasskeyRegistration::client_data_json),
    json::field("attestation_object", &browser::PasskeyRegistration::attestation_object),
    json::field("authenticator_data", &browser::PasskeyRegistration::authenticator_data),
    json::field("public_key", &browser::PasskeyRegistration::public_key),
    json::field("public_key_algorithm", &browser::PasskeyRegistration::public_key_algorithm),
};

constexpr json::Record kAssertionReply{
    json::field("credential_id", &browser::AssertionResponse::credential_id),
    json::field("client_data_json", &browser::AssertionResponse::client_data_json),
    json::field("authenticator_data", &browser::AssertionResponse::authenticator_data),
    json::field("signature", &browser::AssertionResponse::signature),
    json::field("user_handle", &browser::AssertionResponse::user_handle),
};

// As built, any Secrets client could sign in as the user anywhere with an origin it names itself:
// the ceremonies are the paired extension's alone.
std::optional<Response> refuse_passkey_caller(const AuthInfo& who, std::string_view action) {
    // Scope is tested before kind, so a Notes token is told about its scope even when it belongs
    // to an extension.
    if (who.scope != ClientScope::Secrets)
        return text_error_response({403, fmt::format("Secrets token required to {}", action)});
    if (who.kind != "extension") return text_error_response({403, "only a paired browser extension may use passkeys"});
    return std::nullopt;
}

// Compares byte by byte, folding only ASCII capitals: 'E' is 69 and becomes 101, 'e', so
// "Example.com" equals "example.com". Bytes outside A to Z must match exactly, and two empty names
// count as equal.
bool same_rp_id(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Response passkey_field_too_long(const std::string& field) {
    return text_error_response({400, fmt::format("request field '{}' is too long", field)});
}

// Returns a reference into the body, valid only while that body lives and has not been moved from.
const std::string& body_rp_id(const browser::RegisterRequest& b) {
    return b.rp.id;
}
const std::string& body_rp_id(const browser::AuthenticateRequest& b) {
    return b.rp_id;
}

// A ceremony's request, checked as both ceremonies check it and in that order, and the vault it runs in.
template <class Body>
struct Ceremony {
    // The spelling used in the path, which may differ in letter case from the one in the body.
    std::string path_rp;
    Body body;
    std::filesystem::path dir;
    // Each handler wipes this right after its one browser call, before looking at the result.
    base::SecretBytes key;
};

// The order decides which refusal a caller sees: token, path, body, caller's scope and kind,
// agreement of path and body, field lengths, vault, and last the origin. A malformed body is thus
// reported before a wrong scope, and a request that fails any check up to the lengths never
// reaches the vault folder or the key.
template <class Body>
RouteResult<Ceremony<Body>> open_ceremony(const RouteInput& in,
                                          std::expected<Body, json::JsonError> (*read)(const json::Value&),
                                          std::string_view action) {
    NUVREL_TRY(who, require_auth(in));
    NUVREL_TRY(path_rp, path_param(in, "rp_id"));
    NUVREL_TRY(body, json_body_as(in.req, read));
    if (auto no = refuse_passkey_caller(*who, action)) return std::unexpected(std::move(*no));
    if (!same_rp_id(path_rp, body_rp_id(body)))
        return std::unexpected(text_error_response({400, "relying party in the path and body differ"}));
    if (auto field = browser::oversized_field(body)) return std::unexpected(passkey_field_too_long(*field));
    // One reply serves both a missing folder and a missing key, so the caller can't tell which of
    // the two was absent.
    const Response locked = vault_locked(ReplyForm::Text);
    NUVREL_TRY(dir, vault_folder_or(in, locked));
    NUVREL_TRY(key, master_key_or(in, locked));
    // The page's origin is the client's to get right: its refusal is no fault of the vault.
    if (auto no = browser::origin_refusal(body.origin, body_rp_id(body)))
        return std::unexpected(text_error_response({400, no->to_string()}));
    // The body and key are moved out here, so every check that reads them has to come earlier.
    return Ceremony<Body>{std::move(path_rp), std::move(body), std::move(dir), std::move(key)};
}

}  // namespace

Response api_list_passkeys(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    std::string rp_id;
    QueryReader q(in.req);
    q.required("rp_id", rp_id);
    NUVREL_ROUTE_CHECK(q.finish());
    // Tested after the query is read, so a request without rp_id is answered for that first,
    // whatever its scope.
    if (who->scope != ClientScope::Secrets)
        return text_error_response({403, "Secrets token required to list passkeys"});
    // A listing has no body for oversized_field to measure, so the length is checked here: 253
    // bytes pass, 254 are refused with 400.
    if (rp_id.size() > 253) return passkey_field_too_long("rp_id");
    const Response locked = vault_locked(ReplyForm::Text);
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, locked));
    NUVREL_ROUTE_TRY(key, master_key_or(in, locked));
    auto passkeys = browser::load_passkeys(dir, key, rp_id);
    // The key is needed only for loading, so it is gone before the reply is built.
    base::secure_zero(key.data(), key.size());
    // The listing record picks what leaves the vault; the stored passkeys themselves are never put
    // in the reply. They must be converted before the clear below.
    J items = browser::kPasskeyListed<browser::StoredPasskey>.objects(passkeys);
    passkeys.clear();
    J j;
    j["items"] = std::move(items);
    return json_reply(j);
}

Response api_register_passkey(const RouteInput& in) {
    NUVREL_ROUTE_TRY(c, open_ceremony(in, read_register_request, "register a passkey"));
    auto created = browser::create_passkey(c.dir, c.key, c.body, vault_clock(in));
    // Wiped ahead of the error test, so that success and failure both leave this copy cleared.
    base::secure_zero(c.key.data(), c.key.size());
    if (!created) {
        // The request's own faults are the caller's, as a foreign origin is.
        if (created.error().request_fault) return text_error_response({400, created.error().to_string()});
        return text_error_response(page_error_to_api_error(std::move(created).error()));
    }
    // Registration changes a page, so the reply goes out through the indexing step with a title
    // for the change, such as "passkey example.com".
    IndexedReply how;
    how.change_title = fmt::format("passkey {}", c.path_rp);
    return reply_once_indexed(in.ctx.host, created->page, json_reply(kRegistrationReply.object(created->reply)),
                              std::move(how));
}

Response api_authenticate_passkey(const RouteInput& in) {
    NUVREL_ROUTE_TRY(c, open_ceremony(in, read_authenticate_request, "use a passkey"));
    auto signed_in = browser::sign_passkey_assertion(c.dir, c.key, c.body, vault_clock(in));
    base::secure_zero(c.key.data(), c.key.size());
    if (!signed_in) {
        // Two errors get their own status with the bare detail text, and the rest take the usual
        // page mapping. The 409 hangs on the word "choose" in the detail, so rewording that
        // message where it is made changes the status sent here.
        const auto& e = signed_in.error();
        if (e.kind() == pages::PageErrorKind::PageNotFound) return text_error_response({404, e.detail()});
        if (e.kind() == pages::PageErrorKind::SecretBlockError && e.detail().find("choose") != std::string::npos)
            return text_error_response({409, e.detail()});
        return text_error_response(page_error_to_api_error(e));
    }
    return json_reply(kAssertionReply.object(*signed_in));
}

}  // namespace nuvrel::api
