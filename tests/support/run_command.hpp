#pragma once
// Runs a shell command (for checks by outside tools) and returns its exit code and standard output.
#include <string>

namespace nuvrel::testing {

struct CommandResult {
    int exit_code = -1;  // the command's exit status; -1 when it could not be run or was killed
    std::string out;     // its standard output
};

CommandResult run_command(const std::string& shell_command);

// Quotes one argument for /bin/sh.
std::string shell_quote(const std::string& arg);

}  // namespace nuvrel::testing
