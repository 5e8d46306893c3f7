// The record built from a parsed command line: each subcommand's words give the record type of
// that name, and every command of the tree has a record to build.
#include "cli/record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/parser.hpp"

namespace nuvrel::cli {
namespace {

// Command lines are parsed against the real command tree and turned into a Cli record, whose held
// type is then checked. The build helper joins both steps and reduces a failure of either to its
// message, so a test need not know which step refused. One test pins the record type for listed
// command lines; the other walks the tree, makes up the required arguments and checks that a
// record comes out. Together they tie the names in the tree to the types of the record.
std::expected<Cli, std::string> build(const std::vector<std::string>& words) {
    const CommandNode tree = build_command_tree();
    auto matches = parse_arguments(tree, words, "nuvrel");
    if (!matches) return std::unexpected(matches.error().text);
    auto record = build_parsed_command(std::move(*matches));
    if (!record) return std::unexpected(record.error().message);
    return std::move(*record);
}

// True when the record is a Top holding a Nested (a Top alone when Nested is void).
template <class Top, class Nested = void>
bool is(const Cli& cli) {
    if (!cli.subcommand) return false;
    const auto* top = std::get_if<Top>(&*cli.subcommand);
    if (!top) return false;
    // The branches must be chosen at compile time, since each one uses operations that the command
    // member of another Top may not have.
    if constexpr (std::is_void_v<Nested>) {
        return true;
    } else if constexpr (requires { top->command.has_value(); }) {
        // Where the subcommand may be left out, command is an optional around the variant. It has
        // to be tested before it is dereferenced, and an absent one counts as no match.
        return top->command && std::holds_alternative<Nested>(*top->command);
    } else {
        return std::holds_alternative<Nested>(top->command);
    }
}

TEST(CliRecord, EachNameGivesItsRecord) {
    struct Case {
        std::vector<std::string> words;
        // A plain function pointer is enough because the instances of is and the one lambda
        // without captures both convert to it.
        bool (*is_expected)(const Cli&);
    };
    // Each row gives the fewest words its command accepts. The bare "namespace" row needs its own
    // lambda: is<cmd::Namespace> alone would also accept a record with a nested command, so the
    // lambda checks that none is there.
    const Case cases[] = {
        {{"status"}, is<cmd::Status>},
        {{"search", "q"}, is<cmd::Search>},
        {{"read", "p"}, is<cmd::Read>},
        {{"create", "t"}, is<cmd::Create>},
        {{"update", "p"}, is<cmd::Update>},
        {{"list"}, is<cmd::List>},
        {{"folders"}, is<cmd::Folders>},
        {{"run", "true"}, is<cmd::Run>},
        {{"inject", "-"}, is<cmd::Inject>},
        {{"serve", "run", "--key-file", "k"}, is<cmd::Serve, cmd::ServeRun>},
        {{"serve", "init-key", "--out", "o"}, is<cmd::Serve, cmd::ServeInitKey>},
        {{"ssh", "env"}, is<cmd::Ssh, cmd::SshEnv>},
        {{"ssh", "list"}, is<cmd::Ssh, cmd::SshList>},
        {{"ssh", "add", "f"}, is<cmd::Ssh, cmd::SshAdd>},
        {{"audit"}, is<cmd::Audit>},
        {{"mcp", "install", "codex"}, is<cmd::Mcp, cmd::McpInstall>},
        {{"mcp", "doctor"}, is<cmd::Mcp, cmd::McpDoctor>},
        {{"mcp", "clients"}, is<cmd::Mcp, cmd::McpClients>},
        {{"log"}, is<cmd::Log>},
        {{"tokens", "list"}, is<cmd::Tokens, cmd::TokensList>},
        {{"tokens", "create", "n"}, is<cmd::Tokens, cmd::TokensCreate>},
        {{"tokens", "revoke", "i"}, is<cmd::Tokens, cmd::TokensRevoke>},
        {{"tokens", "reset-cli"}, is<cmd::Tokens, cmd::TokensResetCli>},
        {{"namespace"},
         [](const Cli& c) { return is<cmd::Namespace>(c) && !std::get<cmd::Namespace>(*c.subcommand).command; }},
        {{"namespace", "show"}, is<cmd::Namespace, cmd::NamespaceShow>},
        {{"namespace", "init"}, is<cmd::Namespace, cmd::NamespaceInit>},
        {{"namespace", "trust"}, is<cmd::Namespace, cmd::NamespaceTrust>},
        {{"memory", "upsert", "t"}, is<cmd::Memory, cmd::MemoryUpsert>},
        {{"memory", "search", "q"}, is<cmd::Memory, cmd::MemorySearch>},
        {{"memory", "import", "--from", "mem0", "p"}, is<cmd::Memory, cmd::MemoryImport>},
        {{"memory", "compact", "t"}, is<cmd::Memory, cmd::MemoryCompact>},
        {{"memory", "verify", "t"}, is<cmd::Memory, cmd::MemoryVerify>},
        {{"memory", "append", "t"}, is<cmd::Memory, cmd::MemoryAppend>},
        {{"memory", "list"}, is<cmd::Memory, cmd::MemoryList>},
        {{"memory", "read", "t"}, is<cmd::Memory, cmd::MemoryRead>},
        {{"memory", "delete", "t"}, is<cmd::Memory, cmd::MemoryDelete>},
        {{"memory", "cleanup"}, is<cmd::Memory, cmd::MemoryCleanup>},
        {{"generate"}, is<cmd::Generate>},
    };
    for (const auto& c : cases) {
        const std::string line = fmt::format("{}", fmt::join(c.words, " "));
        auto cli = build(c.words);
        ASSERT_TRUE(cli) << line << ": " << cli.error();
        EXPECT_TRUE(c.is_expected(*cli)) << line;
    }
    // No words at all is a successful build with an empty subcommand, not an error. The is helper
    // relies on this when it tests the subcommand first.
    auto plain = build({});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->subcommand);
}

// Words that satisfy a command's required arguments, whatever their type.
void add_required(const CommandNode& node, std::vector<std::string>& words) {
    // Arguments are taken in declared order, which puts the positional ones in their places. An
    // option adds two words, its long name and then the value.
    for (const auto& a : node.arguments) {
        if (!a.required) continue;
        if (!a.positional) words.push_back("--" + a.long_name);
        // Count and Port must parse as numbers, and "1" suits both. Other types get "x", so a new
        // required argument whose type refuses "x" makes the walk below fail until a value is
        // added for it here.
        words.push_back(a.type == ValueType::Count || a.type == ValueType::Port ? "1" : "x");
    }
}

// A tree command without a row in the record's tables would parse and then fail to build.
TEST(CliRecord, EveryCommandOfTheTreeBuilds) {
    const CommandNode tree = build_command_tree();
    // The walk is a std::function because the lambda has to call itself by name. The path is
    // passed by value, so words added for one branch do not leak into its siblings.
    std::function<void(const CommandNode&, std::vector<std::string>)> walk = [&](const CommandNode& node,
                                                                                 std::vector<std::string> path) {
        for (const auto& sub : node.subcommands) {
            std::vector<std::string> words = path;
            words.push_back(sub.name);
            // A group is walked first. If it can also stand without a subcommand, it is then built
            // as a command in its own right; for "namespace" that means building both the bare
            // word and the commands under it.
            if (!sub.subcommands.empty()) {
                walk(sub, words);
                if (sub.subcommand_required) continue;
            }
            add_required(sub, words);
            auto cli = build(words);
            // The build must succeed and also hold a subcommand, as a record without one is a
            // valid result too. The error is read only when there is no record, because calling
            // error() on a value is not allowed.
            EXPECT_TRUE(cli && cli->subcommand)
                << fmt::format("{}", fmt::join(words, " ")) << ": " << (cli ? "no record" : cli.error());
        }
    };
    walk(tree, {});
}

}  // namespace
}  // namespace nuvrel::cli
