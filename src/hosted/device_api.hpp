#pragma once
// Signed requests of a registered device to the account and sync service. Every request carries
// the bearer token, the device id, a millisecond timestamp, a fresh nonce and a signature over
// method, path (query included), body bytes, device id, timestamp and nonce: Ed25519 with the
// device's own key when it has one, else HMAC-SHA256 keyed by the account token. Both forms
// cover the same bytes, so a captured signature covers neither another query nor another body.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outward/http.hpp"
#include "sync/sync_error.hpp"
#include "vault/keychain_entries.hpp"

namespace nuvrel::hosted {

using sync::SyncError;
using vault::DeviceCredentials;
using vault::DeviceCredentialsData;

inline constexpr std::chrono::seconds kDeviceCallTimeout{600};
inline constexpr std::uint64_t kMaxJsonReply = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxBundleReply = std::uint64_t{4} << 30;
// Allowed above what the account says it stores for one bundle reply: a service's count need
// not match its replies to the byte, and this much is still harmless on disk and in memory.
inline constexpr std::uint64_t kBundleReplyMargin = std::uint64_t{64} << 20;

inline constexpr std::string_view kHeaderRefusal = "a credential holds characters a header cannot carry";
inline constexpr std::string_view kAddressRefusal = "the sync server address must use https";

// The signed client of one server and one device; it holds no state of its own.
struct DeviceApiClient {
    std::string server_url;  // without trailing "/"
    DeviceCredentials credentials;
};

// Trailing "/" characters of the URL are dropped.
DeviceApiClient sync_http_client(std::string_view server_url, DeviceCredentials credentials);

// The server URL with every trailing "/" removed.
std::string trim_server_url(std::string_view url);

struct CommonHeaders {
    outward::Headers headers;  // Authorization, X-Device-Id, X-Timestamp, X-Nonce
    std::string timestamp;
    std::string nonce;
};
std::expected<CommonHeaders, SyncError> device_request_headers(const DeviceCredentialsData& credentials);

// Ed25519 when the credentials hold a device key, else the HMAC form.
std::expected<outward::Headers, SyncError> sign_device_request(const DeviceCredentialsData& credentials,
                                                               std::string_view method, std::string_view path,
                                                               std::span<const std::uint8_t> body);
std::expected<outward::Headers, SyncError> sign_request_hmac(const DeviceCredentialsData& credentials,
                                                             std::string_view method, std::string_view path,
                                                             std::span<const std::uint8_t> body);

// Visible ASCII, bytes from 128 up and the tab.
bool header_value_allowed(std::string_view value) noexcept;

enum class Signing { Device, Hmac };

struct SignedCall {
    std::string_view method;
    std::string_view path;  // from "/api/v2/", query included: what is signed and what follows the URL
    std::span<const std::uint8_t> body = {};
    std::optional<std::string_view> content_type = {};
    Signing signing = Signing::Device;
    std::uint64_t max_reply_bytes = kMaxJsonReply;
    outward::BodySink body_sink = {};  // set: the body goes there, not into the reply
};

// Signs and sends; a reply of any status, or the error of signing or sending.
std::expected<outward::HttpReply, SyncError> send_signed(const DeviceApiClient& client, const SignedCall& call);

// The sending failure as a sync error: the address refusal as its own text, anything else the
// HTTP variant.
SyncError transport_error(const outward::HttpFailure& failure);

// "404 Not Found"; "599 <unknown status code>".
std::string status_line(long status);
// A reply body as text, each ill-formed sequence replaced.
std::string body_text(std::span<const std::uint8_t> body);
bool is_success(long status) noexcept;

// A device call's status outside 200..299: 401 the Auth variant with the body, 403 "device not
// registered", any other the status line, ": " and the body.
SyncError device_reply_error(long status, std::span<const std::uint8_t> body);

}  // namespace nuvrel::hosted
