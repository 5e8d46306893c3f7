#pragma once
// What every route handler is given and the steps and replies they share: taking the caller,
// reading a JSON body or a query the way the framework refuses malformed ones, reaching the
// open vault, and the failure forms.
//
//   Response api_thing(const RouteInput& in) {
//       NUVREL_ROUTE_TRY(who, require_auth(in));
//       NUVREL_ROUTE_TRY(body, json_body_as(in.req, read_thing_body));   // 415 / 400 / 422
//       NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Text)));
//       ...
//       return json_reply(result);
//   }
//
// A handler is bound to its route by one row in routes/table.cpp.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/auth.hpp"
#include "api/errors.hpp"
#include "api/http.hpp"
#include "api/router.hpp"
#include "api/vault_folder.hpp"
#include "base/clock.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"

namespace nuvrel::api {

// One matched request as a handler sees it.
struct RouteInput {
    const ApiContext& ctx;
    const Request& req;
    const AuthInfo* auth;                              // null on the public route
    const std::map<std::string, std::string>& params;  // path parameters, percent-decoded
};

// A failure answered as "text/plain; charset=utf-8" with the message as the whole body.
struct TextError {
    std::uint16_t status = 500;
    std::string message;
};
Response text_error_response(TextError error);

// The two forms a route family answers its failures in: the message as plain text, or the
// {"error":{...}} body of api_error_response. Each route keeps the form it has always had.
enum class ReplyForm { Text, Json };

// 403 when no vault is open: "Vault is locked" as text, or VAULT_LOCKED "Vault is locked —
// unlock the desktop app" with {"reason":"Vault is locked"}.
Response vault_locked(ReplyForm form);

// A step's value, or the reply that ends the handler.
template <class T>
using RouteResult = std::expected<T, Response>;

#define NUVREL_ROUTE_CONCAT_(a, b) a##b
#define NUVREL_ROUTE_CONCAT(a, b) NUVREL_ROUTE_CONCAT_(a, b)
#define NUVREL_ROUTE_TRY_(tmp, var, expr)    \
    auto tmp = (expr);                       \
    if (!tmp) return std::move(tmp).error(); \
    auto var = std::move(*tmp)
#define NUVREL_ROUTE_TRY(var, expr) NUVREL_ROUTE_TRY_(NUVREL_ROUTE_CONCAT(route_try_, __LINE__), var, expr)
#define NUVREL_ROUTE_CHECK(expr)                                   \
    do {                                                           \
        auto route_check_ = (expr);                                \
        if (!route_check_) return std::move(route_check_).error(); \
    } while (0)

// 500 "Auth info missing" when the token layer attached no client.
RouteResult<const AuthInfo*> require_auth(const RouteInput& in);

// The path parameter; 500 when the route has none of that name (a table mistake).
RouteResult<std::string> path_param(const RouteInput& in, std::string_view name);

// The JSON body read by `reader`, refused as the framework does: 415 "Expected request with
// `Content-Type: application/json`", 400 "Failed to parse the request body as JSON: …",
// 422 "Failed to deserialize the JSON body into the target type: …".
using JsonBodyReader = std::function<std::expected<void, base::json::JsonError>(const base::json::Value&)>;
RouteResult<void> json_body(const Request& req, const JsonBodyReader& reader);

// The same for a reader that makes the record: `read(const base::json::Value&)` gives
// std::expected<T, base::json::JsonError>.
template <class Read, class T = typename std::invoke_result_t<Read&, const base::json::Value&>::value_type>
RouteResult<T> json_body_as(const Request& req, Read&& read) {
    std::optional<T> out;
    auto ok = json_body(req, [&](const base::json::Value& v) -> std::expected<void, base::json::JsonError> {
        auto r = read(v);
        NUVREL_CHECK(r);
        out = std::move(*r);
        return {};
    });
    NUVREL_CHECK(ok);
    return std::move(*out);
}

// The query string, form-decoded ("+" a blank, escapes undone, invalid UTF-8 replaced).
// Read the fields a route knows in its order; a known key given twice or a required one
// missing is 400 "Failed to deserialize query string: …"; other keys are ignored.
class QueryReader {
public:
    explicit QueryReader(const Request& req);
    void optional(std::string_view key, std::optional<std::string>& out);
    void required(std::string_view key, std::string& out);
    RouteResult<void> finish() const;

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::optional<std::string> error_;
    std::optional<std::string> missing_;
};

// The clock of the host's vault state; the system clock when the host has none.
const base::Clock& vault_clock(const RouteInput& in);

// The open vault's folder, or `locked` when none is open.
RouteResult<std::filesystem::path> vault_folder_or(const RouteInput& in, Response locked);
// A copy of the master key, wiped when released, or `locked` when no key is in memory.
RouteResult<base::SecretBytes> master_key_or(const RouteInput& in, Response locked);
// The same two for a hot route: the folder not copied, the refusal made only when it is given.
RouteResult<SharedFolder> shared_vault_folder_or(const RouteInput& in, ReplyForm locked);
RouteResult<base::SecretBytes> master_key_or(const RouteInput& in, ReplyForm locked);

}  // namespace nuvrel::api
