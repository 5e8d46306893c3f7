/*
 * Carries out the namespace command: showing the current resolution, accepting a marker found
 * nearby, or creating a new one. namespace_command picks the action, and each returns an error
 * text instead of printing it. Trust and init both end in accept(), which stores the marker in
 * this machine's list; init first writes the marker file, after checking that its text reads back
 * as a valid namespace.
 */
#include "memory/namespace_command.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "memory/namespace.hpp"
#include "memory/store.hpp"
#include "platform/paths.hpp"

namespace nuvrel::memory {
namespace fs = std::filesystem;

namespace {

void print_out(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Fails with a message where the resolver would fall back to "default", since trust and init need
// a real folder to work from.
std::expected<fs::path, std::string> working_folder() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(fmt::format("cannot read cwd: {}", base::IoError::from_error_code(ec).to_string()));
    return cwd;
}

// Loads the list, replaces or appends this marker's entry and saves the whole list again, so
// entries for other paths are carried over.
std::expected<void, std::string> accept(const fs::path& marker, std::string_view ns) {
    TrustedMarkers list = load_trusted_markers();
    record_trusted_marker(list, marker, ns);
    if (auto r = save_trusted_markers(list); !r)
        return std::unexpected(fmt::format("cannot record the accepted marker: {}", r.error().to_string()));
    return {};
}

// The name as the marker reader will take it back, checked before anything is written: a name
// that the read-back alone would pass could carry a line feed and plant a second setting line.
std::expected<std::string, std::string> checked_name(std::string_view name) {
    // Strips quotes just as the marker reader does, so a name typed as "app" with its quotes is
    // judged as app.
    std::string_view v = name;
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    if (auto ok = validate_agent_namespace(v); !ok) return std::unexpected(ok.error().to_string());
    if (v == "global") return std::unexpected(std::string("`global` is reserved for the shared namespace"));
    return std::string(v);
}

std::expected<void, std::string> write_new_marker(const fs::path& path, std::string_view text) {
    // Never through a link and never over a file that appeared since the check.
    auto file = base::create_new_file(path, {.mode = base::NewFileMode::readable});
    if (!file) return std::unexpected(fmt::format("cannot write {}: {}", path.string(), file.error().to_string()));
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto w = file->write_all(bytes);
    // Closing counts as part of the write, because an error may show up only then.
    if (w) w = file->close();
    if (!w) {
        std::error_code ec;
        // Removes the incomplete marker, which would otherwise make the next init stop at "already
        // exists". The separate error code keeps the write error as the one reported.
        fs::remove(path, ec);
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), w.error().to_string()));
    }
    return {};
}

std::expected<void, std::string> show() {
    const NamespaceResolution r = resolve_agent_namespace();
    auto text = namespace_resolution_json(r, 2);
    // When the resolution cannot be put into JSON, this prints an empty line and still succeeds.
    print_out((text ? *text : std::string()) + "\n");
    return {};
}

std::expected<void, std::string> trust() {
    auto cwd = working_folder();
    NUVREL_CHECK(cwd);
    std::optional<fs::path> home;
    if (auto h = platform::home_dir()) home = std::move(*h);
    // Uses the same search and the same stop at home as the resolver, so what gets accepted is the
    // marker the resolver would find from this folder.
    auto marker = find_namespace_marker(*cwd, home);
    if (!marker) return std::unexpected(fmt::format("no usable .nuvrel marker from {} upward", cwd->string()));
    if (auto r = accept(marker->path, marker->ns); !r) return r;
    print_out(fmt::format("Accepted {} on this machine: sessions under it use namespace \"{}\".\n",
                          marker->path.string(), marker->ns));
    return {};
}

std::expected<void, std::string> init(const std::optional<std::string>& name) {
    auto cwd = working_folder();
    NUVREL_CHECK(cwd);
    const fs::path path = *cwd / std::string(kMarkerFileName);
    std::error_code ec;
    // Looks at the entry itself rather than its target, so even a link pointing nowhere counts as
    // existing.
    if (fs::exists(fs::symlink_status(path, ec)))
        return std::unexpected(
            fmt::format("{} already exists; edit it by hand to change the namespace", path.string()));
    // Without a given name, this pins what currently applies: in a folder "My Project" with no
    // other source, that is "my-project".
    const std::string ns = name ? *name : resolve_agent_namespace().ns;
    auto wanted = checked_name(ns);
    NUVREL_CHECK(wanted);
    const std::string text = namespace_marker_text(ns);
    // Parses the finished text before writing it; the value read back, not the typed name, is what
    // gets accepted and printed.
    auto back = parse_namespace_line(text);
    NUVREL_CHECK(back);
    if (auto w = write_new_marker(path, text); !w) return w;
    // Comes after the write, so a failed write records nothing. If recording fails, the new marker
    // file stays in place unaccepted.
    if (auto r = accept(path, *back); !r) return r;
    print_out(fmt::format(
        "Pinned namespace \"{}\" in {}. Commit this file; on other machines run `nuvrel namespace trust` after "
        "cloning.\n",
        *back, path.string()));
    return {};
}

}  // namespace

// The first two lines start with #, so parse_namespace_line skips them and takes the value from
// the third. The name is inserted unchecked, so callers must validate it first.
std::string namespace_marker_text(std::string_view ns) {
    return fmt::format(
        "# Nuvrel project settings. Committed with the project so every clone\n"
        "# resolves the same agent memory namespace (ai/memory/{}/).\n"
        "namespace = \"{}\"\n",
        ns, ns);
}

std::expected<void, std::string> namespace_command(NamespaceAction action, const std::optional<std::string>& name) {
    switch (action) {
        case NamespaceAction::Show:
            return show();
        case NamespaceAction::Trust:
            return trust();
        case NamespaceAction::Init:
            return init(name);
    }
    // A value outside the enum falls back to show, which changes nothing on disk.
    return show();
}

}  // namespace nuvrel::memory
