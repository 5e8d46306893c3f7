/*
 * Runs a command line through popen, reading its output to the end before pclose collects the exit
 * status.
 */
#include "support/run_command.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace nuvrel::testing {

CommandResult run_command(const std::string& shell_command) {
    CommandResult result;
    FILE* p = ::popen(shell_command.c_str(), "r");
    if (!p) return result;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) result.out.append(buf, n);
    int status = ::pclose(p);
    // WEXITSTATUS has a meaning only after a normal exit; otherwise the -1 stays.
    if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

std::string shell_quote(const std::string& arg) {
    std::string out = "'";
    // A quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

}  // namespace nuvrel::testing
