/*
 * Reads the local API's port from the environment and fills in requests from a session. Port 0 is
 * passed on as a valid number; running_api_port takes it as no port.
 */
#include "api_client/session.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace nuvrel::api_client {

std::uint16_t parse_api_port(std::optional<std::string_view> value) {
    if (!value || !base::utf8::is_valid(*value)) return vault::kDefaultApiPort;
    std::string_view s = *value;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return vault::kDefaultApiPort;
    std::uint32_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return vault::kDefaultApiPort;
        // n is at most 65535 before this step, so it cannot pass 655359 and wrap: "65536" gives
        // 6553 * 10 + 6, which the next check refuses.
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) return vault::kDefaultApiPort;
    }
    return static_cast<std::uint16_t>(n);
}

std::uint16_t api_port_from_environment() {
    const char* value = std::getenv("NUVREL_API_PORT");
    return parse_api_port(value ? std::optional<std::string_view>(value) : std::nullopt);
}

Request session_request(const Session& session, Method method, std::string path) {
    Request r;
    r.method = method;
    r.port = session.port;
    r.path = std::move(path);
    r.token = session.token.view();
    return r;
}

}  // namespace nuvrel::api_client
