/*
 * Carries each call to the sharing service through one local `send`, which joins the origin and
 * path and turns a transport failure into a Server error. The callers then judge the status, read
 * the reply body, and hand back typed results or a `ShareError`. The JSON records describe the
 * check reply once, both for reading it and for writing it out again. The only state kept between
 * calls is the origin, which is read and replaced under a mutex.
 */
#include "sharing/service.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/expected.hpp"
#include "base/http_status.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "outward/http.hpp"
#include "sharing/json_text.hpp"

#ifndef NUVREL_SHARING_ORIGIN
#define NUVREL_SHARING_ORIGIN ""
#endif

namespace nuvrel::sharing {
namespace {

namespace json = base::json;

// A function-local static is built on first use, so a caller running during another file's static
// initialisation still gets a live mutex.
std::mutex& origin_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a reference, so the caller must hold `origin_mutex` for as long as it uses it. The
// build setting is only the starting value.
std::string& origin_value() {
    static std::string v = NUVREL_SHARING_ORIGIN;
    return v;
}

// `TooLarge` gets a fixed wording; every other failure kind passes its own text on.
std::string failure_text(const outward::HttpFailure& f) {
    if (f.kind == outward::HttpFailure::Kind::TooLarge) return "reply too large";
    return f.text;
}

// Only a failed exchange is an error here. The status is left to the caller, because fetching
// gives 404 and 410 meanings of their own. `body` is a view and must stay valid until this
// returns.
ShareResult<outward::HttpReply> send(std::string method, std::string_view path, outward::Headers headers,
                                     std::string_view body, std::chrono::seconds timeout, std::uint64_t cap) {
    outward::HttpRequest req;
    req.method = std::move(method);
    // Plain concatenation: the origin carries no path, so `path` has to begin with a slash.
    req.url = service_origin() + std::string(path);
    req.headers = std::move(headers);
    req.body = base::as_bytes(body);
    outward::HttpOptions opts;
    opts.total_timeout = timeout;
    // The cap is 1 MiB for ordinary replies and 64 MiB for a fetch, whose reply is a whole package
    // rather than a few fields.
    opts.max_reply_bytes = cap;
    auto reply = outward::send(req, opts);
    if (!reply) return std::unexpected(ShareError::server(failure_text(reply.error())));
    return std::move(*reply);
}

bool success(long status) {
    return status >= 200 && status <= 299;
}

// A reply outside 2xx is the server's error, in its words when it gave any.
ShareResult<void> succeeded(const outward::HttpReply& reply) {
    if (success(reply.status)) return {};
    return std::unexpected(ShareError::server(status_failure_text(reply.status, base::as_text(reply.body))));
}

outward::Header header(std::string name, std::string_view value) {
    return outward::Header{std::move(name), base::SecretString(value)};
}

// Written as read: a share without a password leaves the key out, an update without a signature
// has it null.
constexpr json::Record kPendingShare{
    "struct PendingShare",
    json::kObjectOnly,
    json::field("id", &PendingShare::id),
    json::field("title", &PendingShare::title),
    json::field("share_type", &PendingShare::share_type),
    json::field("from_device", &PendingShare::from_device),
    json::field("created_at", &PendingShare::created_at),
    json::field("expires_at", &PendingShare::expires_at),
    json::field("share_password", &PendingShare::share_password, json::Presence::SkipEmpty),
};

// Only `signature` may be missing from an update; version, url and notes carry no such allowance.
constexpr json::Record kUpdateInfo{
    "struct UpdateInfo",
    json::kObjectOnly,
    json::field("version", &UpdateInfo::version),
    json::field("url", &UpdateInfo::url),
    json::field("notes", &UpdateInfo::notes),
    json::field("signature", &UpdateInfo::signature, json::Presence::Optional),
};

// `shares` must be there, while `update` is optional and may be null. The nested records are the
// ones `check_response_json` writes with, so a field added to one of them changes both directions.
constexpr json::Record kCheckResponse{
    "struct CheckResponse",
    json::kObjectOnly,
    json::field("shares", &CheckResponse::shares, json::Presence::Required,
                json::reading(json::array_of(kPendingShare.reader()))),
    json::field("update", &CheckResponse::update, json::Presence::Optional,
                json::reading(json::nullable(kUpdateInfo.reader()))),
};

}  // namespace

// Returns a copy made under the lock, so a later replacement cannot change the text a request is
// being built from.
std::string service_origin() {
    std::lock_guard lock(origin_mutex());
    return origin_value();
}

void set_service_origin(std::string origin) {
    std::lock_guard lock(origin_mutex());
    origin_value() = std::move(origin);
}

// A body that is not JSON, has a root other than an object, or has an "error" that is not a string
// gives none instead of a failure. The result owns its text, since the parsed document ends with
// this function.
std::optional<std::string> reply_error_text(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc || doc->root().kind() != json::Kind::Object) return std::nullopt;
    const json::Value* e = doc->root().find("error");
    if (!e || e->kind() != json::Kind::String) return std::nullopt;
    return e->as_string();
}

// With status 503, the body {"error":"busy"} ends the text in ": busy", while a plain body "oops"
// ends it in ": oops". An empty "error" string still counts as the message, because presence is
// tested and not length.
std::string status_failure_text(long status, std::string_view body) {
    const auto message = reply_error_text(body);
    return fmt::format("{} {}: {}", status, base::http_reason_phrase(status),
                       message ? std::string_view(*message) : body);
}

ShareResult<void> post_json(std::string_view path, std::string_view body, std::chrono::seconds timeout) {
    outward::Headers h;
    h.push_back(header("Content-Type", "application/json"));
    auto reply = send("POST", path, std::move(h), body, timeout, kReplyCap);
    NUVREL_CHECK(reply);
    NUVREL_CHECK(succeeded(*reply));
    return {};
}

// An empty recipient is treated like none, so no recipient header is sent for it.
ShareResult<UploadResponse> upload_share_package(const SharePackage& package, std::string_view credential,
                                                 std::string_view device_id, bool burn,
                                                 std::optional<std::string_view> recipient) {
    const bool named = recipient && !recipient->empty();
    if (named) {
        for (char ch : *recipient) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused as control characters. A line break matters most here,
            // since it would end the header line early.
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == 0x7f) return std::unexpected(ShareError::server("invalid recipient e-mail address"));
        }
    }
    UploadResponse out;
    // The text is kept in the result and also sent as the body, so the caller receives exactly
    // what was uploaded.
    out.package_json = package_json(package);
    // The credential is joined to its prefix inside a `SecretString`, so no plain string is made
    // to hold it.
    base::SecretString bearer("Bearer ");
    bearer.append(credential);
    outward::Headers h;
    h.push_back(outward::Header{"Authorization", std::move(bearer)});
    h.push_back(header("X-Device-Id", device_id));
    h.push_back(header("Content-Type", "application/json"));
    if (named) h.push_back(header("X-Share-Recipient", *recipient));
    auto reply = send("POST", burn ? "/api/v1/shares?burn=true" : "/api/v1/shares", std::move(h), out.package_json,
                      kShareCall, kReplyCap);
    NUVREL_CHECK(reply);
    NUVREL_CHECK(succeeded(*reply));
    auto doc = json::parse(base::as_text(reply->body));
    if (!doc) return std::unexpected(ShareError::server(doc.error().to_string()));
    json::ObjectReader r(doc->root(), "struct UploadResponse");
    r.required("id", out.id);
    r.required("url", out.url);
    // One check after both fields covers a reply that lacks either of them; it becomes a Server
    // error even though the status was a success.
    if (auto ok = r.finish(); !ok) return std::unexpected(ShareError::server(ok.error().to_string()));
    return out;
}

// `package_json` is written as a JSON string, so the package arrives as escaped text and not as a
// nested object.
std::string upload_response_json(const UploadResponse& r) {
    JsonText out;
    out.begin_object();
    out.key("id");
    out.string(r.id);
    out.key("url");
    out.string(r.url);
    out.key("package_json");
    out.string(r.package_json);
    out.end_object();
    return std::string(out.view());
}

ShareResult<SharePackage> fetch_share_package(std::string_view id) {
    // The id goes into the URL path without escaping, so its form must be checked before the
    // request is built.
    if (!is_valid_share_id(id)) return std::unexpected(ShareError::invalid("invalid share ID format"));
    auto reply = send("GET", fmt::format("/api/v1/shares/{}", id), {}, {}, kShareCall, kFetchReplyCap);
    NUVREL_CHECK(reply);
    // These two come before the general status check, which would otherwise report them as plain
    // Server errors. A 410 becomes `Expired` and carries no text.
    if (reply->status == 404) return std::unexpected(ShareError::invalid("share not found"));
    if (reply->status == 410) return std::unexpected(ShareError::of(ShareError::Kind::Expired));
    NUVREL_CHECK(succeeded(*reply));
    auto p = read_package(base::as_text(reply->body));
    // A reply that cannot be read as a package is reported as a Server error, not as
    // `InvalidPackage`.
    NUVREL_CHECK_MAP(p, ShareError::server);
    return std::move(*p);
}

// The "email" key is written even without a verified address: device "d1" alone gives
// {"device_id":"d1","app_version":"4.2.0","email":null}.
std::string check_request_json(std::string_view device_id, std::optional<std::string_view> verified_email) {
    JsonText out;
    out.begin_object();
    out.key("device_id");
    out.string(device_id);
    out.key("app_version");
    out.string(kAppVersion);
    out.key("email");
    if (verified_email)
        out.string(*verified_email);
    else
        out.raw("null");
    out.end_object();
    return std::string(out.view());
}

// Fails in two stages, first on JSON syntax and then on the record's shape. Both give a bare
// description, which `fetch_server_check` wraps as a Server error.
std::expected<CheckResponse, std::string> read_check_response(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(doc.error().to_string());
    auto c = kCheckResponse.read(doc->root());
    if (!c) return std::unexpected(c.error().to_string());
    return std::move(*c);
}

ShareResult<CheckResponse> fetch_server_check(std::string_view device_id,
                                              std::optional<std::string_view> verified_email) {
    outward::Headers h;
    h.push_back(header("Content-Type", "application/json"));
    auto reply = send("POST", "/api/v1/check", std::move(h), check_request_json(device_id, verified_email), kShortCall,
                      kReplyCap);
    NUVREL_CHECK(reply);
    NUVREL_CHECK(succeeded(*reply));
    auto c = read_check_response(base::as_text(reply->body));
    NUVREL_CHECK_MAP(c, ShareError::server);
    return std::move(*c);
}

// An absent update is written as an explicit null, whereas a share without a password has no such
// key at all.
std::string check_response_json(const CheckResponse& r) {
    JsonText out;
    out.begin_object();
    out.key("shares");
    out.begin_array();
    for (const auto& s : r.shares) write_text_record(out, kPendingShare, s);
    out.end_array();
    out.key("update");
    if (r.update)
        write_text_record(out, kUpdateInfo, *r.update);
    else
        out.raw("null");
    out.end_object();
    return std::string(out.view());
}

std::string register_request_json(std::string_view device_id, std::string_view email) {
    JsonText out;
    out.begin_object();
    out.key("device_id");
    out.string(device_id);
    out.key("email");
    out.string(email);
    out.end_object();
    return std::string(out.view());
}

std::string verify_request_json(std::string_view device_id, std::string_view email, std::string_view code) {
    JsonText out;
    out.begin_object();
    out.key("device_id");
    out.string(device_id);
    out.key("email");
    out.string(email);
    out.key("code");
    out.string(code);
    out.end_object();
    return std::string(out.view());
}

}  // namespace nuvrel::sharing
