#pragma once
// The front end's command table: every command name with its argument keys in reading order,
// the managed states it takes and whether it runs as a task of the shared runtime.
#include <span>
#include <string_view>
#include <vector>

namespace nuvrel::commands {

enum class Mode { Sync, Async };

struct CommandSpec {
    std::string_view name;
    Mode mode;
    std::vector<std::string_view> keys;
    std::vector<std::string_view> states;
};

std::span<const CommandSpec> command_table();
// The entry of `name` (exact, case-sensitive), or null.
const CommandSpec* find_command(std::string_view name);

}  // namespace nuvrel::commands
