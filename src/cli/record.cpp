/*
 * Turns the parser's string matches into one typed record. build_parsed_command wraps the root
 * matches in a Fields reader and picks a row of kCommands by name; that row's builder reads its
 * keys or, for a command with nested subcommands, calls choose with the next table, so control
 * goes down the tree with one Fields per level. Values are moved out on the way, so a key is to be
 * read once. A missing value or subcommand travels as a ParseFail up to build_parsed_command and
 * becomes a RecordError, while a malformed number aborts the process.
 */
#include "cli/record.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace nuvrel::cli {

namespace {

// Does not derive from std::exception, so only a handler naming this type, or a catch-all, stops
// it.
struct ParseFail {
    RecordError error;
};

// Declared ahead because Choice points to functions taking Fields&, while Fields uses Choice in
// its own signatures.
class Fields;

// One subcommand of a level: its name in the command tree and how its record is built.
template <class Record>
struct Choice {
    std::string_view name;
    // The pointer's return type must be exactly Record, so a builder returning a narrower struct
    // is wrapped in a captureless lambda that converts the result to the variant.
    Record (*build)(Fields&);
};

// Field access by key; a missing required value throws ParseFail, caught at the top of the build.
class Fields {
public:
    // Holds only a reference: the matches must outlive the reader, and reading values through it
    // empties them.
    explicit Fields(Matches& m) : m_(m) {}

    bool flag(const std::string& key) { return m_.flags.contains(key); }

    // Takes the first value and ignores later ones. An absent key and an empty list both give
    // nullopt, but a single empty word counts as given and yields an empty string.
    std::optional<std::string> opt_text(const std::string& key) {
        auto it = m_.values.find(key);
        if (it == m_.values.end() || it->second.empty()) return std::nullopt;
        // The key stays in the map with a moved-from string, so a second read would find an entry
        // but could not rely on its content.
        return std::move(it->second.front());
    }
    std::string text(const std::string& key) {
        auto v = opt_text(key);
        if (!v)
            throw ParseFail{{RecordError::Kind::MissingRequiredArgument,
                             "the following required argument was not provided: " + key}};
        return std::move(*v);
    }
    std::optional<Path> opt_path(const std::string& key) {
        auto v = opt_text(key);
        if (!v) return std::nullopt;
        return Path(std::move(*v));
    }
    Path path(const std::string& key) { return Path(text(key)); }
    // An absent key is no error here, so a builder that needs at least one entry is not told when
    // there is none.
    std::vector<std::string> list(const std::string& key) {
        auto it = m_.values.find(key);
        if (it == m_.values.end()) return {};
        return std::move(it->second);
    }
    std::vector<Path> paths(const std::string& key) {
        std::vector<Path> out;
        // The vector returned by list lives until the loop ends, so its strings can be moved into
        // the paths.
        for (auto& w : list(key)) out.emplace_back(std::move(w));
        return out;
    }
    std::optional<std::uint64_t> opt_count(const std::string& key) {
        auto v = opt_text(key);
        if (!v) return std::nullopt;
        return to_u64(key, *v);
    }
    std::uint64_t count(const std::string& key) {
        auto v = text(key);
        return to_u64(key, v);
    }
    std::optional<std::uint16_t> opt_port(const std::string& key) {
        auto v = opt_count(key);
        if (!v) return std::nullopt;
        // 65535 passes and 65536 aborts. The test has to precede the cast, which would turn 65536
        // into 0.
        if (*v > 65535) mismatch(key, "value out of range for a port");
        return static_cast<std::uint16_t>(*v);
    }

    // The record of the nested subcommand named in the matches, by its row in `choices`.
    template <class Record, std::size_t N>
    Record choose(const Choice<Record> (&choices)[N]) {
        // Tells a missing subcommand from an unknown one, and guards choose_present, which
        // dereferences the pointer untested.
        if (!m_.subcommand)
            throw ParseFail{
                {RecordError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"}};
        return choose_present(choices);
    }
    // None when the matches name no subcommand.
    template <class Record, std::size_t N>
    std::optional<Record> choose_if_any(const Choice<Record> (&choices)[N]) {
        // Only absence is tolerated; a name without a row still throws from choose_present.
        if (!m_.subcommand) return std::nullopt;
        return choose_present(choices);
    }

private:
    template <class Record, std::size_t N>
    Record choose_present(const Choice<Record> (&choices)[N]) {
        // The first row with an equal name wins. For matches `ssh` holding a nested `list`,
        // kCommands gives the ssh row, whose builder calls choose(kSsh) and so reaches the list
        // row.
        for (const auto& c : choices) {
            if (c.name != m_.subcommand->name) continue;
            // The builder sees the nested matches alone, so keys of the outer level cannot be read
            // from it.
            Fields nested(*m_.subcommand);
            return c.build(nested);
        }
        throw ParseFail{{RecordError::Kind::UnrecognizedSubcommand,
                         fmt::format("the subcommand '{}' wasn't recognized", m_.subcommand->name)}};
    }
    // A value reaching this point has a form the parser should already have refused, which is a
    // disagreement in the program and not a user error. Aborting skips the catch in
    // build_parsed_command, so no RecordError results.
    [[noreturn]] static void mismatch(const std::string& key, std::string_view cause) {
        std::fprintf(stderr, "Mismatch between definition and access of `%s`. %.*s\n", key.c_str(),
                     static_cast<int>(cause.size()), cause.data());
        std::abort();
    }
    // Accepts one leading plus and then digits: `+250` grows through 2 and 25 to 250, while `-1`
    // and `1k` abort.
    static std::uint64_t to_u64(const std::string& key, std::string_view s) {
        if (s.starts_with('+')) s.remove_prefix(1);
        std::uint64_t v = 0;
        // Tested after the plus is removed, because the loop would let a lone `+` through as 0.
        if (s.empty()) mismatch(key, "not a count");
        for (char c : s) {
            if (c < '0' || c > '9') mismatch(key, "not a count");
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        return v;
    }
    Matches& m_;
};

// One table per level of the command tree, a row per subcommand found by its name; the record
// tests walk the tree against these tables.

cmd::ServeRun serve_run(Fields& f) {
    cmd::ServeRun r;
    r.vault = f.opt_path("vault");
    r.key_file = f.path("key_file");
    // vault, policy and port stay empty when not given; the handler fills them in.
    r.policy = f.opt_path("policy");
    r.port = f.opt_port("port");
    r.ssh_agent = f.flag("ssh_agent");
    return r;
}

cmd::ServeInitKey serve_init_key(Fields& f) {
    cmd::ServeInitKey k;
    k.vault = f.opt_path("vault");
    k.out = f.path("out");
    return k;
}

constexpr Choice<cmd::ServeCommand> kServe[] = {
    {"run", [](Fields& f) -> cmd::ServeCommand { return serve_run(f); }},
    {"init-key", [](Fields& f) -> cmd::ServeCommand { return serve_init_key(f); }},
};

cmd::SshAdd ssh_add(Fields& f) {
    cmd::SshAdd a;
    a.file = f.path("file");
    a.label = f.opt_text("label");
    a.page = f.text("page");
    a.passphrase_stdin = f.flag("passphrase_stdin");
    return a;
}

// env and list leave their parameter unnamed because they read nothing from the matches.
constexpr Choice<cmd::SshCommand> kSsh[] = {
    {"env", [](Fields&) -> cmd::SshCommand { return cmd::SshEnv{}; }},
    {"list", [](Fields&) -> cmd::SshCommand { return cmd::SshList{}; }},
    {"add", [](Fields& f) -> cmd::SshCommand { return ssh_add(f); }},
};

cmd::McpInstall mcp_install(Fields& f) {
    cmd::McpInstall r;
    r.clients = f.list("clients");
    r.secrets = f.flag("secrets");
    r.project = f.flag("project");
    r.separate = f.flag("separate");
    r.print = f.flag("print");
    r.vault = f.opt_path("vault");
    r.command = f.opt_path("command");
    return r;
}

constexpr Choice<cmd::McpCommand> kMcp[] = {
    {"install", [](Fields& f) -> cmd::McpCommand { return mcp_install(f); }},
    {"doctor", [](Fields& f) -> cmd::McpCommand { return cmd::McpDoctor{f.opt_path("vault")}; }},
    {"clients", [](Fields&) -> cmd::McpCommand { return cmd::McpClients{}; }},
};

cmd::TokensCreate tokens_create(Fields& f) {
    cmd::TokensCreate c;
    c.name = f.text("name");
    c.secrets = f.flag("secrets");
    c.namespaces = f.list("namespaces");
    return c;
}

constexpr Choice<cmd::TokensCommand> kTokens[] = {
    {"list", [](Fields&) -> cmd::TokensCommand { return cmd::TokensList{}; }},
    {"create", [](Fields& f) -> cmd::TokensCommand { return tokens_create(f); }},
    {"revoke", [](Fields& f) -> cmd::TokensCommand { return cmd::TokensRevoke{f.text("id")}; }},
    {"reset-cli", [](Fields&) -> cmd::TokensCommand { return cmd::TokensResetCli{}; }},
};

// The only nested table used through choose_if_any, so an absent subcommand is valid here.
constexpr Choice<cmd::NamespaceCommand> kNamespace[] = {
    {"show", [](Fields&) -> cmd::NamespaceCommand { return cmd::NamespaceShow{}; }},
    {"init", [](Fields& f) -> cmd::NamespaceCommand { return cmd::NamespaceInit{f.opt_text("name")}; }},
    {"trust", [](Fields&) -> cmd::NamespaceCommand { return cmd::NamespaceTrust{}; }},
};

cmd::MemoryUpsert memory_upsert(Fields& f) {
    cmd::MemoryUpsert u;
    u.title = f.text("title");
    u.ns = f.opt_text("ns");
    u.content = f.opt_text("content");
    u.tags = f.opt_text("tags");
    u.ttl = f.opt_count("ttl");
    u.if_match = f.opt_text("if_match");
    u.kind = f.opt_text("kind");
    u.superseded_by = f.opt_text("superseded_by");
    return u;
}

cmd::MemorySearch memory_search(Fields& f) {
    cmd::MemorySearch q;
    q.query = f.text("query");
    q.namespaces = f.list("namespaces");
    // Uses count, so the limit must be in the matches, at least as a default the parser filled in;
    // otherwise the build fails with a missing argument.
    q.limit = f.count("limit");
    return q;
}

cmd::MemoryImport memory_import(Fields& f) {
    cmd::MemoryImport im;
    im.from = f.text("from");
    im.path = f.path("path");
    im.ns = f.opt_text("ns");
    im.dry_run = f.flag("dry_run");
    return im;
}

cmd::MemoryCompact memory_compact(Fields& f) {
    cmd::MemoryCompact c;
    c.title = f.text("title");
    c.ns = f.opt_text("ns");
    c.keep = f.count("keep");
    return c;
}

cmd::MemoryAppend memory_append(Fields& f) {
    cmd::MemoryAppend a;
    a.title = f.text("title");
    a.ns = f.opt_text("ns");
    a.text = f.opt_text("text");
    a.if_match = f.opt_text("if_match");
    return a;
}

// The records of a title in a namespace: verify, read and delete.
template <class Record>
cmd::MemoryCommand memory_title(Fields& f) {
    // Record needs title and ns. Returning the variant makes each instantiation fit the table's
    // pointer type without a lambda.
    Record r;
    r.title = f.text("title");
    r.ns = f.opt_text("ns");
    return r;
}

constexpr Choice<cmd::MemoryCommand> kMemory[] = {
    {"upsert", [](Fields& f) -> cmd::MemoryCommand { return memory_upsert(f); }},
    {"search", [](Fields& f) -> cmd::MemoryCommand { return memory_search(f); }},
    {"import", [](Fields& f) -> cmd::MemoryCommand { return memory_import(f); }},
    {"compact", [](Fields& f) -> cmd::MemoryCommand { return memory_compact(f); }},
    {"verify", memory_title<cmd::MemoryVerify>},
    {"append", [](Fields& f) -> cmd::MemoryCommand { return memory_append(f); }},
    {"list",
     [](Fields& f) -> cmd::MemoryCommand {
         // Filled by position: ns and tag have the same type, so swapping them would compile and
         // mix them up.
         return cmd::MemoryList{f.opt_text("ns"), f.opt_text("tag")};
     }},
    {"read", memory_title<cmd::MemoryRead>},
    {"delete", memory_title<cmd::MemoryDelete>},
    {"cleanup", [](Fields&) -> cmd::MemoryCommand { return cmd::MemoryCleanup{}; }},
};

cmd::Create create(Fields& f) {
    cmd::Create c;
    c.title = f.text("title");
    c.folder = f.text("folder");
    c.content = f.opt_text("content");
    return c;
}

cmd::Update update(Fields& f) {
    cmd::Update u;
    u.path = f.text("path");
    u.content = f.opt_text("content");
    return u;
}

cmd::Run run(Fields& f) {
    cmd::Run r;
    r.env = f.list("env");
    r.env_file = f.paths("env_file");
    // Kept as separate words, so an argument containing spaces keeps its boundaries.
    r.command = f.list("command");
    return r;
}

cmd::Inject inject(Fields& f) {
    cmd::Inject i;
    i.template_ = f.text("template");
    i.out = f.opt_path("out");
    return i;
}

cmd::Log api_log(Fields& f) {
    cmd::Log l;
    l.limit = f.count("limit");
    l.client = f.opt_text("client");
    l.month = f.opt_text("month");
    return l;
}

cmd::Generate generate(Fields& f) {
    cmd::Generate g;
    g.type = f.text("type");
    g.length = f.count("length");
    g.count = f.count("count");
    g.style = f.opt_text("style");
    g.word_list = f.text("word_list");
    // An empty separator is accepted, since text tests for presence and not for content.
    g.separator = f.text("separator");
    g.json = f.flag("json");
    return g;
}

// A new command needs a row here, an alternative in CliCommand and a node of the same name in the
// tree.
constexpr Choice<CliCommand> kCommands[] = {
    {"status", [](Fields&) -> CliCommand { return cmd::Status{}; }},
    {"search", [](Fields& f) -> CliCommand { return cmd::Search{f.text("query")}; }},
    {"read", [](Fields& f) -> CliCommand { return cmd::Read{f.text("path")}; }},
    {"create", [](Fields& f) -> CliCommand { return create(f); }},
    {"update", [](Fields& f) -> CliCommand { return update(f); }},
    {"list", [](Fields& f) -> CliCommand { return cmd::List{f.opt_text("folder")}; }},
    {"folders", [](Fields&) -> CliCommand { return cmd::Folders{}; }},
    {"run", [](Fields& f) -> CliCommand { return run(f); }},
    {"inject", [](Fields& f) -> CliCommand { return inject(f); }},
    {"serve", [](Fields& f) -> CliCommand { return cmd::Serve{f.choose(kServe)}; }},
    {"ssh", [](Fields& f) -> CliCommand { return cmd::Ssh{f.choose(kSsh)}; }},
    {"audit", [](Fields& f) -> CliCommand { return cmd::Audit{f.flag("rotation")}; }},
    {"mcp", [](Fields& f) -> CliCommand { return cmd::Mcp{f.choose(kMcp)}; }},
    {"log", [](Fields& f) -> CliCommand { return api_log(f); }},
    {"tokens", [](Fields& f) -> CliCommand { return cmd::Tokens{f.choose(kTokens)}; }},
    {"namespace", [](Fields& f) -> CliCommand { return cmd::Namespace{f.choose_if_any(kNamespace)}; }},
    {"memory", [](Fields& f) -> CliCommand { return cmd::Memory{f.choose(kMemory)}; }},
    {"generate", [](Fields& f) -> CliCommand { return generate(f); }},
};

}  // namespace

std::expected<Cli, RecordError> build_parsed_command(Matches&& root) {
    Matches m = std::move(root);
    try {
        Cli cli;
        cli.subcommand = Fields(m).choose_if_any(kCommands);
        // Still intact, because the builders move only values. A subcommand that fails to build
        // throws before this line, so the mcp flag does not hide its error.
        cli.mcp = m.flags.contains("mcp");
        cli.tray = m.flags.contains("tray");
        return cli;
    } catch (const ParseFail& f) {
        return std::unexpected(f.error);
    }
}

ArgumentError format_record_error(const RecordError& e, std::string_view program) {
    // The usage shown is the root's even when the error arose in a nested command.
    const CommandNode tree = build_command_tree();
    const std::string usage = usage_line(tree, {std::string(program)});
    return ArgumentError{ArgumentError::Kind::Error, format_error(e.message, &usage)};
}

}  // namespace nuvrel::cli
