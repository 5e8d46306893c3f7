#pragma once
// The program's first step: parse the whole command line and either carry out one subcommand or
// leave the process to the desktop application.
#include <expected>
#include <string>

namespace nuvrel::cli {

// Success: whether the command line did the work (false: start the desktop application).
// Failure: the message the entry prints after "Error: " with status 1. Argument errors, help
// and version end the process inside.
using Outcome = std::expected<bool, std::string>;

Outcome run_cli(int argc, char** argv);

}  // namespace nuvrel::cli
