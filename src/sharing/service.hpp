#pragma once
// The sharing service's calls: one outward client per call with its own total time-out, no
// retry, success judged by the status class, and one error text for a failed reply.
// The calls: upload, fetch, e-mail registration and the server check. The origin is a release
// setting that the dev host alone replaces.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "sharing/package.hpp"

namespace nuvrel::sharing {

// The service's origin (scheme and host, no path): the build's release setting. Only the
// test host replaces it, before the first call.
std::string service_origin();
void set_service_origin(std::string origin);

inline constexpr std::chrono::seconds kShortCall{15};
inline constexpr std::chrono::seconds kShareCall{30};
inline constexpr std::uint64_t kReplyCap = 1u << 20;
inline constexpr std::uint64_t kFetchReplyCap = 64u << 20;

// The "error" string of a JSON object body; none for anything else.
std::optional<std::string> reply_error_text(std::string_view body);
// "{status} {reason}: {message}", the message being reply_error_text or else the whole body.
std::string status_failure_text(long status, std::string_view body);

// One POST of a compact JSON body with only its Content-Type header; success replies' bodies
// are not read.
ShareResult<void> post_json(std::string_view path, std::string_view body, std::chrono::seconds timeout = kShortCall);

struct UploadResponse {
    std::string id;
    std::string url;
    std::string package_json;
};
// The package as its compact text, under the account's bearer credential and the device id.
// A recipient holding a control character is refused before anything is sent.
ShareResult<UploadResponse> upload_share_package(const SharePackage& package, std::string_view credential,
                                                 std::string_view device_id, bool burn,
                                                 std::optional<std::string_view> recipient);
std::string upload_response_json(const UploadResponse& r);

ShareResult<SharePackage> fetch_share_package(std::string_view id);

struct PendingShare {
    std::string id, title, share_type, from_device, created_at, expires_at;
    std::optional<std::string> share_password;
};
struct UpdateInfo {
    std::string version, url, notes;
    std::optional<std::string> signature;
};
struct CheckResponse {
    std::vector<PendingShare> shares;
    std::optional<UpdateInfo> update;
};
inline constexpr std::string_view kAppVersion = "4.2.0";
std::string check_request_json(std::string_view device_id, std::optional<std::string_view> verified_email);
ShareResult<CheckResponse> fetch_server_check(std::string_view device_id,
                                              std::optional<std::string_view> verified_email);
// The reader of a success reply; the error is the reader's description.
std::expected<CheckResponse, std::string> read_check_response(std::string_view body);
std::string check_response_json(const CheckResponse& r);

std::string register_request_json(std::string_view device_id, std::string_view email);
std::string verify_request_json(std::string_view device_id, std::string_view email, std::string_view code);

}  // namespace nuvrel::sharing
