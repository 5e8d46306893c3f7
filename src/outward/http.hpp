#pragma once
// The program's one client for outside services (the account and sync service, sharing, breach
// checks, the embedding server of memory search, the updater's downloads): libcurl with verified
// TLS, no proxy, no redirects (a bearer token would follow them), a cap on the reply and a total
// time-out. Addresses must be https://; plain http:// is allowed only to this machine (127.0.0.1,
// [::1], localhost), so no credential travels in clear. A caller that sends no credential may
// choose another address rule, redirects, a trust store and the environment's proxy.
//
// send() blocks until the reply is in: call it from the runtime's blocking pool, where the
// asynchronous commands already run.
//
// send(method, URL, headers, body) answers the status and body or a failure kind, the body
// handed piece by piece to a sink when one is given. `HttpOptions` holds a caller's choices:
// any http(s) host or https only, redirects to https, a trust store, a user agent, the proxy.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace nuvrel::outward {

// Values are wiped on release: they carry bearer tokens and signatures.
struct Header {
    std::string name;
    base::SecretString value;
};
using Headers = std::vector<Header>;

struct HttpRequest {
    std::string method;  // "GET", "POST", "DELETE", "PUT"
    std::string url;
    Headers headers;                     // sent in this order; none is added but Host and Accept
    std::span<const std::uint8_t> body;  // borrowed for the call; empty: none
};

// Takes the reply's body piece by piece as it arrives; false ends the transfer.
using BodySink = std::function<bool(std::span<const std::uint8_t>)>;

enum class AddressRule {
    HttpsOrThisMachine,  // see above; a test build sends the maker's host to its stand-in
    AnyHttp,             // http:// or https:// to any host, as curl reads it: a server the user named
    HttpsOnly,           // "https://" only, redirects included
};

struct HttpOptions {
    std::chrono::milliseconds total_timeout{std::chrono::seconds(600)};  // 0: none
    std::chrono::seconds connect_timeout{0};                             // 0: only the total applies
    std::uint64_t max_reply_bytes = 16u << 20;
    // When set, the body goes here instead of into HttpReply::body, still within max_reply_bytes,
    // so a large reply need not be held in memory.
    BodySink body_sink;
    AddressRule addresses = AddressRule::HttpsOrThisMachine;
    long max_redirects = 0;              // followed to https:// only; 0: a redirect is the reply
    std::optional<std::string> ca_file;  // none: the system's trust store
    std::string user_agent;              // empty: none is sent
    bool environment_proxy = false;      // true: the proxy variables of the environment apply
    bool expect_continue = false;        // true: curl waits for "100 Continue" before a large body
};

struct HttpReply {
    long status = 0;
    std::vector<std::uint8_t> body;  // empty when a body sink took it
};

struct HttpFailure {
    enum class Kind {
        Refused,     // the address breaks the call's address rule; nothing was sent
        BadRequest,  // a header that cannot be sent as it is; nothing was sent
        TooLarge,    // the reply is longer than max_reply_bytes
        SinkFailed,  // the body sink refused a piece; the sink knows why
        Transport,   // connection, TLS, time-out: the library's text
        Setup,       // the client could not be set up ("out of memory"); nothing was sent
    };
    Kind kind = Kind::Transport;
    std::string text;
};

// The address rule: true for https://, and for http:// whose host is 127.0.0.1, [::1] or localhost.
bool address_allowed(std::string_view url);

std::expected<HttpReply, HttpFailure> send(const HttpRequest& request, const HttpOptions& options = {});

}  // namespace nuvrel::outward
