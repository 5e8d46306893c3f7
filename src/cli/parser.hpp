#pragma once
// Matching the process's words against the command tree, the help and usage screens, and the
// one layout every argument error is printed in.
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tree.hpp"

namespace nuvrel::cli {

// What one command of the path matched. Values are the words as given (already checked against
// their types), defaults filled in; flags are in `flags` when present.
struct Matches {
    std::string name;
    std::map<std::string, std::vector<std::string>> values;
    std::set<std::string> flags;
    std::unique_ptr<Matches> subcommand;
};

// A parse that does not end in matches: requested help or version, or an error. `text` is the
// whole output, ready to print.
struct ArgumentError {
    enum class Kind { Help, Version, HelpAsError, Error };
    Kind kind = Kind::Error;
    std::string text;
};

// The root's version answer when the first word asks for it (`--version`, `-V`): the parse stops
// there whatever follows, so it is known before the tree is built.
std::optional<ArgumentError> root_version_request(std::span<const std::string> words);

// `program` is the file name the process was started under.
std::expected<Matches, ArgumentError> parse_arguments(const CommandNode& root, std::span<const std::string> words,
                                                      std::string_view program);

// `path` names the commands from the root down, the program's file name first.
std::string render_help(const CommandNode& node, const std::vector<std::string>& path, bool long_help);
std::string usage_line(const CommandNode& node, const std::vector<std::string>& path);
// "error: {message}", the usage (when given), "For more information, try '--help'.".
std::string format_error(std::string_view message, const std::string* usage);

// Help and version on standard output with status 0, everything else on standard error with 2.
[[noreturn]] void exit_on_argument_error(const ArgumentError& e);

}  // namespace nuvrel::cli
