#include "cli/run_cli.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/log.hpp"
#include "cli/parser.hpp"
#include "cli/record.hpp"
#include "cli/tokens.hpp"
#include "mcp/server.hpp"

namespace nuvrel::cli {

namespace {

std::unexpected<std::string> not_available(std::string_view name) {
    return std::unexpected(std::string(name) + " is not available in this build");
}

// The words of the command path, for naming a handler that has not been built.
std::string command_name(const CliCommand& c) {
    static constexpr const char* kNames[] = {"status",  "search", "read",   "create",    "update", "list",
                                             "folders", "run",    "inject", "serve",     "ssh",    "audit",
                                             "mcp",     "log",    "tokens", "namespace", "memory", "generate"};
    std::string name = kNames[c.index()];
    auto nested = [&](const auto& v, std::initializer_list<const char*> names) {
        name += " ";
        name += names.begin()[v.index()];
    };
    if (auto* s = std::get_if<cmd::Serve>(&c)) nested(s->command, {"run", "init-key"});
    if (auto* s = std::get_if<cmd::Ssh>(&c)) nested(s->command, {"env", "list", "add"});
    if (auto* m = std::get_if<cmd::Mcp>(&c)) nested(m->command, {"install", "doctor", "clients"});
    if (auto* m = std::get_if<cmd::Memory>(&c))
        nested(m->command,
               {"upsert", "search", "import", "compact", "verify", "append", "list", "read", "delete", "cleanup"});
    return name;
}

}  // namespace

Outcome run_cli(int argc, char** argv) {
    const std::string program =
        argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string() : std::string("nuvrel");
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);

    const CommandNode tree = build_command_tree();
    auto matches = parse_arguments(tree, words, program);
    if (!matches) exit_on_argument_error(matches.error());
    auto record = build_parsed_command(std::move(*matches));
    if (!record) exit_on_argument_error(format_record_error(record.error(), program));
    Cli& cli = *record;

    if (cli.mcp) {
        // Standard output carries replies only, so nothing is logged there.
        base::log::init(nullptr, false);
        mcp::run_mcp_server();
        return true;
    }
    if (cli.tray) {
        ::setenv("NUVREL_TRAY_ONLY", "1", 1);
        return false;
    }
    if (!cli.subcommand) return false;

    // No log sink in command-line mode: whatever the modules log is dropped.
    base::log::init(nullptr, false);
    if (auto* t = std::get_if<cmd::Tokens>(&*cli.subcommand)) {
        if (auto r = tokens_command(t->command); !r) return std::unexpected(r.error());
        return true;
    }
    return not_available(command_name(*cli.subcommand));
}

}  // namespace nuvrel::cli
