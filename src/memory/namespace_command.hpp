#pragma once
// The body of `nuvrel namespace`: show the namespace that applies here, accept the marker found
// from here upward, or pin a new marker in this folder.
#include <expected>
#include <optional>
#include <string>

namespace nuvrel::memory {

enum class NamespaceAction { Show, Init, Trust };

// Output on standard output, marker warnings on standard error; the error is the text the
// command line prints after "Error: ". `name` is init's NAME.
std::expected<void, std::string> namespace_command(NamespaceAction action, const std::optional<std::string>& name);

// The three lines init writes.
std::string namespace_marker_text(std::string_view ns);

}  // namespace nuvrel::memory
