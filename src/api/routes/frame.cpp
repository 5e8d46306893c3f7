/*
 * Holds the steps that route handlers share: finding the caller and path parameters, reading a
 * JSON body or query, and reaching the vault folder or master key. Each step gives either its
 * value or the finished reply that ends the handler, which the NUVREL_ROUTE macros return at once.
 * A query is split and decoded when its reader is built, then asked for its fields, and finish
 * must come last because it reports the errors those calls noted.
 */
#include "api/routes/frame.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/vault_folder.hpp"
#include "base/utf8.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api {
namespace {

// The media type of a Content-Type value: before any parameter, trimmed, lower case.
std::string media_type(std::string_view value) {
    // Without a semicolon find gives npos and substr takes the whole value. "Application/JSON;
    // charset=utf-8" becomes "application/json".
    auto semi = value.find(';');
    std::string t(base::utf8::trim(value.substr(0, semi)));
    // The unsigned char parameter is needed: std::tolower is undefined for the negative values a
    // plain char may have.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t;
}

bool is_json_media_type(std::string_view t) {
    if (t == "application/json") return true;
    // application/<anything>+json counts too.
    return t.starts_with("application/") && t.size() > 17 && t.ends_with("+json");
}

std::string form_decode(std::string_view text) {
    std::string spaced(text);
    // Plus signs must become blanks before the escapes are undone, or an escaped plus would be
    // lost: "a+b%2Bc" gives "a b+c".
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return base::utf8::lossy(percent_decode(spaced));
}

}  // namespace

Response text_error_response(TextError error) {
    return plain_text(error.status, std::move(error.message));
}

Response vault_locked(ReplyForm form) {
    if (form == ReplyForm::Text) return plain_text(403, "Vault is locked");
    return api_error_response({403, ApiErrorCode::VaultLocked, "Vault is locked — unlock the desktop app",
                               R"({"reason":"Vault is locked"})"});
}

RouteResult<const AuthInfo*> require_auth(const RouteInput& in) {
    if (!in.auth) return std::unexpected(plain_text(500, "Auth info missing"));
    return in.auth;
}

RouteResult<std::string> path_param(const RouteInput& in, std::string_view name) {
    auto it = in.params.find(std::string(name));
    if (it == in.params.end())
        return std::unexpected(plain_text(500, fmt::format("Missing request extension: no path parameter {}", name)));
    return it->second;
}

// The checks run in the order media type, JSON syntax, shape, trailing text. The reader may
// therefore already have filled the caller's variables when the result is an error, so they must
// not be used then.
RouteResult<void> json_body(const Request& req, const JsonBodyReader& reader) {
    if (!req.content_type || !is_json_media_type(media_type(*req.content_type)))
        return std::unexpected(plain_text(415, "Expected request with `Content-Type: application/json`"));
    std::optional<base::json::JsonError> trailing;
    auto doc = base::json::parse_value_prefix(req.body, trailing);
    if (!doc)
        return std::unexpected(plain_text(400, "Failed to parse the request body as JSON: " + doc.error().to_string()));
    // An error after the value is held back until the reader has run, so a body that has both a
    // wrong shape and trailing text is answered 422, not 400.
    if (auto r = reader(doc->root()); !r)
        return std::unexpected(
            plain_text(422, "Failed to deserialize the JSON body into the target type: " + r.error().to_string()));
    if (trailing)
        return std::unexpected(plain_text(400, "Failed to parse the request body as JSON: " + trailing->to_string()));
    return {};
}

QueryReader::QueryReader(const Request& req) {
    std::string_view q = target_query(req.target);
    // Pairs are cut apart before decoding, so an escaped & or = stays inside its value. Empty
    // parts are skipped and a key without = gets an empty value: "a=1&&b" gives a="1" and b="".
    // Only the first = separates, so "a=b=c" gives a="b=c".
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string key = form_decode(part.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1));
        pairs_.emplace_back(std::move(key), std::move(value));
    }
}

// `out` must be empty on entry, since a value in it is taken as the sign of a duplicate. On a
// duplicate the first value stays, and the first such error is the one kept.
void QueryReader::optional(std::string_view key, std::optional<std::string>& out) {
    for (const auto& [k, v] : pairs_) {
        if (k != key) continue;
        if (out) {
            if (!error_) error_ = fmt::format("duplicate field `{}`", key);
            return;
        }
        out = v;
    }
}

// Goes through optional, so a required key given twice is noted as a duplicate, not as missing.
void QueryReader::required(std::string_view key, std::string& out) {
    std::optional<std::string> v;
    optional(key, v);
    if (v)
        out = std::move(*v);
    else if (!missing_)
        missing_ = fmt::format("missing field `{}`", key);
}

RouteResult<void> QueryReader::finish() const {
    // A duplicate wins over a missing field, whichever was noted first.
    const auto& e = error_ ? error_ : missing_;
    if (e) return std::unexpected(plain_text(400, "Failed to deserialize query string: " + *e));
    return {};
}

const base::Clock& vault_clock(const RouteInput& in) {
    auto state = in.ctx.host->vault_state();
    return state ? state->clock() : base::system_clock();
}

namespace {

// Null both when the host has no vault state and when the state has no open folder; callers answer
// the two alike.
SharedFolder open_vault_folder(const RouteInput& in) {
    auto state = in.ctx.host->vault_state();
    return state ? request_vault_folder(*state) : nullptr;
}

std::optional<base::SecretBytes> master_key(const RouteInput& in) {
    auto state = in.ctx.host->vault_state();
    return state ? state->get_master_key() : std::nullopt;
}

}  // namespace

RouteResult<std::filesystem::path> vault_folder_or(const RouteInput& in, Response locked) {
    const SharedFolder dir = open_vault_folder(in);
    if (!dir) return std::unexpected(std::move(locked));
    return *dir;
}

RouteResult<base::SecretBytes> master_key_or(const RouteInput& in, Response locked) {
    auto key = master_key(in);
    if (!key) return std::unexpected(std::move(locked));
    return std::move(*key);
}

RouteResult<SharedFolder> shared_vault_folder_or(const RouteInput& in, ReplyForm locked) {
    SharedFolder dir = open_vault_folder(in);
    if (!dir) return std::unexpected(vault_locked(locked));
    return dir;
}

RouteResult<base::SecretBytes> master_key_or(const RouteInput& in, ReplyForm locked) {
    auto key = master_key(in);
    if (!key) return std::unexpected(vault_locked(locked));
    return std::move(*key);
}

}  // namespace nuvrel::api
