/*
 * Joins a device to an account in two JSON POSTs, each answering JSON text or a SyncError. The
 * first makes a random device id and sends it with the e-mail; the caller passes that id and the
 * reply's pending id on to the second, along with the code. The second puts a signing key in the
 * keychain before it sends anything, and takes it out again when sending fails or the service
 * refuses. Both check the address first, and nothing is kept here between the two calls.
 */
#include "hosted/account_link.hpp"

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_nlohmann.hpp"
#include "base/json_text.hpp"
#include "hosted/device_api.hpp"
#include "hosted/device_calls.hpp"
#include "hosted/json_reply.hpp"
#include "vault/keychain_entries.hpp"

namespace nuvrel::hosted {

namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

namespace {

std::expected<outward::HttpReply, outward::HttpFailure> post(const std::string& url, const std::string& body) {
    outward::HttpRequest req{"POST", url, {}, base::as_bytes(body)};
    req.headers.push_back(outward::Header{"Content-Type", base::SecretString("application/json")});
    outward::HttpOptions options;
    options.connect_timeout = kLinkConnectTimeout;
    options.total_timeout = kLinkTotalTimeout;
    options.max_reply_bytes = kMaxJsonReply;
    return outward::send(req, options);
}

SyncError send_failure(const outward::HttpFailure& f) {
    if (f.kind == outward::HttpFailure::Kind::Refused) return SyncError::other(std::string(kAddressRefusal));
    return SyncError::other("network error: " + f.text);
}

// The service's own wording of a refusal, else the command's fixed text.
std::string refusal_text(const json::Value& reply, std::string_view fixed) {
    // A member that is not a string is passed over: {"error": 42, "message": "expired"} gives
    // "expired". When both are strings, "error" wins.
    if (reply.kind() == json::Kind::Object) {
        for (std::string_view key : {"error", "message"}) {
            const json::Value* m = reply.find(key);
            if (m && m->kind() == json::Kind::String) return m->as_string();
        }
    }
    return std::string(fixed);
}

// Null stands for a missing member and for a reply that is no object, so the caller's output has
// the key either way.
ordered_json member_or_null(const json::Value& reply, std::string_view key) {
    if (reply.kind() != json::Kind::Object) return nullptr;
    const json::Value* m = reply.find(key);
    return m ? json::to_nlohmann(*m) : ordered_json(nullptr);
}

}  // namespace

std::expected<std::string, SyncError> account_link(std::string_view email, std::string_view server_url) {
    const std::string url = trim_server_url(server_url) + "/api/v2/account/link";
    if (!outward::address_allowed(url)) return std::unexpected(SyncError::other(std::string(kAddressRefusal)));
    const std::string device_id = random_hex_id();
    ordered_json req = ordered_json::object();
    req["email"] = email;
    req["device_id"] = device_id;
    req["device_name"] = local_device_name();
    req["platform"] = kPlatform;
    auto reply = post(url, base::json::compact(req));
    NUVREL_CHECK_MAP(reply, send_failure);
    // Parsed before the status is looked at, because a refusal carries its wording in the body. A
    // 502 with an HTML page therefore ends as "invalid response", not as a refusal.
    auto doc = json::parse(base::as_text(reply->body));
    if (!doc) return std::unexpected(SyncError::other("invalid response: " + doc.error().to_string()));
    if (!is_success(reply->status))
        return std::unexpected(SyncError::other(refusal_text(doc->root(), "account link failed")));
    ordered_json out = ordered_json::object();
    out["pending_id"] = member_or_null(doc->root(), "pending_id");
    out["email_hint"] = member_or_null(doc->root(), "email_hint");
    // The id made above, not one read from the reply; account_link_verify needs the same one to
    // name the key's entry.
    out["device_id"] = device_id;
    return base::json::compact(out);
}

std::expected<std::string, SyncError> account_link_verify(std::string_view pending_id, std::string_view code,
                                                          std::string_view server_url, std::string_view device_id,
                                                          platform::Keychain& keychain) {
    const std::string url = trim_server_url(server_url) + "/api/v2/account/link/verify";
    // Checked before the key is made, so a refused address leaves the keychain as it was.
    if (!outward::address_allowed(url)) return std::unexpected(SyncError::other(std::string(kAddressRefusal)));
    auto key = vault::ensure_device_key("", device_id, keychain);
    if (!key) return std::unexpected(SyncError::other(key.error().message));
    // The entry's name is the prefix plus the device id. A failed delete is ignored, so the caller
    // still gets the error that led here.
    auto forget_key = [&] {
        std::string entry(vault::kDeviceKeyEntryPrefix);
        entry += device_id;
        (void)vault::delete_keychain_entry(entry, keychain);
    };
    ordered_json req = ordered_json::object();
    req["pending_id"] = pending_id;
    req["code"] = code;
    req["signing_key"] = key->public_key_b64;
    auto reply = post(url, base::json::compact(req));
    if (!reply) {
        forget_key();
        return std::unexpected(send_failure(reply.error()));
    }
    auto doc = json::parse(base::as_text(reply->body));
    if (!doc) return std::unexpected(SyncError::other("invalid response: " + doc.error().to_string()));
    if (!is_success(reply->status)) {
        forget_key();
        return std::unexpected(SyncError::other(refusal_text(doc->root(), "verification failed")));
    }
    return base::json::compact(json::to_nlohmann(doc->root()));
}

}  // namespace nuvrel::hosted
