#include "cli/record.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace nuvrel::cli {

namespace {

struct Fail {
    RecordError error;
};

// Field access by key; a missing required value throws Fail, caught at the top of the build.
class Fields {
public:
    explicit Fields(Matches& m) : m_(m) {}

    bool flag(const std::string& key) { return m_.flags.contains(key); }

    std::optional<std::string> opt_text(const std::string& key) {
        auto it = m_.values.find(key);
        if (it == m_.values.end() || it->second.empty()) return std::nullopt;
        return std::move(it->second.front());
    }
    std::string text(const std::string& key) {
        auto v = opt_text(key);
        if (!v)
            throw Fail{{RecordError::Kind::MissingRequiredArgument,
                        "the following required argument was not provided: " + key}};
        return std::move(*v);
    }
    std::optional<Path> opt_path(const std::string& key) {
        auto v = opt_text(key);
        if (!v) return std::nullopt;
        return Path(std::move(*v));
    }
    Path path(const std::string& key) { return Path(text(key)); }
    std::vector<std::string> list(const std::string& key) {
        auto it = m_.values.find(key);
        if (it == m_.values.end()) return {};
        return std::move(it->second);
    }
    std::vector<Path> paths(const std::string& key) {
        std::vector<Path> out;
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
        if (*v > 65535) mismatch(key, "value out of range for a port");
        return static_cast<std::uint16_t>(*v);
    }

    // The nested subcommand's matches; the name is one of `names` or the build fails.
    std::pair<std::size_t, Matches*> sub(std::initializer_list<std::string_view> names) {
        if (!m_.subcommand)
            throw Fail{{RecordError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"}};
        std::size_t i = 0;
        for (auto n : names) {
            if (n == m_.subcommand->name) return {i, m_.subcommand.get()};
            ++i;
        }
        throw Fail{{RecordError::Kind::UnrecognizedSubcommand,
                    fmt::format("the subcommand '{}' wasn't recognized", m_.subcommand->name)}};
    }

private:
    [[noreturn]] static void mismatch(const std::string& key, std::string_view cause) {
        std::fprintf(stderr, "Mismatch between definition and access of `%s`. %.*s\n", key.c_str(),
                     static_cast<int>(cause.size()), cause.data());
        std::abort();
    }
    static std::uint64_t to_u64(const std::string& key, std::string_view s) {
        if (s.starts_with('+')) s.remove_prefix(1);
        std::uint64_t v = 0;
        if (s.empty()) mismatch(key, "not a count");
        for (char c : s) {
            if (c < '0' || c > '9') mismatch(key, "not a count");
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        return v;
    }
    Matches& m_;
};

cmd::ServeCommand serve(Fields& f) {
    auto [i, m] = f.sub({"run", "init-key"});
    Fields s(*m);
    if (i == 0) {
        cmd::ServeRun r;
        r.vault = s.opt_path("vault");
        r.key_file = s.path("key_file");
        r.policy = s.opt_path("policy");
        r.port = s.opt_port("port");
        r.ssh_agent = s.flag("ssh_agent");
        return r;
    }
    cmd::ServeInitKey k;
    k.vault = s.opt_path("vault");
    k.out = s.path("out");
    return k;
}

cmd::SshCommand ssh(Fields& f) {
    auto [i, m] = f.sub({"env", "list", "add"});
    Fields s(*m);
    if (i == 0) return cmd::SshEnv{};
    if (i == 1) return cmd::SshList{};
    cmd::SshAdd a;
    a.file = s.path("file");
    a.label = s.opt_text("label");
    a.page = s.text("page");
    a.passphrase_stdin = s.flag("passphrase_stdin");
    return a;
}

cmd::McpCommand mcp(Fields& f) {
    auto [i, m] = f.sub({"install", "doctor", "clients"});
    Fields s(*m);
    if (i == 0) {
        cmd::McpInstall r;
        r.clients = s.list("clients");
        r.secrets = s.flag("secrets");
        r.project = s.flag("project");
        r.separate = s.flag("separate");
        r.print = s.flag("print");
        r.vault = s.opt_path("vault");
        r.command = s.opt_path("command");
        return r;
    }
    if (i == 1) return cmd::McpDoctor{s.opt_path("vault")};
    return cmd::McpClients{};
}

cmd::TokensCommand tokens(Fields& f) {
    auto [i, m] = f.sub({"list", "create", "revoke", "reset-cli"});
    Fields s(*m);
    switch (i) {
        case 0:
            return cmd::TokensList{};
        case 1: {
            cmd::TokensCreate c;
            c.name = s.text("name");
            c.secrets = s.flag("secrets");
            c.namespaces = s.list("namespaces");
            return c;
        }
        case 2:
            return cmd::TokensRevoke{s.text("id")};
        default:
            return cmd::TokensResetCli{};
    }
}

std::optional<cmd::NamespaceCommand> namespace_(Matches& m) {
    if (!m.subcommand) return std::nullopt;
    Fields s(*m.subcommand);
    const std::string& name = m.subcommand->name;
    if (name == "show") return cmd::NamespaceShow{};
    if (name == "init") return cmd::NamespaceInit{s.opt_text("name")};
    if (name == "trust") return cmd::NamespaceTrust{};
    return std::nullopt;
}

cmd::MemoryCommand memory(Fields& f) {
    auto [i, m] =
        f.sub({"upsert", "search", "import", "compact", "verify", "append", "list", "read", "delete", "cleanup"});
    Fields s(*m);
    switch (i) {
        case 0: {
            cmd::MemoryUpsert u;
            u.title = s.text("title");
            u.ns = s.opt_text("ns");
            u.content = s.opt_text("content");
            u.tags = s.opt_text("tags");
            u.ttl = s.opt_count("ttl");
            u.if_match = s.opt_text("if_match");
            u.kind = s.opt_text("kind");
            u.superseded_by = s.opt_text("superseded_by");
            return u;
        }
        case 1: {
            cmd::MemorySearch q;
            q.query = s.text("query");
            q.namespaces = s.list("namespaces");
            q.limit = s.count("limit");
            return q;
        }
        case 2: {
            cmd::MemoryImport im;
            im.from = s.text("from");
            im.path = s.path("path");
            im.ns = s.opt_text("ns");
            im.dry_run = s.flag("dry_run");
            return im;
        }
        case 3: {
            cmd::MemoryCompact c;
            c.title = s.text("title");
            c.ns = s.opt_text("ns");
            c.keep = s.count("keep");
            return c;
        }
        case 4: {
            cmd::MemoryVerify v;
            v.title = s.text("title");
            v.ns = s.opt_text("ns");
            return v;
        }
        case 5: {
            cmd::MemoryAppend a;
            a.title = s.text("title");
            a.ns = s.opt_text("ns");
            a.text = s.opt_text("text");
            a.if_match = s.opt_text("if_match");
            return a;
        }
        case 6: {
            cmd::MemoryList l;
            l.ns = s.opt_text("ns");
            l.tag = s.opt_text("tag");
            return l;
        }
        case 7: {
            cmd::MemoryRead r;
            r.title = s.text("title");
            r.ns = s.opt_text("ns");
            return r;
        }
        case 8: {
            cmd::MemoryDelete d;
            d.title = s.text("title");
            d.ns = s.opt_text("ns");
            return d;
        }
        default:
            return cmd::MemoryCleanup{};
    }
}

std::optional<CliCommand> subcommand(Matches& root) {
    if (!root.subcommand) return std::nullopt;
    Matches& m = *root.subcommand;
    Fields f(m);
    const std::string& n = m.name;
    if (n == "status") return cmd::Status{};
    if (n == "search") return cmd::Search{f.text("query")};
    if (n == "read") return cmd::Read{f.text("path")};
    if (n == "create") {
        cmd::Create c;
        c.title = f.text("title");
        c.folder = f.text("folder");
        c.content = f.opt_text("content");
        return c;
    }
    if (n == "update") {
        cmd::Update u;
        u.path = f.text("path");
        u.content = f.opt_text("content");
        return u;
    }
    if (n == "list") return cmd::List{f.opt_text("folder")};
    if (n == "folders") return cmd::Folders{};
    if (n == "run") {
        cmd::Run r;
        r.env = f.list("env");
        r.env_file = f.paths("env_file");
        r.command = f.list("command");
        return r;
    }
    if (n == "inject") {
        cmd::Inject i;
        i.template_ = f.text("template");
        i.out = f.opt_path("out");
        return i;
    }
    if (n == "serve") return cmd::Serve{serve(f)};
    if (n == "ssh") return cmd::Ssh{ssh(f)};
    if (n == "audit") return cmd::Audit{f.flag("rotation")};
    if (n == "mcp") return cmd::Mcp{mcp(f)};
    if (n == "log") {
        cmd::Log l;
        l.limit = f.count("limit");
        l.client = f.opt_text("client");
        l.month = f.opt_text("month");
        return l;
    }
    if (n == "tokens") return cmd::Tokens{tokens(f)};
    if (n == "namespace") return cmd::Namespace{namespace_(m)};
    if (n == "memory") return cmd::Memory{memory(f)};
    if (n == "generate") {
        cmd::Generate g;
        g.type = f.text("type");
        g.length = f.count("length");
        g.count = f.count("count");
        g.style = f.opt_text("style");
        g.word_list = f.text("word_list");
        g.separator = f.text("separator");
        g.json = f.flag("json");
        return g;
    }
    return std::nullopt;
}

}  // namespace

std::expected<Cli, RecordError> build_parsed_command(Matches&& root) {
    Matches m = std::move(root);
    try {
        Cli cli;
        cli.subcommand = subcommand(m);
        cli.mcp = m.flags.contains("mcp");
        cli.tray = m.flags.contains("tray");
        return cli;
    } catch (const Fail& f) {
        return std::unexpected(f.error);
    }
}

ArgumentError format_record_error(const RecordError& e, std::string_view program) {
    const CommandNode tree = build_command_tree();
    const std::string usage = usage_line(tree, {std::string(program)});
    return ArgumentError{ArgumentError::Kind::Error, format_error(e.message, &usage)};
}

}  // namespace nuvrel::cli
