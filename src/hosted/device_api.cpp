/*
 * Turns a SignedCall into one HTTP exchange and sorts the outcome into a reply or a SyncError.
 * send_signed checks the address, has one of the two signing functions build the headers, then
 * passes the request and its limits to outward::send. Both signing functions start from
 * device_request_headers, so the timestamp and nonce they sign are the very strings sent as
 * headers. A bad status is still a reply here: the caller tests it with is_success and builds the
 * error with device_reply_error.
 */
#include "hosted/device_api.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.hpp"
#include "base/expected.hpp"
#include "base/http_status.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "crypto/device_key.hpp"

namespace nuvrel::hosted {

namespace {

// High nibble first and two digits for each byte, leading zero kept: 0xaf gives "af", 0x05 gives
// "05".
std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

// A clock set before 1970 gives "0", so the text holds digits only and never a minus sign.
std::string now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return std::to_string(ms < 0 ? 0 : ms);
}

// What both signature forms cover, in this order, with nothing between the pieces.
base::SecretBytes signed_message(const DeviceCredentialsData& creds, std::string_view method, std::string_view path,
                                 std::span<const std::uint8_t> body, const CommonHeaders& common) {
    // The body is copied in whole, so signing needs memory for it a second time. Timestamp and
    // nonce come from the CommonHeaders; fresh ones made here would not match the headers sent.
    base::SecretBytes m;
    auto put = [&m](std::span<const std::uint8_t> b) { m.insert(m.end(), b.begin(), b.end()); };
    put(base::as_bytes(method));
    put(base::as_bytes(path));
    put(body);
    put(base::as_bytes(creds.device_id));
    put(base::as_bytes(common.timestamp));
    put(base::as_bytes(common.nonce));
    return m;
}

outward::Header header(std::string name, std::string_view value) {
    return outward::Header{std::move(name), base::SecretString(value)};
}

}  // namespace

std::string trim_server_url(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// Build clients through this function: send_signed joins server_url and path without looking at
// the slash between them.
DeviceApiClient sync_http_client(std::string_view server_url, DeviceCredentials credentials) {
    return DeviceApiClient{trim_server_url(server_url), std::move(credentials)};
}

bool header_value_allowed(std::string_view value) noexcept {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Without the cast, a byte from 128 up would be negative where char is signed and fail the
        // test against 32. Refused are the control characters, line breaks and NUL among them, and
        // 127.
        if (c == '\t' || (c >= 32 && c != 127)) continue;
        return false;
    }
    return true;
}

std::expected<CommonHeaders, SyncError> device_request_headers(const DeviceCredentialsData& creds) {
    base::SecretString bearer("Bearer ");
    bearer.append(creds.account_token.view());
    // A line break in the token or the device id would end the header early and start another. The
    // timestamp and nonce need no such check, being decimal and hex digits.
    if (!header_value_allowed(bearer.view()) || !header_value_allowed(creds.device_id))
        return std::unexpected(SyncError::other(std::string(kHeaderRefusal)));
    CommonHeaders c;
    c.timestamp = now_millis();
    // Drawn anew for each signing, so two identical calls still differ in nonce and signature. If
    // the source fails, no headers come back and nothing is sent.
    auto nonce = base::random_array<16>();
    if (!nonce) return std::unexpected(SyncError::other("the system random source failed"));
    c.nonce = lower_hex(*nonce);
    c.headers.push_back(outward::Header{"Authorization", std::move(bearer)});
    c.headers.push_back(header("X-Device-Id", creds.device_id));
    c.headers.push_back(header("X-Timestamp", c.timestamp));
    c.headers.push_back(header("X-Nonce", c.nonce));
    return c;
}

std::expected<outward::Headers, SyncError> sign_device_request(const DeviceCredentialsData& creds,
                                                               std::string_view method, std::string_view path,
                                                               std::span<const std::uint8_t> body) {
    // Credentials without a device key take the HMAC form here, so Signing::Device is a preference
    // and not a promise of Ed25519.
    if (!creds.device_key) return sign_request_hmac(creds, method, path, body);
    auto common = device_request_headers(creds);
    NUVREL_CHECK(common);
    const auto message = signed_message(creds, method, path, body, *common);
    auto sig = crypto::sign_with_device_key(*creds.device_key, message);
    if (!sig) return std::unexpected(SyncError::other("device key: " + sig.error().to_string()));
    common->headers.push_back(header("X-Signature", base::base64_encode(*sig)));
    // Only the Ed25519 form names its scheme; an HMAC request goes without this header. The
    // encodings differ too: base64 here, lower-case hex there.
    common->headers.push_back(header("X-Signature-Scheme", "ed25519"));
    return std::move(common->headers);
}

std::expected<outward::Headers, SyncError> sign_request_hmac(const DeviceCredentialsData& creds,
                                                             std::string_view method, std::string_view path,
                                                             std::span<const std::uint8_t> body) {
    auto common = device_request_headers(creds);
    NUVREL_CHECK(common);
    const auto message = signed_message(creds, method, path, body, *common);
    // Room for the longest digest OpenSSL knows. SHA-256 fills 32 bytes and tag_len says so, which
    // makes a header value of 64 hex digits.
    std::uint8_t tag[EVP_MAX_MD_SIZE];
    unsigned int tag_len = 0;
    // The key is the bare token, without the "Bearer " that the Authorization header puts before
    // it.
    const auto key = base::as_bytes(creds.account_token.view());
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), tag, &tag_len))
        return std::unexpected(SyncError::other("HMAC-SHA256 failed"));
    common->headers.push_back(header("X-Signature", lower_hex(std::span<const std::uint8_t>(tag, tag_len))));
    base::secure_zero(tag, sizeof tag);
    return std::move(common->headers);
}

// A refusal by outward::send reads the same as one by the check in send_signed, so callers see one
// text for both.
SyncError transport_error(const outward::HttpFailure& failure) {
    if (failure.kind == outward::HttpFailure::Kind::Refused) return SyncError::other(std::string(kAddressRefusal));
    return SyncError::http(failure.text);
}

std::expected<outward::HttpReply, SyncError> send_signed(const DeviceApiClient& client, const SignedCall& call) {
    // Nothing is signed for an address that would be refused anyway.
    const std::string url = client.server_url + std::string(call.path);
    if (!outward::address_allowed(url)) return std::unexpected(SyncError::other(std::string(kAddressRefusal)));
    auto headers = call.signing == Signing::Hmac
                       ? sign_request_hmac(*client.credentials, call.method, call.path, call.body)
                       : sign_device_request(*client.credentials, call.method, call.path, call.body);
    NUVREL_CHECK(headers);
    // The signature covers call.path, not the whole URL. The body is a view, so the caller's
    // buffer must live until send_signed returns.
    outward::HttpRequest req{std::string(call.method), url, std::move(*headers), call.body};
    // Added after signing, so the signature does not cover the content type.
    if (call.content_type) req.headers.push_back(header("Content-Type", *call.content_type));
    outward::HttpOptions options;
    options.total_timeout = kDeviceCallTimeout;
    // A call that sets no limit of its own gets kMaxJsonReply, 16 MiB; one that expects a larger
    // reply must raise it.
    options.max_reply_bytes = call.max_reply_bytes;
    options.body_sink = call.body_sink;
    auto reply = outward::send(req, options);
    NUVREL_CHECK_MAP(reply, transport_error);
    return std::move(*reply);
}

// The number and a space must stay in front: fetch_sync_status recognises a 404 by an error text
// that starts with "404 ".
std::string status_line(long status) {
    return fmt::format("{} {}", status, base::http_reason_phrase(status));
}

std::string body_text(std::span<const std::uint8_t> body) {
    return base::utf8::lossy(base::as_text(body));
}

bool is_success(long status) noexcept {
    return status >= 200 && status <= 299;
}

// Does not test for success itself: a 200 would come out as an error reading "200 OK: " and the
// body. For a 403 the body is dropped.
SyncError device_reply_error(long status, std::span<const std::uint8_t> body) {
    if (status == 401) return SyncError::auth(body_text(body));
    if (status == 403) return SyncError::device_not_registered();
    return SyncError::other(status_line(status) + ": " + body_text(body));
}

}  // namespace nuvrel::hosted
