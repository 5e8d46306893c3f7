/*
 * Decides from the Host and Origin of a request whether it may pass. The host must name this
 * machine, and an origin, if sent, must belong to a browser extension.
 */
#include "api/guard.hpp"

#include <array>

#include "api/http.hpp"

namespace nuvrel::api {

bool is_allowed_host(std::string_view host) {
    if (host.empty()) return false;
    std::string_view name;
    if (host.front() == '[') {
        auto close = host.find(']', 1);
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
    } else {
        // The port is cut off: "localhost:80" gives "localhost". An IPv6 address needs its
        // brackets, since bare "::1" gives an empty name here.
        name = host.substr(0, host.find(':'));
    }
    if (name.empty()) return false;
    std::string lower(name);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

bool host_origin_allowed(const Request& req) {
    std::optional<std::string> host;
    if (req.host && is_visible_ascii(*req.host))
        host = req.host;
    else
        host = target_authority(req.target);
    if (!host || !is_allowed_host(*host)) return false;
    // A request without Origin passes on its host alone, while an empty Origin is refused below.
    if (!req.origin) return true;
    const std::string_view o = *req.origin;
    if (o.empty() || !is_visible_ascii(o)) return false;
    static constexpr std::array<std::string_view, 3> kPrefixes{"chrome-extension://", "moz-extension://",
                                                               "safari-web-extension://"};
    for (auto p : kPrefixes)
        if (o.starts_with(p)) return true;
    return false;
}

}  // namespace nuvrel::api
