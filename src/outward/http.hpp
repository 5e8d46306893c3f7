#pragma once
// The program's one client for outside services (the account and sync service, sharing, breach
// checks): libcurl with verified TLS, no proxy, no redirects (a bearer token would follow them),
// a cap on the reply and a total time-out. Addresses must be https://; plain http:// is allowed
// only to this machine (127.0.0.1, [::1], localhost), so no credential travels in clear.
//
// send() blocks until the reply is in: call it from the runtime's blocking pool, where the
// asynchronous commands already run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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

struct HttpOptions {
    std::chrono::seconds total_timeout{600};
    std::chrono::seconds connect_timeout{0};  // 0: only the total applies
    std::uint64_t max_reply_bytes = 16u << 20;
    // When set, the body goes here instead of into HttpReply::body, still within max_reply_bytes,
    // so a large reply need not be held in memory.
    BodySink body_sink;
};

struct HttpReply {
    long status = 0;
    std::vector<std::uint8_t> body;  // empty when a body sink took it
};

struct HttpFailure {
    enum class Kind {
        Refused,     // the address is neither https:// nor http:// to this machine; nothing was sent
        BadRequest,  // a header that cannot be sent as it is; nothing was sent
        TooLarge,    // the reply is longer than max_reply_bytes
        SinkFailed,  // the body sink refused a piece; the sink knows why
        Transport,   // connection, TLS, time-out: the library's text
    };
    Kind kind = Kind::Transport;
    std::string text;
};

// The address rule: true for https://, and for http:// whose host is 127.0.0.1, [::1] or localhost.
bool address_allowed(std::string_view url);

std::expected<HttpReply, HttpFailure> send(const HttpRequest& request, const HttpOptions& options = {});

}  // namespace nuvrel::outward
