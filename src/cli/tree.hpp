#pragma once
// The command line's grammar as data: one tree of command nodes, each with its argument specs in
// declaration order. The parser, the help screens and the record builder all read this one tree.
#include <optional>
#include <string>
#include <vector>

namespace nuvrel::cli {

enum class ValueType { Flag, Text, Path, OsWord, Count, Port };
enum class Multiplicity { Single, Repeatable, List };

struct ArgSpec {
    std::string key;
    bool positional = false;
    std::string long_name;  // options only, without "--"
    char short_name = 0;    // 0: no short form
    std::string value_name;
    std::string help;
    std::optional<std::string> default_value;
    bool required = false;
    Multiplicity multiplicity = Multiplicity::Single;
    ValueType type = ValueType::Text;
    bool trailing = false;     // run's COMMAND: every later word is one of its values
    bool comma_split = false;  // each value cut at every ","
};

struct CommandNode {
    std::string name;
    std::string about;
    std::optional<std::string> long_about;
    std::optional<std::string> version;
    std::vector<ArgSpec> arguments;
    std::vector<CommandNode> subcommands;
    bool subcommand_required = false;

    const CommandNode* find_subcommand(std::string_view word) const;
    bool has_options() const;
};

inline constexpr const char* kVersion = "4.2.0";

CommandNode build_command_tree();
CommandNode& add_subcommands(CommandNode& root);
CommandNode& build_tokens_command(CommandNode& node);
CommandNode& build_namespace_command(CommandNode& node);
CommandNode& build_memory_command(CommandNode& node);

}  // namespace nuvrel::cli
