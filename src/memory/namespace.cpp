/*
 * Works out the agent-memory namespace of a folder and keeps the list of accepted markers that
 * this depends on. The resolver without arguments collects the environment value, working folder,
 * home and accepted list, and the overload taking NamespaceInputs decides from those. A marker
 * found on the way up counts when both its path and its namespace match an accepted entry;
 * otherwise it is carried along as ignored and the folder name is tried. The remaining functions
 * read, change and save the accepted list, or render a resolution as JSON.
 */
#include "memory/namespace.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_fields.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "memory/store.hpp"
#include "platform/paths.hpp"

namespace nuvrel::memory {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// The line feed is added before writing, so the whole line goes out in a single call.
void warn(std::string_view line) {
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// Strips every leading and trailing quote of either kind without asking for pairs: both "'app' and
// "app give app.
std::string_view strip_quotes(std::string_view v) {
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return v;
}

// The parts are views into the string that was split, so that string must outlive this object.
struct Components {
    bool absolute = false;
    std::vector<std::string_view> parts;
    bool operator==(const Components&) const = default;
};

// Splits at slashes and drops empty and "." parts: "/a//b/./" becomes absolute with parts a and b.
// A ".." stays an ordinary part, so "/a/../b" does not equal "/b".
Components components(std::string_view s) {
    Components c;
    c.absolute = s.starts_with('/');
    std::size_t i = 0;
    // The bound is inclusive, yet the loop ends: the last piece sets j to the size, which puts i
    // one past it.
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        auto part = s.substr(i, j - i);
        if (!part.empty() && part != ".") c.parts.push_back(part);
        i = j + 1;
    }
    return c;
}

// True for "/" and also for an empty path, since neither has anything after the root.
bool is_root(const fs::path& p) {
    return !p.has_relative_path();
}

// The JSON key is "namespace", a C++ keyword, hence the shorter member name ns.
std::expected<TrustedMarker, json::JsonError> read_trusted_entry(const json::Value& v) {
    return json::read_record<TrustedMarker>(v, "struct TrustedMarker", true, [](auto& r, auto& m) {
        r.required("path", m.path);
        r.required("namespace", m.ns);
    });
}

}  // namespace

std::string_view namespace_source_name(NamespaceSource source) noexcept {
    switch (source) {
        case NamespaceSource::Environment:
            return "environment";
        case NamespaceSource::Marker:
            return "marker";
        case NamespaceSource::FolderName:
            return "folder-name";
        case NamespaceSource::Default:
            return "default";
    }
    // Reached only by a value outside the enum.
    return "default";
}

// Skips blank lines, lines starting with #, and other settings until the first line whose key is
// exactly "namespace". That line settles the result: if its value is refused, the error is
// returned and later lines are not tried. For example, namespace = "my-app" gives my-app.
std::expected<std::string, std::string> parse_namespace_line(std::string_view text) {
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view line = text.substr(i, j - i);
        i = j + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::utf8::trim(line);
        if (line.empty() || line.starts_with('#')) continue;
        // The first equals sign splits the line; further ones belong to the value.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (base::utf8::trim(line.substr(0, eq)) != "namespace") continue;
        const std::string_view value = strip_quotes(base::utf8::trim(line.substr(eq + 1)));
        if (auto ok = validate_agent_namespace(value); !ok) return std::unexpected(ok.error().to_string());
        // Checked apart from the validation above, because "global" is kept for the shared
        // namespace and a project must not claim it.
        if (value == "global") return std::unexpected(std::string("`global` is reserved for the shared namespace"));
        return std::string(value);
    }
    return std::unexpected(std::string("no `namespace = ...` line"));
}

std::optional<NamespaceMarker> find_namespace_marker(const fs::path& start, const std::optional<fs::path>& stop) {
    fs::path cur = start;
    for (;;) {
        // Tested before the folder is probed, so a marker lying in the stop folder is not used and
        // the climb goes no higher.
        if (stop && same_marker_path(cur, *stop)) return std::nullopt;
        const fs::path candidate = cur / std::string(kMarkerFileName);
        std::error_code ec;
        // With an error code, a missing or unreachable file does not throw; it just is not a
        // regular file, and the search moves up.
        if (fs::is_regular_file(fs::status(candidate, ec))) {
            auto text = base::read_file(candidate);
            std::optional<std::string> error;
            if (!text)
                error = text.error().to_string();
            else if (!base::utf8::is_valid(*text))
                error = std::string(kNotUtf8);
            if (error) {
                warn(fmt::format("[nuvrel] cannot read {}: {}", candidate.string(), *error));
            } else if (auto ns = parse_namespace_line(*text)) {
                return NamespaceMarker{std::move(*ns), candidate};
            } else {
                // An unreadable or invalid marker is reported but does not end the search; a valid
                // one in a parent folder can still be found.
                warn(fmt::format("[nuvrel] ignoring {}: {}", candidate.string(), ns.error()));
            }
        }
        if (is_root(cur)) return std::nullopt;
        fs::path parent = cur.parent_path();
        // Ends the climb for relative paths, whose parent finally becomes empty, and for paths
        // that are their own parent.
        if (parent.empty() || parent == cur) return std::nullopt;
        cur = std::move(parent);
    }
}

// Lower-cases the name, keeps ASCII letters, digits and underscores, and turns each run of other
// characters into one dash. "My  Project!" becomes "my-project-" and then, with the edge dash
// removed, "my-project". A name with no kept character gives none.
std::optional<std::string> namespace_from_folder_name(std::string_view name) {
    const std::string lower = base::utf8::to_lower(base::utf8::trim(base::utf8::lossy(name)));
    std::string out;
    std::size_t i = 0;
    // The limit of 64 applies before the edge dashes are trimmed, so a cut name may end up
    // shorter. What is appended is ASCII, so bytes and characters agree.
    while (i < lower.size() && out.size() < 64) {
        const auto cp = base::utf8::next(lower, i);
        const char32_t c = cp ? *cp : base::utf8::kReplacement;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (keep)
            out += static_cast<char>(c);
        else if (!out.empty() && out.back() != '-')
            out += '-';
    }
    // Leading characters that are not kept add nothing, and a dash is not doubled, so trimming
    // mostly concerns the end.
    std::string_view v = out;
    while (v.starts_with('-')) v.remove_prefix(1);
    while (v.ends_with('-')) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    // Renamed rather than refused, since a folder may well be called that while the name itself is
    // reserved.
    if (v == "global") return std::string("global-project");
    return std::string(v);
}

bool same_marker_path(const fs::path& a, const fs::path& b) {
    return components(a.native()) == components(b.native());
}

// Returns at the first source that applies: a non-blank UTF-8 environment value, an accepted
// marker, the folder name, then "default". Reads no environment or accepted-list file itself, but
// does search the disk for markers.
NamespaceResolution resolve_agent_namespace(const NamespaceInputs& in) {
    if (in.env_value && base::utf8::is_valid(*in.env_value)) {
        const auto trimmed = base::utf8::trim(*in.env_value);
        if (!trimmed.empty()) return {std::string(trimmed), NamespaceSource::Environment, std::nullopt, std::nullopt};
    }
    if (!in.cwd) return {"default", NamespaceSource::Default, std::nullopt, std::nullopt};
    const fs::path& cwd = *in.cwd;

    std::optional<IgnoredMarker> ignored;
    if (auto marker = find_namespace_marker(cwd, in.home)) {
        // Both path and namespace must match, so editing the namespace inside an accepted marker
        // makes it unaccepted again until the user accepts the new value.
        for (const auto& t : in.trusted.markers)
            if (same_marker_path(t.path, marker->path) && t.ns == marker->ns)
                return {marker->ns, NamespaceSource::Marker, marker->path, std::nullopt};
        // Kept so that the result can tell the user which marker was passed over and how to accept
        // it.
        ignored = IgnoredMarker{marker->path, marker->ns};
    }

    // The home folder's name, often a user name, is not used as a namespace; there the result
    // falls to "default".
    const bool is_home = in.home && same_marker_path(cwd, *in.home);
    if (!is_root(cwd) && !is_home && !cwd.filename().empty()) {
        if (auto ns = namespace_from_folder_name(cwd.filename().native()))
            return {std::move(*ns), NamespaceSource::FolderName, std::nullopt, std::move(ignored)};
    }
    return {"default", NamespaceSource::Default, std::nullopt, std::move(ignored)};
}

NamespaceResolution resolve_agent_namespace() {
    NamespaceInputs in;
    if (const char* v = std::getenv("NUVREL_AGENT_NS")) in.env_value = std::string(v);
    // The variable wins outright: nothing else need be read.
    if (in.env_value && base::utf8::is_valid(*in.env_value) && !base::utf8::trim(*in.env_value).empty())
        return resolve_agent_namespace(in);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // Left unset when the system cannot name the folder; the overload then answers "default"
    // without searching.
    if (!ec) in.cwd = std::move(cwd);
    if (auto home = platform::home_dir()) in.home = std::move(*home);
    in.trusted = load_trusted_markers();
    return resolve_agent_namespace(in);
}

std::optional<fs::path> trusted_markers_path() {
    auto cfg = platform::config_home();
    if (!cfg) return std::nullopt;
    return *cfg / "nuvrel" / "trusted-markers.json";
}

// Malformed text gives none, whereas a valid file with no entries gives an empty list.
std::optional<TrustedMarkers> parse_trusted_markers(std::string_view text) {
    auto r = json::read_text(text, [](const json::Value& v) {
        return json::read_record<TrustedMarkers>(v, "struct TrustedMarkers", true, [](auto& rd, auto& list) {
            rd.required("markers", list.markers, json::array_of(read_trusted_entry));
        });
    });
    if (!r) return std::nullopt;
    return std::move(*r);
}

TrustedMarkers load_trusted_markers() {
    auto path = trusted_markers_path();
    if (!path) return {};
    auto text = base::read_file(*path);
    if (!text || !base::utf8::is_valid(*text)) return {};
    auto list = parse_trusted_markers(*text);
    return list ? std::move(*list) : TrustedMarkers{};
}

// Old entries are matched by components, so one for "/a/./.nuvrel" is replaced by "/a/.nuvrel".
// The view ns must not point into the list, whose entries are erased before it is copied.
void record_trusted_marker(TrustedMarkers& list, const fs::path& path, std::string_view ns) {
    std::erase_if(list.markers, [&](const TrustedMarker& m) { return same_marker_path(m.path, path); });
    list.markers.push_back({path.native(), std::string(ns)});
}

std::expected<std::string, std::string> trusted_markers_json(const TrustedMarkers& list) {
    nlohmann::ordered_json markers = nlohmann::ordered_json::array();
    for (const auto& m : list.markers) {
        // Checked up front because nlohmann's dump throws on invalid UTF-8 by default; here it
        // becomes an ordinary error.
        if (!base::utf8::is_valid(m.path) || !base::utf8::is_valid(m.ns))
            return std::unexpected(std::string(kPathNotUtf8));
        // The ordered type keeps insertion order, so path stays ahead of namespace in the saved
        // file.
        nlohmann::ordered_json e;
        e["path"] = m.path;
        e["namespace"] = m.ns;
        markers.push_back(std::move(e));
    }
    nlohmann::ordered_json root;
    root["markers"] = std::move(markers);
    return root.dump(2);
}

std::expected<void, base::IoError> save_trusted_markers(const TrustedMarkers& list) {
    auto path = trusted_markers_path();
    if (!path) return std::unexpected(base::IoError::other("no user configuration directory on this system"));
    std::error_code ec;
    // A folder that already exists is no error, so this serves both the first save and later ones.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(base::IoError::from_error_code(ec));
    auto text = trusted_markers_json(list);
    NUVREL_CHECK_MAP(text, base::IoError::other);
    return base::atomic_write(*path, *text);
}

// Without a marker, "marker_path" is present as null, while "ignored_marker" is left out
// altogether when there is none.
std::optional<json::Value> namespace_resolution_value(const NamespaceResolution& r) {
    auto text_of = [](const fs::path& p) -> std::optional<json::Value> {
        if (!base::utf8::is_valid(p.native())) return std::nullopt;
        return json::Value::string(p.native());
    };
    std::vector<json::Member> members;
    members.push_back({"namespace", json::Value::string(r.ns), {}});
    members.push_back({"source", json::Value::string(std::string(namespace_source_name(r.source))), {}});
    if (r.marker_path) {
        auto p = text_of(*r.marker_path);
        if (!p) return std::nullopt;
        members.push_back({"marker_path", std::move(*p), {}});
    } else {
        members.push_back({"marker_path", json::Value::null(), {}});
    }
    if (r.ignored_marker) {
        auto p = text_of(r.ignored_marker->path);
        if (!p) return std::nullopt;
        std::vector<json::Member> im;
        im.push_back({"path", std::move(*p), {}});
        im.push_back({"namespace", json::Value::string(r.ignored_marker->ns), {}});
        im.push_back({"accept_with", json::Value::string(r.ignored_marker->accept_with), {}});
        members.push_back({"ignored_marker", json::Value::object(std::move(im)), {}});
    }
    return json::Value::object(std::move(members));
}

std::optional<std::string> namespace_resolution_json(const NamespaceResolution& r, int indent) {
    auto v = namespace_resolution_value(r);
    if (!v) return std::nullopt;
    try {
        return json::to_nlohmann(*v).dump(indent);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace nuvrel::memory
