#include "cli/run_cli.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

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
#include "vault/vault_config.hpp"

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

std::expected<void, std::string> serve_command(const cmd::ServeCommand& c) {
    auto vault_of = [](const std::optional<Path>& given) -> std::expected<Path, std::string> {
        if (given) return *given;
        return find_vault_dir();
    };
    if (auto* k = std::get_if<cmd::ServeInitKey>(&c)) {
        auto vault = vault_of(k->vault);
        if (!vault) return std::unexpected(vault.error());
        return serve::serve_init_key(*vault, k->out);
    }
    const auto& r = std::get<cmd::ServeRun>(c);
    auto vault = vault_of(r.vault);
    if (!vault) return std::unexpected(vault.error());
    const std::uint16_t port = r.port ? *r.port : vault::read_config(*vault).local_api_port;
    const Path policy = r.policy ? *r.policy : *vault / ".securenotes" / "policy.toml";
    return serve::run_serve(*vault, r.key_file, policy, port, r.ssh_agent);
}

std::expected<void, std::string> with_access(const auto& handler) {
    auto access = ensure_cli_client();
    if (!access) return std::unexpected(access.error());
    return handler(*access);
}

Outcome run_api_subcommand(const CliCommand& c) {
    std::expected<void, std::string> done;
    if (std::holds_alternative<cmd::Status>(c) || std::holds_alternative<cmd::Search>(c) ||
        std::holds_alternative<cmd::Read>(c) || std::holds_alternative<cmd::Create>(c) ||
        std::holds_alternative<cmd::Update>(c) || std::holds_alternative<cmd::List>(c) ||
        std::holds_alternative<cmd::Folders>(c)) {
        done = with_access([&](const Session& a) { return page_command(a, c); });
    } else if (auto* r = std::get_if<cmd::Run>(&c)) {
        done = with_access([&](const Session& a) -> std::expected<void, std::string> {
            auto code = run_with_secret_env(a, *r);
            if (!code) return std::unexpected(code.error());
            std::exit(*code);
        });
    } else if (auto* i = std::get_if<cmd::Inject>(&c)) {
        done = with_access([&](const Session& a) { return inject_secret_references(a, *i); });
    } else if (auto* au = std::get_if<cmd::Audit>(&c)) {
        done = with_access([&](const Session& a) { return audit_command(a, *au); });
    } else if (auto* g = std::get_if<cmd::Generate>(&c)) {
        done = with_access([&](const Session& a) { return generate_command(a, *g); });
    } else if (auto* s = std::get_if<cmd::Ssh>(&c)) {
        if (std::holds_alternative<cmd::SshEnv>(s->command))
            ssh_env_command();
        else if (std::holds_alternative<cmd::SshList>(s->command))
            done = with_access([&](const Session& a) { return ssh_list_command(a); });
        else
            done = with_access([&](const Session& a) { return ssh_add_command(a, std::get<cmd::SshAdd>(s->command)); });
    } else if (auto* m = std::get_if<cmd::Memory>(&c)) {
        done = with_access([&](const Session& a) { return run_memory_command(m->command, a); });
    } else if (auto* l = std::get_if<cmd::Log>(&c)) {
        done = log_command(*l);
    } else {
        return not_available(command_name(c));
    }
    if (!done) return std::unexpected(done.error());
    return true;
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
    if (auto* s = std::get_if<cmd::Serve>(&*cli.subcommand)) {
        if (auto r = serve_command(s->command); !r) return std::unexpected(r.error());
        return true;
    }
    if (auto* n = std::get_if<cmd::Namespace>(&*cli.subcommand)) {
        auto action = memory::NamespaceAction::Show;
        std::optional<std::string> name;
        if (n->command && std::holds_alternative<cmd::NamespaceTrust>(*n->command))
            action = memory::NamespaceAction::Trust;
        if (auto* i = n->command ? std::get_if<cmd::NamespaceInit>(&*n->command) : nullptr) {
            action = memory::NamespaceAction::Init;
            name = i->name;
        }
        if (auto r = memory::namespace_command(action, name); !r) return std::unexpected(r.error());
        return true;
    }
    if (auto* m = std::get_if<cmd::Mcp>(&*cli.subcommand)) {
        if (auto r = install_mcp_clients(*m); !r) return std::unexpected(r.error());
        return true;
    }
    return run_api_subcommand(*cli.subcommand);
}

}  // namespace nuvrel::cli
