// An origin and an rp id from the extension (first line, then the rest), and base64url text: a
// match always means a non-empty rp id the host equals or ends in (an address origin: equals),
// and what decodes encodes back.
#include <algorithm>
#include <string>

#include "browser/encodings.hpp"
#include "browser/passkeys.hpp"
#include "browser/url_site.hpp"
#include "fuzz_input.hpp"

// The input is used twice: split at its first newline into an origin and an rp id for the matcher,
// then uncut as base64url text for both decoders. A failed match does not return early, so the
// decoding half runs on every input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto text = fuzz::as_text(data, size);
    const auto nl = text.find('\n');
    const std::string_view origin = text.substr(0, nl);
    // Without a newline the rp id must be set empty by hand: npos + 1 wraps to 0, and substr(0)
    // would hand over the whole text as the rp id too.
    const std::string_view rp = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (browser::origin_matches_rp_id(origin, rp)) {
        fuzz::check(!rp.empty() && rp.find('/') == std::string_view::npos, "a match has a usable rp id");
        // Only a-z are shifted, so bytes outside ASCII stay as they are and the comparison tests
        // ASCII case alone.
        std::string upper(rp);
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
        fuzz::check(browser::origin_matches_rp_id(origin, upper), "rp ids compare without ASCII case");
        std::string lower(rp);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
        // The host is compared with the lowered rp id, so this also requires url_site to give an
        // address host in lower case.
        const auto site = browser::url_site(origin);
        fuzz::check(site && (site->ip_address ? site->host == lower
                                              : lower.find('.') != std::string::npos || lower == "localhost"),
                    "an address origin matches only itself, a name only below a dotted rp id or localhost");
    }
    if (auto bytes = browser::decode_base64url(text)) {
        // The encoder's text carries no padding, so trailing '=' are dropped before comparing: if
        // "QQ==" decodes, its one byte must encode to "QQ".
        std::string_view bare = text;
        while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
        fuzz::check(browser::encode_base64url(*bytes) == bare, "base64url round trip");
        auto secret = browser::decode_base64url_secret(text);
        fuzz::check(secret && std::equal(secret->begin(), secret->end(), bytes->begin(), bytes->end()),
                    "secret decoding agrees");
    } else {
        fuzz::check(bytes.error() == "not base64url", "one failure text");
    }
    return 0;
}
