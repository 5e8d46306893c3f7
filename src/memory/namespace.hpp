#pragma once
// Which agent-memory namespace applies in a working folder: NUVREL_AGENT_NS, else a `.nuvrel`
// marker from the folder upward that the user accepted on this machine, else a name made from
// the folder's name, else "default". Accepted markers live in the user's trusted-markers file,
// so a marker that arrives with a clone decides nothing until it is accepted.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/json.hpp"

namespace nuvrel::memory {

enum class NamespaceSource { Environment, Marker, FolderName, Default };
// "environment", "marker", "folder-name", "default".
std::string_view namespace_source_name(NamespaceSource source) noexcept;

inline constexpr std::string_view kMarkerFileName = ".nuvrel";
inline constexpr std::string_view kAcceptMarkerCommand = "nuvrel namespace trust";

// A valid marker that was found but not accepted.
struct IgnoredMarker {
    std::filesystem::path path;
    std::string ns;
    std::string accept_with{kAcceptMarkerCommand};
    bool operator==(const IgnoredMarker&) const = default;
};

struct NamespaceResolution {
    std::string ns;
    NamespaceSource source = NamespaceSource::Default;
    std::optional<std::filesystem::path> marker_path;  // only with source Marker
    std::optional<IgnoredMarker> ignored_marker;       // only with FolderName or Default
    bool operator==(const NamespaceResolution&) const = default;
};

struct NamespaceMarker {
    std::string ns;
    std::filesystem::path path;  // the folder joined with ".nuvrel"
    bool operator==(const NamespaceMarker&) const = default;
};

struct TrustedMarker {
    std::string path;
    std::string ns;
    bool operator==(const TrustedMarker&) const = default;
};
struct TrustedMarkers {
    std::vector<TrustedMarker> markers;
    bool operator==(const TrustedMarkers&) const = default;
};

// For the working folder of this process; never fails. Warnings about unusable marker files go
// to standard error, one line each.
NamespaceResolution resolve_agent_namespace();

// What a resolution looks at, for callers (and tests) that already hold it.
struct NamespaceInputs {
    std::optional<std::string> env_value;       // NUVREL_AGENT_NS as read, any bytes
    std::optional<std::filesystem::path> cwd;   // none: the system could not give it
    std::optional<std::filesystem::path> home;  // none: no home folder
    TrustedMarkers trusted;
};
NamespaceResolution resolve_agent_namespace(const NamespaceInputs& in);

// The nearest valid marker from `start` upward; `stop` itself is never searched.
std::optional<NamespaceMarker> find_namespace_marker(const std::filesystem::path& start,
                                                     const std::optional<std::filesystem::path>& stop);
// The first `namespace = ...` line's value, or the error text that explains why it is unusable.
std::expected<std::string, std::string> parse_namespace_line(std::string_view text);
// A folder name made into a namespace: 'My Project' gives "my-project", "Global" gives
// "global-project"; none when nothing usable is left.
std::optional<std::string> namespace_from_folder_name(std::string_view name);

// Paths as this feature compares them: by components, repeated separators, "." components and a
// trailing separator ignored, every component byte for byte. Never canonicalised.
bool same_marker_path(const std::filesystem::path& a, const std::filesystem::path& b);

// "$XDG_CONFIG_HOME/nuvrel/trusted-markers.json"; none without a user configuration folder.
std::optional<std::filesystem::path> trusted_markers_path();
// Every failure reads as an empty list.
TrustedMarkers load_trusted_markers();
std::optional<TrustedMarkers> parse_trusted_markers(std::string_view text);
// Replaces any entry of the same path by a new one at the end.
void record_trusted_marker(TrustedMarkers& list, const std::filesystem::path& path, std::string_view ns);
// Two-space indent, no final line feed; a path that is not UTF-8 fails.
std::expected<std::string, std::string> trusted_markers_json(const TrustedMarkers& list);
std::expected<void, base::IoError> save_trusted_markers(const TrustedMarkers& list);

// {"namespace","source","marker_path","ignored_marker"?}, the form the namespace command and
// the MCP server show; none when a path is not UTF-8.
std::optional<base::json::Value> namespace_resolution_value(const NamespaceResolution& r);
// Its text: compact with indent < 0, else pretty with that indent.
std::optional<std::string> namespace_resolution_json(const NamespaceResolution& r, int indent = -1);

}  // namespace nuvrel::memory
