#pragma once
// The update server's answer for one platform and the versions it names.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuvrel::updater {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;  // empty: a release, which is newer than any of its pre-releases
};

// "MAJOR.MINOR.PATCH", an optional leading "v", an optional "-PRE" and "+BUILD" (ignored).
std::optional<Version> parse_version(std::string_view text);
// Whether `a` is newer than `b`.
bool newer(const Version& a, const Version& b);

inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

struct Manifest {
    std::string version;  // as the server wrote it
    Version parsed;
    std::string notes;      // may be empty
    std::string pub_date;   // may be empty
    std::string url;        // the package, https
    std::string signature;  // the signature file's text
    std::string raw_json;
};

std::expected<Manifest, std::string> parse_manifest(std::string_view text);

}  // namespace nuvrel::updater
