#pragma once
// `memory`: agent memory pages of a namespace, through the running application's routes.
#include <expected>
#include <string>
#include <vector>

#include "cli/api.hpp"
#include "cli/record.hpp"
#include "memory/import.hpp"
#include "memory/input.hpp"

namespace nuvrel::cli {

std::expected<void, std::string> run_memory_command(const cmd::MemoryCommand& command, const Session& access);

// The `--from` name, ASCII letters lowered, or "unknown source '{}'; one of …".
std::expected<memory::ImportSource, std::string> parse_import_source(std::string_view from);

// The bulk write's array: ten members per record, absent values as null.
Json memory_inputs_to_json(const std::vector<memory::MemoryInput>& inputs);

}  // namespace nuvrel::cli
