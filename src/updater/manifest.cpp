/*
 * Turns the update server's JSON answer into a `Manifest` and orders the versions it names.
 * `parse_manifest` reads the fields as text, then refuses an answer whose version, url or
 * signature is unusable; notes and date may be missing.
 */
#include "updater/manifest.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"

namespace nuvrel::updater {
namespace {

// Takes a decimal number off the front of `s`: "12.3" gives 12 and leaves ".3". "0" passes but
// "01" does not, and a number beyond 64 bits fails.
bool read_number(std::string_view& s, std::uint64_t& out) {
    if (s.empty() || s[0] < '0' || s[0] > '9' || (s.size() > 1 && s[0] == '0' && s[1] >= '0' && s[1] <= '9'))
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc()) return false;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    return true;
}

// A missing field and one of another type both give an empty string, which the later checks refuse
// where the field is required.
std::string string_field(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<Version> parse_version(std::string_view s) {
    if (s.starts_with('v')) s.remove_prefix(1);
    // The build part goes first, so "v4.3.0-rc1+7" becomes "4.3.0-rc1", then 4, 3, 0 and "rc1".
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    Version v;
    if (!read_number(s, v.major) || !s.starts_with('.')) return std::nullopt;
    s.remove_prefix(1);
    if (!read_number(s, v.minor) || !s.starts_with('.')) return std::nullopt;
    s.remove_prefix(1);
    if (!read_number(s, v.patch)) return std::nullopt;
    if (s.starts_with('-')) {
        v.pre = std::string(s.substr(1));
        if (v.pre.empty()) return std::nullopt;
    } else if (!s.empty()) {
        return std::nullopt;
    }
    return v;
}

bool newer(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major > b.major;
    if (a.minor != b.minor) return a.minor > b.minor;
    if (a.patch != b.patch) return a.patch > b.patch;
    // With equal numbers, 4.3.0 is newer than 4.3.0-rc1.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty();
    return a.pre > b.pre;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
    if (text.size() > kMaxManifestBytes) return std::unexpected(std::string("update manifest is too large"));
    // The last argument turns exceptions off; bad JSON comes back as a discarded value instead.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("update manifest is not a JSON object"));
    Manifest m;
    m.version = string_field(j, "version");
    auto v = parse_version(m.version);
    if (!v) return std::unexpected(std::string("update manifest: invalid version"));
    m.parsed = *v;
    m.notes = string_field(j, "notes");
    m.pub_date = string_field(j, "pub_date");
    m.url = string_field(j, "url");
    if (!m.url.starts_with("https://")) return std::unexpected(std::string("update manifest: the url must be https"));
    // The field holds the whole signature file in base64, so this yields its text, not raw
    // signature bytes.
    auto sig = base::base64_decode(string_field(j, "signature"));
    if (!sig || sig->empty()) return std::unexpected(std::string("update manifest: invalid signature"));
    m.signature.assign(sig->begin(), sig->end());
    m.raw_json = j.dump();
    return m;
}

}  // namespace nuvrel::updater
