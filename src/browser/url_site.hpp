#pragma once
// The site of a URL, as a browser's parser reads it.
// One WHATWG reading of scheme and host, for login sites and passkey origins alike.
#include <optional>
#include <string>
#include <string_view>

namespace nuvrel::browser {

// Scheme and host of an absolute URL as the WHATWG parser gives them (scheme and domains in lower
// case, IDNA to ASCII, IPv4 in dotted decimal, IPv6 bracketed and compressed, no port); none when
// the text does not parse without a base or has no host.
struct UrlSite {
    std::string scheme;
    std::string host;
    bool ip_address = false;  // the host is an IPv4 or IPv6 address, not a name
    bool operator==(const UrlSite&) const = default;
};
std::optional<UrlSite> url_site(std::string_view text);
std::optional<std::string> url_host(std::optional<std::string_view> text);

}  // namespace nuvrel::browser
