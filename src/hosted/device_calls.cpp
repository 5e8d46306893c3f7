/*
 * Writes the JSON requests and reads the JSON replies for registering and verifying a device,
 * fetching the group's status, and acknowledging or announcing a version. A call builds its body
 * if it has one, passes it to send_signed, turns a status outside 200..299 into an error, and only
 * then looks at the reply. Replies with a fixed shape are read through the constexpr records
 * below, which tie JSON keys to struct members. The string that holds a request is a local of the
 * call, because send_signed gets only a view of it.
 */
#include "hosted/device_calls.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/random.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "hosted/devices.hpp"
#include "hosted/json_reply.hpp"
#include "platform/paths.hpp"

namespace nuvrel::hosted {

namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Serves both the direct answer to a registration and the answer to a verified code. The quoted
// keys are the service's own, so renaming a struct member must leave them alone.
constexpr json::Record kRegistered{
    "struct RegisterResponse",
    json::kObjectOrArray,
    json::field("group_id", &RegisterResponse::group_id),
    json::field("device_id", &RegisterResponse::device_id),
    json::field("current_version", &RegisterResponse::current_version),
};

constexpr json::Record kRegisterPending{
    "struct RegisterPendingResponse",
    json::kObjectOrArray,
    json::field("pending_device_id", &RegisterPendingResponse::pending_device_id),
    json::field("email_hint", &RegisterPendingResponse::email_hint),
};

// Used in both directions: read_device_info reads with it and devices_json writes with it, so a
// changed key changes the text produced as well as the replies accepted.
constexpr json::Record kDeviceInfo{
    "struct SyncDeviceInfo",
    json::kObjectOrArray,
    json::field("device_id", &SyncDeviceInfo::device_id),
    json::field("name", &SyncDeviceInfo::name),
    json::field("platform", &SyncDeviceInfo::platform),
    json::field("sync_version", &SyncDeviceInfo::sync_version),
    json::field("last_seen", &SyncDeviceInfo::last_seen),
};

// The entries of the device list go through kDeviceInfo, so a status reply and the plain device
// list hold their entries to the same rules.
constexpr json::Record kSyncStatus{
    "struct SyncStatusResponse",
    json::kObjectOrArray,
    json::field("group_id", &SyncStatusResponse::group_id),
    json::field("current_version", &SyncStatusResponse::current_version),
    json::field("latest_snapshot_version", &SyncStatusResponse::latest_snapshot_version),
    json::field("devices", &SyncStatusResponse::devices, json::Presence::Required, json::list_of(kDeviceInfo)),
};

}  // namespace

// Gives the record the shape of a plain function, which read_device_list hands to json::array_of
// as its element reader.
std::expected<SyncDeviceInfo, json::JsonError> read_device_info(const json::Value& v) {
    return kDeviceInfo.read(v);
}

// Here, beside the reader, so that the record's fields are named once.
std::string devices_json(const std::vector<SyncDeviceInfo>& devices) {
    return base::json::compact(kDeviceInfo.objects(devices));
}

// Malformed JSON and a missing or mistyped field come back as the same error type; the calls below
// put their own prefix before its message.
std::expected<RegisterResponse, json::JsonError> parse_register_response(std::string_view text) {
    return json::read_text(text, kRegistered.reader());
}
std::expected<RegisterPendingResponse, json::JsonError> parse_register_pending(std::string_view text) {
    return json::read_text(text, kRegisterPending.reader());
}
std::expected<SyncStatusResponse, json::JsonError> parse_sync_status(std::string_view text) {
    return json::read_text(text, kSyncStatus.reader());
}

std::string random_hex_id() {
    auto id = base::random_hex<16>();
    // The return type has no room for an error, and an id that is not random could collide with
    // another device's. A failed nonce, by contrast, is an ordinary SyncError in
    // device_request_headers.
    if (!id) base::fatal_internal_error("system RNG failure is unrecoverable");
    return std::move(*id);
}

std::string local_device_name() {
    // The name ends up in the JSON of the register request, which must be UTF-8, so a value that
    // is not is passed over for the next source.
    if (const char* v = std::getenv("HOSTNAME"); v && base::utf8::is_valid(v)) return v;
    if (auto h = platform::hostname()) return *h;
    return "Nuvrel Desktop";
}

std::expected<Registration, SyncError> sync_register_device(const DeviceApiClient& client, std::string_view name,
                                                            std::string_view platform, std::string_view vault_id,
                                                            const std::optional<std::string>& signing_key) {
    ordered_json req = ordered_json::object();
    req["device_id"] = client.credentials->device_id;
    req["vault_id"] = vault_id;
    req["name"] = name;
    req["platform"] = platform;
    // Without a key the member is sent as null and not left out, so the request has the same five
    // members either way.
    req["signing_key"] = signing_key ? ordered_json(*signing_key) : ordered_json(nullptr);
    const std::string body = base::json::compact(req);
    // The public key travels in this very request, so the signature rests on the account token and
    // not on a key the service may not have yet.
    auto reply = send_signed(client, {.method = "POST",
                                      .path = "/api/v2/devices/register",
                                      .body = base::as_bytes(body),
                                      .content_type = "application/json",
                                      .signing = Signing::Hmac});
    NUVREL_CHECK(reply);
    if (!is_success(reply->status)) return std::unexpected(device_reply_error(reply->status, reply->body));
    // Ill-formed bytes are replaced before parsing, so one in a string does not by itself fail the
    // registration. The verify and status calls parse the reply's bytes as they came.
    const std::string text = body_text(reply->body);
    auto fail = [](const json::JsonError& e) { return SyncError::other("register parse error: " + e.to_string()); };
    // 202 lies within 200..299 and has passed the success test, so it must be picked out here. A
    // 200 or 201 goes on to the registered form.
    if (reply->status == 202) {
        auto p = parse_register_pending(text);
        NUVREL_CHECK_MAP(p, fail);
        return Registration(std::move(*p));
    }
    auto r = parse_register_response(text);
    NUVREL_CHECK_MAP(r, fail);
    return Registration(std::move(*r));
}

// Second step of a registration answered with 202: pending_device_id is the one from that reply.
// The answer has the same form as a registration that needed no code.
std::expected<RegisterResponse, SyncError> sync_verify_device(const DeviceApiClient& client,
                                                              std::string_view pending_device_id, std::string_view code,
                                                              const std::optional<std::string>& signing_key) {
    ordered_json body = ordered_json::object();
    body["pending_device_id"] = pending_device_id;
    body["code"] = std::string(code);
    body["signing_key"] = signing_key ? ordered_json(*signing_key) : ordered_json(nullptr);
    // The code is a secret: its text is wiped once sent.
    base::SecretString text(base::json::compact(body));
    auto reply = send_signed(client, {.method = "POST",
                                      .path = "/api/v2/devices/verify",
                                      .body = base::as_bytes(text.view()),
                                      .content_type = "application/json",
                                      .signing = Signing::Hmac});
    NUVREL_CHECK(reply);
    if (!is_success(reply->status)) return std::unexpected(device_reply_error(reply->status, reply->body));
    auto registered = parse_register_response(base::as_text(reply->body));
    // The reader's own message is dropped for a fixed text, unlike in the register and status
    // calls.
    if (!registered) return std::unexpected(SyncError::other("verify parse error: error decoding response body"));
    return std::move(*registered);
}

std::expected<std::optional<SyncStatusResponse>, SyncError> fetch_sync_status(const DeviceApiClient& client) {
    // Signed with the default Signing::Device and an empty body, so the signature covers the
    // method, the path and the device's own values.
    auto reply = send_signed(client, {.method = "GET", .path = "/api/v2/sync/status"});
    NUVREL_CHECK(reply);
    if (!is_success(reply->status)) {
        // The error is built first and sorted afterwards: a 403 is known by its kind, a 404 by the
        // status line at the front of its text. A 500 whose body begins with "404 " stays an
        // error, as its text starts with "500 ". A 401 is an error too.
        SyncError e = device_reply_error(reply->status, reply->body);
        if (e.kind == SyncError::Kind::DeviceNotRegistered ||
            (e.kind == SyncError::Kind::Other && e.text.starts_with("404 ")))
            return std::optional<SyncStatusResponse>{};
        return std::unexpected(std::move(e));
    }
    auto s = parse_sync_status(base::as_text(reply->body));
    if (!s) return std::unexpected(SyncError::other("status parse error: " + s.error().to_string()));
    return std::optional<SyncStatusResponse>(std::move(*s));
}

std::expected<void, SyncError> ack_sync_version(const DeviceApiClient& client, std::int64_t version) {
    ordered_json req = ordered_json::object();
    req["version"] = version;
    const std::string body = base::json::compact(req);
    auto reply = send_signed(client, {.method = "POST",
                                      .path = "/api/v2/sync/ack",
                                      .body = base::as_bytes(body),
                                      .content_type = "application/json"});
    NUVREL_CHECK(reply);
    // Only the status counts; the body of a successful reply is not read.
    if (!is_success(reply->status)) return std::unexpected(device_reply_error(reply->status, reply->body));
    return {};
}

std::expected<std::int64_t, SyncError> notify_sync_version(const DeviceApiClient& client, std::int64_t version,
                                                           std::string_view bundle_type) {
    ordered_json req = ordered_json::object();
    req["group_id"] = "";
    req["device_id"] = client.credentials->device_id;
    req["version"] = version;
    req["bundle_type"] = bundle_type;
    const std::string body = base::json::compact(req);
    auto reply = send_signed(client, {.method = "POST",
                                      .path = "/api/v2/sync/notify",
                                      .body = base::as_bytes(body),
                                      .content_type = "application/json"});
    NUVREL_CHECK(reply);
    if (!is_success(reply->status)) return std::unexpected(device_reply_error(reply->status, reply->body));
    // The version may be missing from the reply, but the reply must still be JSON: an empty body
    // with status 200 ends as an error, although the service has answered the announcement with
    // success.
    auto doc = json::parse(base::as_text(reply->body));
    if (!doc) return std::unexpected(SyncError::http(doc.error().to_string()));
    // With 7 sent, a reply of {"version":9} returns 9 and a reply of {} returns 7.
    if (auto v = signed_member(doc->root(), "version")) return *v;
    return version;
}

}  // namespace nuvrel::hosted
