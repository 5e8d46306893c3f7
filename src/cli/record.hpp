/*
 * Defines the data that passes from parsing to the handlers: a plain struct per command, gathered
 * in variants that mirror the levels of the command tree. A command with nested subcommands holds
 * a variant of their structs, and the top-level choice sits in Cli beside two flags.
 * build_parsed_command yields a Cli or a RecordError, which format_record_error turns into the
 * parser's ArgumentError for printing. Optional fields keep "not given" apart from an empty or
 * zero value.
 */
#pragma once
// The parsed command record: one typed value per process, built from the parser's matches and
// handed part by part to the handlers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser.hpp"

namespace nuvrel::cli {

using Path = std::filesystem::path;

namespace cmd {
// Empty, yet needed: visiting the variant selects the handler by type alone.
struct Status {};
struct Search {
    std::string query;
};
struct Read {
    std::string path;
};
struct Create {
    std::string title;
    std::string folder;
    std::optional<std::string> content;
};
struct Update {
    std::string path;
    std::optional<std::string> content;
};
struct List {
    std::optional<std::string> folder;
};
struct Folders {};
struct Run {
    std::vector<std::string> env;
    std::vector<Path> env_file;
    std::vector<std::string> command;
};
struct Inject {
    // The underscore is there because template is a C++ keyword; the key in the matches has none.
    std::string template_;
    std::optional<Path> out;
};

struct ServeRun {
    std::optional<Path> vault;
    Path key_file;
    std::optional<Path> policy;
    // Empty and 0 differ: empty lets the handler take the configured port, while 0 is passed on as
    // given.
    std::optional<std::uint16_t> port;
    bool ssh_agent = false;
};
struct ServeInitKey {
    std::optional<Path> vault;
    Path out;
};
using ServeCommand = std::variant<ServeRun, ServeInitKey>;
struct Serve {
    ServeCommand command;
};

struct SshEnv {};
struct SshList {};
struct SshAdd {
    Path file;
    std::optional<std::string> label;
    std::string page;
    // Records only that the switch was given; the passphrase itself has no field here.
    bool passphrase_stdin = false;
};
using SshCommand = std::variant<SshEnv, SshList, SshAdd>;
struct Ssh {
    SshCommand command;
};

struct Audit {
    bool rotation = false;
};

struct McpInstall {
    std::vector<std::string> clients;
    bool secrets = false;
    bool project = false;
    bool separate = false;
    bool print = false;
    std::optional<Path> vault;
    std::optional<Path> command;
};
struct McpDoctor {
    std::optional<Path> vault;
};
struct McpClients {};
using McpCommand = std::variant<McpInstall, McpDoctor, McpClients>;
struct Mcp {
    McpCommand command;
};

struct Log {
    // The builder assigns this from the matches and fails if the value is absent, so 50 holds only
    // for a Log made in another way. The same goes for the numeric defaults of MemorySearch,
    // MemoryCompact and Generate.
    std::uint64_t limit = 50;
    std::optional<std::string> client;
    std::optional<std::string> month;
};

struct TokensList {};
struct TokensCreate {
    std::string name;
    bool secrets = false;
    std::vector<std::string> namespaces;
};
struct TokensRevoke {
    std::string id;
};
struct TokensResetCli {};
using TokensCommand = std::variant<TokensList, TokensCreate, TokensRevoke, TokensResetCli>;
struct Tokens {
    TokensCommand command;
};

struct NamespaceShow {};
struct NamespaceInit {
    std::optional<std::string> name;
};
struct NamespaceTrust {};
using NamespaceCommand = std::variant<NamespaceShow, NamespaceInit, NamespaceTrust>;
struct Namespace {
    // Optional, unlike the command field of the other nested groups, because `namespace` alone is
    // a valid command.
    std::optional<NamespaceCommand> command;
};

struct MemoryUpsert {
    std::string title;
    std::optional<std::string> ns, content, tags;
    std::optional<std::uint64_t> ttl;
    std::optional<std::string> if_match, kind, superseded_by;
};
struct MemorySearch {
    std::string query;
    std::vector<std::string> namespaces;
    std::uint64_t limit = 20;
};
struct MemoryImport {
    std::string from;
    Path path;
    std::optional<std::string> ns;
    bool dry_run = false;
};
struct MemoryCompact {
    std::string title;
    std::optional<std::string> ns;
    std::uint64_t keep = 10;
};
struct MemoryVerify {
    std::string title;
    std::optional<std::string> ns;
};
struct MemoryAppend {
    std::string title;
    std::optional<std::string> ns, text, if_match;
};
struct MemoryList {
    // The kMemory table fills these by position, so their order is part of the contract.
    std::optional<std::string> ns, tag;
};
struct MemoryRead {
    std::string title;
    std::optional<std::string> ns;
};
struct MemoryDelete {
    std::string title;
    std::optional<std::string> ns;
};
struct MemoryCleanup {};
using MemoryCommand = std::variant<MemoryUpsert, MemorySearch, MemoryImport, MemoryCompact, MemoryVerify, MemoryAppend,
                                   MemoryList, MemoryRead, MemoryDelete, MemoryCleanup>;
struct Memory {
    MemoryCommand command;
};

struct Generate {
    std::string type;
    std::uint64_t length = 20;
    std::uint64_t count = 1;
    std::optional<std::string> style;
    std::string word_list;
    std::string separator;
    bool json = false;
};
}  // namespace cmd

using CliCommand = std::variant<cmd::Status, cmd::Search, cmd::Read, cmd::Create, cmd::Update, cmd::List, cmd::Folders,
                                cmd::Run, cmd::Inject, cmd::Serve, cmd::Ssh, cmd::Audit, cmd::Mcp, cmd::Log,
                                cmd::Tokens, cmd::Namespace, cmd::Memory, cmd::Generate>;

// For the last branch of a visit over records: a record type without a handler does not compile.
template <class T>
inline constexpr bool kNoHandler = false;

struct Cli {
    // Empty when no subcommand was named. The two flags are set independently of it, so all three
    // can occur together and run_cli decides which one counts.
    std::optional<CliCommand> subcommand;
    bool mcp = false;
    bool tray = false;
};

struct RecordError {
    // format_record_error does not look at the kind: each of the three becomes
    // ArgumentError::Kind::Error and differs only in its message.
    enum class Kind { MissingRequiredArgument, MissingSubcommand, UnrecognizedSubcommand };
    Kind kind;
    std::string message;
};

// Moves the values out of the matches.
std::expected<Cli, RecordError> build_parsed_command(Matches&& root);
// The error in the parser's layout, with the root's usage line of a freshly built tree.
ArgumentError format_record_error(const RecordError& e, std::string_view program);

}  // namespace nuvrel::cli
