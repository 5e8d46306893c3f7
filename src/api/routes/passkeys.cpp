#include "api/routes/passkeys.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/routes/page_guards.hpp"
#include "base/expected.hpp"
#include "browser/passkey_store.hpp"
#include "browser/passkeys.hpp"
#include "history/git_state.hpp"

namespace nuvrel::api {

namespace json = base::json;
using J = nlohmann::ordered_json;
using vault::ClientScope;

namespace {

std::expected<browser::RelyingParty, json::JsonError> read_relying_party(const json::Value& v) {
    browser::RelyingParty rp;
    json::ObjectReader r(v, "struct RelyingParty");
    r.required("id", rp.id);
    r.optional("name", rp.name);
    NUVREL_CHECK(r.finish());
    return rp;
}

std::expected<browser::PasskeyUser, json::JsonError> read_passkey_user(const json::Value& v) {
    browser::PasskeyUser u;
    json::ObjectReader r(v, "struct User");
    r.required("id", u.id);
    r.optional("name", u.name);
    r.optional("display_name", u.display_name);
    NUVREL_CHECK(r.finish());
    return u;
}

std::expected<browser::RegisterRequest, json::JsonError> read_register_request(const json::Value& v) {
    browser::RegisterRequest b;
    json::ObjectReader r(v, "struct RegisterRequest");
    r.required("rp", b.rp, read_relying_party);
    r.required("user", b.user, read_passkey_user);
    r.required("challenge", b.challenge);
    r.required("origin", b.origin);
    r.optional("cross_origin", b.cross_origin);
    r.optional("pub_key_cred_params", b.pub_key_cred_params);
    r.optional("exclude_credentials", b.exclude_credentials);
    NUVREL_CHECK(r.finish());
    return b;
}

std::expected<browser::AuthenticateRequest, json::JsonError> read_authenticate_request(const json::Value& v) {
    browser::AuthenticateRequest b;
    json::ObjectReader r(v, "struct AuthenticateRequest");
    r.required("rp_id", b.rp_id);
    r.required("challenge", b.challenge);
    r.required("origin", b.origin);
    r.optional("cross_origin", b.cross_origin);
    r.optional("allow_credentials", b.allow_credentials);
    NUVREL_CHECK(r.finish());
    return b;
}

// As built, any Secrets client could sign in as the user anywhere with an origin it names itself:
// the ceremonies are the paired extension's alone.
std::optional<Response> refuse_passkey_caller(const AuthInfo& who, std::string_view action) {
    if (who.scope != ClientScope::Secrets)
        return text_error_response({403, fmt::format("Secrets token required to {}", action)});
    if (who.kind != "extension") return text_error_response({403, "only a paired browser extension may use passkeys"});
    return std::nullopt;
}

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

const std::string& body_rp_id(const browser::RegisterRequest& b) {
    return b.rp.id;
}
const std::string& body_rp_id(const browser::AuthenticateRequest& b) {
    return b.rp_id;
}

// A ceremony's request, checked as both ceremonies check it and in that order, and the vault it runs in.
template <class Body>
struct Ceremony {
    std::string path_rp;
    Body body;
    std::filesystem::path dir;
    base::SecretBytes key;
};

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
    const Response locked = vault_locked(ReplyForm::Text);
    NUVREL_TRY(dir, vault_folder_or(in, locked));
    NUVREL_TRY(key, master_key_or(in, locked));
    return Ceremony<Body>{std::move(path_rp), std::move(body), std::move(dir), std::move(key)};
}

}  // namespace

Response api_list_passkeys(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    std::string rp_id;
    QueryReader q(in.req);
    q.required("rp_id", rp_id);
    NUVREL_ROUTE_CHECK(q.finish());
    if (who->scope != ClientScope::Secrets)
        return text_error_response({403, "Secrets token required to list passkeys"});
    if (rp_id.size() > 253) return passkey_field_too_long("rp_id");
    const Response locked = vault_locked(ReplyForm::Text);
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, locked));
    NUVREL_ROUTE_TRY(key, master_key_or(in, locked));
    auto passkeys = browser::load_passkeys(dir, key, rp_id);
    base::secure_zero(key.data(), key.size());
    J items = J::array();
    for (auto& p : passkeys) {
        J item;
        item["page_path"] = p.page_path;
        item["label"] = p.label;
        item["rp_id"] = p.rp_id;
        item["rp_name"] = p.rp_name;
        item["credential_id"] = p.credential_id;
        item["user_name"] = p.user_name;
        item["user_display_name"] = p.user_display_name;
        item["created"] = p.created;
        item["last_used"] = p.last_used ? J(*p.last_used) : J(nullptr);
        items.push_back(std::move(item));
    }
    passkeys.clear();
    J j;
    j["items"] = std::move(items);
    return json_reply(j);
}

Response api_register_passkey(const RouteInput& in) {
    NUVREL_ROUTE_TRY(c, open_ceremony(in, read_register_request, "register a passkey"));
    auto created = browser::create_passkey(c.dir, c.key, c.body, vault_clock(in));
    base::secure_zero(c.key.data(), c.key.size());
    if (!created) return text_error_response(page_error_to_api_error(std::move(created).error()));
    update_search_index(*in.ctx.host, created->page);
    if (auto git = in.ctx.host->git_state())
        (void)history::record_git_change(*git, fmt::format("passkey {}", c.path_rp));
    in.ctx.host->notify_pages_changed();
    const auto& r = created->reply;
    J j;
    j["credential_id"] = r.credential_id;
    j["client_data_json"] = r.client_data_json;
    j["attestation_object"] = r.attestation_object;
    j["authenticator_data"] = r.authenticator_data;
    j["public_key"] = r.public_key;
    j["public_key_algorithm"] = r.public_key_algorithm;
    return json_reply(j);
}

Response api_authenticate_passkey(const RouteInput& in) {
    NUVREL_ROUTE_TRY(c, open_ceremony(in, read_authenticate_request, "use a passkey"));
    auto signed_in = browser::sign_passkey_assertion(c.dir, c.key, c.body, vault_clock(in));
    base::secure_zero(c.key.data(), c.key.size());
    if (!signed_in) {
        const auto& e = signed_in.error();
        if (e.kind() == pages::PageErrorKind::PageNotFound) return text_error_response({404, e.detail()});
        if (e.kind() == pages::PageErrorKind::SecretBlockError && e.detail().find("choose") != std::string::npos)
            return text_error_response({409, e.detail()});
        return text_error_response(page_error_to_api_error(e));
    }
    J j;
    j["credential_id"] = signed_in->credential_id;
    j["client_data_json"] = signed_in->client_data_json;
    j["authenticator_data"] = signed_in->authenticator_data;
    j["signature"] = signed_in->signature;
    j["user_handle"] = signed_in->user_handle;
    return json_reply(j);
}

}  // namespace nuvrel::api
