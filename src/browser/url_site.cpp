/*
 * Turns URL text into a lower-case scheme and a canonical host, with ICU for domain names and
 * inet_pton for IPv6. url_site cleans and splits the text, cuts out the authority, drops
 * credentials and port, and hands the rest to special_host or opaque_host according to the scheme.
 * special_host decodes and maps the text first and only then decides between IPv4 and a domain, so
 * different spellings of one address come out equal. Nothing is kept between calls, and a step
 * that fails makes url_site return nothing.
 */
#include "browser/url_site.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace nuvrel::browser {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
           c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

std::string percent_decode_bytes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && base::hex_digit(s[i + 1]) >= 0 && base::hex_digit(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(base::hex_digit(s[i + 1]) * 16 + base::hex_digit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal; none when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
    int radix = 10;
    if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        radix = 16;
        p.remove_prefix(2);
    } else if (p.size() >= 2 && p[0] == '0') {
        radix = 8;
        p.remove_prefix(1);
    }
    if (p.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : p) {
        const int d = base::hex_digit(c);
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Stops a long digit string before v can wrap: v is at most about 2^40 here, so one more
        // step still fits 64 bits. ipv4_host checks the exact range.
        if (v > 0xFFFFFFFFull * 256) return std::nullopt;
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts;
}

// Whether the last label (a trailing empty one aside) reads as a number, which makes the host IPv4.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), [](char c) { return base::hex_digit(c) >= 0; });
}

std::optional<std::string> ipv4_host(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    const std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::nullopt;
    std::uint64_t v = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// The inside of "[...]"; the compressed form with the first longest run of two or more zero groups
// written "::".
std::optional<std::string> ipv6_host(std::string_view inside) {
    const std::string text(inside);
    std::array<unsigned char, 16> a{};
    if (text.find('%') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return std::nullopt;
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
    // The output loop never reaches index 8, so best = 8 means there is no run to compress.
    // Starting best_len at 1 with a strict comparison leaves a single zero group alone and keeps
    // the first of two equal runs.
    std::size_t best = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            // The group before a run has already written its colon, so one more completes "::"; a
            // run at the start needs both. Groups 1,0,0,0,0,0,0,1 have a run at 1 of length 6, and
            // "1:", ":" and "1" give "[1::1]".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", groups[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Maps a UTF-8 name to lower-case ASCII by UTS 46. A result too long for the buffer sets a failing
// status, so the caller gets nothing rather than a cut name.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    // Hyphen placement and DNS lengths are not checked by URL parsing.
    const std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                  UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> special_host(std::string_view input) {
    if (input.empty()) return std::nullopt;
    if (input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        return ipv6_host(input.substr(1, input.size() - 2));
    }
    const std::string decoded = percent_decode_bytes(input);
    if (!base::utf8::is_valid(decoded)) return std::nullopt;
    auto ascii = domain_to_ascii(decoded);
    if (!ascii || ascii->empty()) return std::nullopt;
    // Checked after decoding and mapping, which can bring in characters the raw text did not show:
    // "%2F" is a slash by now.
    if (std::any_of(ascii->begin(), ascii->end(),
                    [](char c) { return forbidden_domain_char(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    // Once the last label is a number there is no way back to a name: "foo.1" goes to ipv4_host,
    // fails on "foo" and is refused.
    if (ends_in_number(*ascii)) return ipv4_host(*ascii);
    return ascii;
}

// Host of a scheme that is not special: neither decoded, mapped nor lower-cased. Bytes outside
// ASCII are percent-encoded, so C3 A9 becomes "%C3%A9". The input must not be empty, which
// url_site checks before the call.
std::optional<std::string> opaque_host(std::string_view input) {
    if (input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        return ipv6_host(input.substr(1, input.size() - 2));
    }
    std::string out;
    for (char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '%' && forbidden_host_char(c)) return std::nullopt;
        if (c <= 0x1f || c >= 0x7f)
            out += fmt::format("%{:02X}", c);
        else
            out.push_back(ch);
    }
    return out;
}

// Splits "host:port" (brackets kept whole); false when the port is not a number below 65536.
bool split_port(std::string_view authority, std::string_view& host) {
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        const char c = authority[i];
        if (c == '[') in_brackets = true;
        if (c == ']') in_brackets = false;
        // Colons inside brackets belong to an IPv6 address, so "[::1]:8443" splits after the
        // bracket. An empty port, as in "host:", is accepted.
        if (c != ':' || in_brackets) continue;
        host = authority.substr(0, i);
        const std::string_view port = authority.substr(i + 1);
        if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
        std::uint64_t v = 0;
        for (char d : port) {
            v = v * 10 + static_cast<std::uint64_t>(d - '0');
            if (v > 65535) return false;
        }
        return true;
    }
    host = authority;
    return true;
}

}  // namespace

std::optional<UrlSite> url_site(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    // Tabs and line breaks are dropped even inside the scheme or host, so this has to come before
    // the scan for the colon.
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    std::string_view t = text;
    if (t.empty() || !is_alpha(t.front())) return std::nullopt;
    std::size_t colon = 0;
    while (colon < t.size() &&
           (is_alpha(t[colon]) || is_digit(t[colon]) || t[colon] == '+' || t[colon] == '-' || t[colon] == '.'))
        ++colon;
    // "example.com:443" passes here, as letters and dots are scheme characters, but then fails for
    // want of two slashes.
    if (colon == t.size() || t[colon] != ':') return std::nullopt;
    UrlSite site;
    for (char c : t.substr(0, colon)) site.scheme.push_back(lower(c));
    std::string_view rest = t.substr(colon + 1);
    const bool special = is_special(site.scheme);
    const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

    // The special schemes other than file take any number of slashes, even none, so
    // "https:example.com" gives example.com. The rest need two.
    if (site.scheme == "file" || !special) {
        if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;
        rest.remove_prefix(2);
    } else {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
    if (site.scheme == "file") {
        auto host = special_host(authority);
        if (!host || *host == "localhost") return std::nullopt;
        site.host = std::move(*host);
        site.ip_address = site.host.front() == '[' || ends_in_number(site.host);
        return site;
    }
    // The last '@' ends the credentials, which may hold others. This must come before split_port,
    // which would otherwise cut "user:pw@host" at its first colon; an '@' in the path is already
    // cut off.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host_text;
    if (!split_port(authority, host_text)) return std::nullopt;
    if (host_text.empty()) return std::nullopt;
    auto host = special ? special_host(host_text) : opaque_host(host_text);
    if (!host || host->empty()) return std::nullopt;
    site.host = std::move(*host);
    // Only a special scheme turns a numeric host into an address; an opaque "127.1" stays text and
    // is not flagged.
    site.ip_address = site.host.front() == '[' || (special && ends_in_number(site.host));
    return site;
}

std::optional<std::string> url_host(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto site = url_site(*text);
    if (!site) return std::nullopt;
    return std::move(site->host);
}

}  // namespace nuvrel::browser
