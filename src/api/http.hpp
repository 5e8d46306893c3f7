#pragma once
// The request and reply as the API's layers see them, free of the HTTP library's types.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvrel::api {

struct Request {
    std::string method;  // as sent: standard methods upper case, an extension method unchanged
    std::string target;  // the request target as received, query included
    // First values of the headers the layers read, bytes as received; none when absent.
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
    std::optional<std::string> if_match;
    std::string body;
    // The connection's, as the server found it: whether this process's user opened it (an owner
    // that cannot be found is another user), and its socket while the request is served (-1:
    // none), for a route that names the calling program.
    bool from_owner = false;
    int socket = -1;
};

struct SignalWait;  // api/signal_wait.hpp

struct Response {
    std::uint16_t status = 200;
    std::optional<std::string> content_type;  // none: no Content-Type header
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool wipe_body = false;  // it carries a credential: zeroed once written
    // Set: not the reply yet; the server waits as `wait` says and asks it for the reply.
    std::shared_ptr<SignalWait> wait;
    // Set: the reply hands something over, which this takes back when the caller hung up before
    // the reply could be written. Runs on the blocking pool.
    std::function<void()> undelivered;
};

Response plain_text(std::uint16_t status, std::string text);
// Tab and printable ASCII only, as a header value that anyone could have been given.
bool is_visible_ascii(std::string_view value);
Response empty_reply(std::uint16_t status);

// "application/json" with `value` as its compact text.
Response json_reply(const nlohmann::ordered_json& value, std::uint16_t status = 200);
// "application/json" with a JSON text made elsewhere.
Response json_text_reply(std::string text, std::uint16_t status = 200);

// The path of a target: an absolute-form target loses its scheme and authority; the query goes.
std::string target_path(std::string_view target);
// The query of a target, without "?"; empty when there is none.
std::string_view target_query(std::string_view target);
// The authority of an absolute-form target ("http://h:1/x" gives "h:1"); none otherwise.
std::optional<std::string> target_authority(std::string_view target);
// "%" and two hex digits become that byte; any other "%" stays.
std::string percent_decode(std::string_view text);
// The decoded text when it is valid UTF-8, otherwise the input.
std::string decoded_or_raw(std::string_view text);

}  // namespace nuvrel::api
