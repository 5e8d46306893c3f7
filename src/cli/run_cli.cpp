/*
 * Takes the process's words through parsing and record building, then runs what they ask for. An
 * argument error ends the process on the spot; otherwise the MCP server flag is considered first,
 * then the tray flag, then the subcommand. A subcommand is dispatched by visiting its variant, and
 * the matching run overload forwards the record to its module, first obtaining a session through
 * with_access where the handler needs one. run_cli gives true after the server or a subcommand has
 * run, and false when neither did.
 */
#include "cli/run_cli.hpp"

#include <cstdlib>
#include <filesystem>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "cli/api.hpp"
#include "cli/api_commands.hpp"
#include "cli/mcp_install.hpp"
#include "cli/memory_commands.hpp"
#include "cli/parser.hpp"
#include "cli/record.hpp"
#include "cli/secret_refs.hpp"
#include "cli/tokens.hpp"
#include "cli/vault_dir.hpp"
#include "mcp/server.hpp"
#include "memory/namespace_command.hpp"
#include "serve/key_file.hpp"
#include "serve/serve.hpp"
#include "vault/folders.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::cli {

namespace {

using Done = std::expected<void, std::string>;

// The session is a local here, so a handler may use the reference only until it returns.
Done with_access(const auto& handler) {
    auto access = ensure_cli_client();
    NUVREL_CHECK(access);
    return handler(*access);
}

// One run() per record type, each declared before the visits that reach it: a record type
// without one does not compile.

Done run(const cmd::Status& c) {
    return with_access([&](const Session& a) { return page_command(a, c); });
}
Done run(const cmd::Search& c) {
    return with_access([&](const Session& a) { return page_command(a, c); });
}
Done run(const cmd::Read& c) {
    return with_access([&](const Session& a) { return page_command(a, c); });
}
Done run(const cmd::Create& c) {
    return with_access([&](const Session& a) { return page_command(a, c); });
}
Done run(const cmd::Update& c) {
    return with_access([&](const Session& a) { return page_command(a, c); });
}
Done run(const cmd::List& c) {
    return with_access([&](const Session& a) { return page_command(a, c); });
}
Done run(const cmd::Folders& c) {
    return with_access([&](const Session& a) { return page_command(a, c); });
}

Done run(const cmd::Run& c) {
    return with_access([&](const Session& a) -> Done {
        auto code = run_with_secret_env(a, c);
        NUVREL_CHECK(code);
        // Ends the process with the code obtained from the run, so run_cli does not return after
        // this command. std::exit does not destroy automatic objects, so the destructors of the
        // session and the other locals do not run.
        std::exit(*code);
    });
}

Done run(const cmd::Inject& c) {
    // Resolved secrets written into the vault would go into its history with the next commit.
    if (c.out)
        if (auto vault = find_vault_dir()) NUVREL_CHECK(vault::refuse_output_in_vault(*vault, *c.out));
    // Comes after the output check, so a refused path is reported before a session is requested.
    return with_access([&](const Session& a) { return inject_secret_references(a, c); });
}

// A given path is returned as it stands; the search runs only without one.
std::expected<Path, std::string> vault_of(const std::optional<Path>& given) {
    if (given) return *given;
    return find_vault_dir();
}

Done run(const cmd::ServeInitKey& k) {
    auto vault = vault_of(k.vault);
    NUVREL_CHECK(vault);
    return serve::serve_init_key(*vault, k.out);
}

Done run(const cmd::ServeRun& r) {
    auto vault = vault_of(r.vault);
    NUVREL_CHECK(vault);
    // The optional is tested, not its value, so a given port 0 does not fall back. The vault's
    // configuration is read only when no port was given.
    const std::uint16_t port = r.port ? *r.port : vault::read_config(*vault).local_api_port;
    // For a vault at `/data/v` the default is `/data/v/.securenotes/policy.toml`.
    const Path policy = r.policy ? *r.policy : *vault / ".securenotes" / "policy.toml";
    return serve::run_serve(*vault, r.key_file, policy, port, r.ssh_agent);
}

Done run(const cmd::Serve& s) {
    return std::visit([](const auto& c) { return run(c); }, s.command);
}

Done run(const cmd::SshEnv&) {
    ssh_env_command();
    // Success is reported unconditionally, and no session is involved.
    return {};
}
Done run(const cmd::SshList&) {
    return with_access([](const Session& a) { return ssh_list_command(a); });
}
Done run(const cmd::SshAdd& c) {
    return with_access([&](const Session& a) { return ssh_add_command(a, c); });
}

Done run(const cmd::Ssh& s) {
    return std::visit([](const auto& c) { return run(c); }, s.command);
}

Done run(const cmd::Audit& c) {
    return with_access([&](const Session& a) { return audit_command(a, c); });
}

Done run(const cmd::Mcp& m) {
    return install_mcp_clients(m);
}

Done run(const cmd::Log& l) {
    return log_command(l);
}

Done run(const cmd::Tokens& t) {
    return tokens_command(t.command);
}

// These overloads serve the visit in run(cmd::Namespace); a new alternative of NamespaceCommand
// does not compile without one.
memory::NamespaceAction namespace_action(const cmd::NamespaceShow&) {
    return memory::NamespaceAction::Show;
}
memory::NamespaceAction namespace_action(const cmd::NamespaceInit&) {
    return memory::NamespaceAction::Init;
}
memory::NamespaceAction namespace_action(const cmd::NamespaceTrust&) {
    return memory::NamespaceAction::Trust;
}

// Without a nested subcommand, `namespace` shows.
Done run(const cmd::Namespace& n) {
    auto action = memory::NamespaceAction::Show;
    std::optional<std::string> name;
    if (n.command) {
        action = std::visit([](const auto& c) { return namespace_action(c); }, *n.command);
        // get_if takes a pointer to the variant, hence `&*`. Only init carries a name; for show
        // and trust it stays empty.
        if (const auto* init = std::get_if<cmd::NamespaceInit>(&*n.command)) name = init->name;
    }
    return memory::namespace_command(action, name);
}

Done run(const cmd::Memory& m) {
    return with_access([&](const Session& a) { return run_memory_command(m.command, a); });
}

Done run(const cmd::Generate& g) {
    return with_access([&](const Session& a) { return generate_command(a, g); });
}

}  // namespace

Outcome run_cli(int argc, char** argv) {
    // `/usr/bin/nuvrel` gives `nuvrel`. The fixed name covers a process started with an empty
    // argument array or a null first entry.
    const std::string program =
        argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string() : std::string("nuvrel");
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);

    // Building the whole grammar is most of what a version request would cost.
    if (auto version = root_version_request(words)) exit_on_argument_error(*version);
    const CommandNode tree = build_command_tree();
    auto matches = parse_arguments(tree, words, program);
    if (!matches) exit_on_argument_error(matches.error());
    // The matches are used up here. exit_on_argument_error does not return, so they are known to
    // hold a value at this point.
    auto record = build_parsed_command(std::move(*matches));
    if (!record) exit_on_argument_error(format_record_error(record.error(), program));
    Cli& cli = *record;

    // Tested first, so the server wins over a tray flag or subcommand given beside it. Those words
    // have still been parsed and built, and an error in them has already ended the process.
    if (cli.mcp) {
        // Standard output carries replies only, so nothing is logged there.
        base::log::init(nullptr, false);
        mcp::run_mcp_server();
        return true;
    }
    // The desktop reads the tray-only choice from its environment; a subcommand given beside it is not run.
    if (cli.tray) {
        ::setenv("NUVREL_TRAY_ONLY", "1", 1);
        return false;
    }
    // No flag and no subcommand: logging is left uninitialized for the caller.
    if (!cli.subcommand) return false;

    // No log sink in command-line mode: whatever the modules log is dropped.
    base::log::init(nullptr, false);
    NUVREL_CHECK(std::visit([](const auto& c) { return run(c); }, *cli.subcommand));
    return true;
}

}  // namespace nuvrel::cli
