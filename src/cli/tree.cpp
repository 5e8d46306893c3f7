/*
 * Describes the command line as a tree of plain values: a CommandNode holds its texts, its
 * arguments and its subcommands. build_command_tree makes the root and add_subcommands fills it,
 * taking the larger subtrees from builders of their own and setting their final wording before
 * moving them in. Small factories keep the declarations short; nothing here parses input or runs a
 * command. Defaults are text whatever the argument's type, and a default told only in a help
 * string leaves default_value empty.
 */
#include "cli/tree.hpp"

#include <algorithm>

namespace nuvrel::cli {

namespace {

using VT = ValueType;
using M = Multiplicity;

// Makes an argument known by its place, so it gets no short or long name. It is required unless
// the caller says otherwise; one with a default passes false for `required`, as the type of
// `generate` does. Mind the order: here `required` comes before `def`, in opt() after it. A string
// literal put in the place of `required` would still compile, because a pointer converts to bool.
ArgSpec pos(std::string key, std::string value_name, std::string help, VT type = VT::Text, bool required = true,
            std::optional<std::string> def = std::nullopt, M mult = M::Single) {
    ArgSpec a;
    a.key = std::move(key);
    a.positional = true;
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.type = type;
    a.required = required;
    a.default_value = std::move(def);
    a.multiplicity = mult;
    return a;
}

// Makes a named option that takes a value, optional unless `required` is set. The callers pass 0
// as short_name for an option that has only a long form. The key is spelled with underscores where
// the long name has dashes, as in `key_file` and `key-file`.
ArgSpec opt(std::string key, char short_name, std::string long_name, std::string value_name, std::string help,
            VT type = VT::Text, std::optional<std::string> def = std::nullopt, bool required = false,
            M mult = M::Single) {
    ArgSpec a;
    a.key = std::move(key);
    a.short_name = short_name;
    a.long_name = std::move(long_name);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.type = type;
    a.default_value = std::move(def);
    a.required = required;
    a.multiplicity = mult;
    return a;
}

// A switch without a value: it gets no value name and no default, and no short letter can be given
// here.
ArgSpec flag(std::string key, std::string long_name, std::string help) {
    ArgSpec a;
    a.key = std::move(key);
    a.long_name = std::move(long_name);
    a.help = std::move(help);
    a.type = VT::Flag;
    return a;
}

// Subcommands are not a parameter; the builders add them to the returned node. The strings and
// arguments are taken by value and moved in, so a caller may pass temporaries or copies alike.
CommandNode command_node(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
    CommandNode c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.arguments = std::move(args);
    return c;
}

// Puts the short text and the details into one string with a blank line between them. The short
// text is copied at the time of the call, so `about` must have its final wording first; a later
// change to it would not reach the long text.
std::string with_long(const std::string& about, const char* more) {
    return about + "\n\n" + more;
}

CommandNode run_command() {
    CommandNode c = command_node("run", "Run a program with secrets in its environment, without printing them");
    c.long_about = with_long(c.about,
                             "Any --env value, --env-file value or inherited variable that is a "
                             "nuvrel://secret/<page>#<field> reference is replaced by the secret. The value exists "
                             "only inside the child process.");
    // Both options may be repeated. run_with_secret_env reads the env files first and the --env
    // values after them, so --env wins for the same name wherever it stands on the command line.
    c.arguments.push_back(opt("env", 'e', "env", "NAME=REF",
                              "NAME=nuvrel://secret/<page>?block=<label>#<field> (repeatable)", VT::Text, std::nullopt,
                              false, M::Repeatable));
    c.arguments.push_back(opt("env_file", 'f', "env-file", "FILE",
                              "dotenv-style file whose values may be references (repeatable)", VT::Path, std::nullopt,
                              false, M::Repeatable));
    // The program and its arguments form one required list, declared last and marked trailing. The
    // first word is what run_with_secret_env looks up on PATH; the whole list becomes the
    // program's argv.
    ArgSpec command =
        pos("command", "COMMAND", "The program and its arguments", VT::OsWord, true, std::nullopt, M::List);
    command.trailing = true;
    c.arguments.push_back(std::move(command));
    return c;
}

CommandNode inject_command() {
    CommandNode c = command_node("inject", "Fill a template's nuvrel://secret references and print or write it");
    c.long_about = with_long(c.about,
                             "Reads the template from a file ('-' for stdin). Writes to stdout, or with --out to a "
                             "file only the current user can read.");
    // The template has no default, so standard input has to be asked for with "-". It is declared
    // as text, while the output, which is just a file, is a path.
    c.arguments = {pos("template", "TEMPLATE", "Template file, or '-' for stdin"),
                   opt("out", 'o', "out", "OUT", "Write here (owner-only permissions) instead of stdout", VT::Path)};
    return c;
}

ArgSpec serve_vault() {
    // Shared by `serve run` and `serve init-key`, so that both describe the same fallback. Each
    // call returns a new ArgSpec that the caller can move into its node.
    return opt("vault", 0, "vault", "VAULT", "Vault directory (default: NUVREL_VAULT_DIR, else ~/Nuvrel)", VT::Path);
}

CommandNode serve_command() {
    // The empty `about` is filled in by add_subcommands. The same holds for the `ssh` and `mcp`
    // nodes below.
    CommandNode c = command_node("serve", "");
    CommandNode run = command_node("run", "Serve the vault: unlock from the key file, decide requests by the policy");
    run.long_about = with_long(run.about, "The key file's passphrase is read from NUVREL_SERVE_PASSPHRASE.");
    // Only the key file is required. The fallbacks for the policy and the port depend on the
    // vault, so they are told in the help and default_value stays empty.
    run.arguments = {
        serve_vault(),
        opt("key_file", 0, "key-file", "KEY_FILE", "Key file made by `nuvrel serve init-key`", VT::Path, std::nullopt,
            true),
        opt("policy", 0, "policy", "POLICY", "Policy file (default: <vault>/.securenotes/policy.toml)", VT::Path),
        opt("port", 0, "port", "PORT", "Port on 127.0.0.1 (default: the vault's local_api_port)", VT::Port),
        flag("ssh_agent", "ssh-agent", "Also serve the SSH agent")};
    CommandNode init =
        command_node("init-key",
                     "Make a key file: reads the vault password from stdin, wraps the master key with the "
                     "passphrase in NUVREL_SERVE_PASSPHRASE, writes it owner-only");
    // The `--out` file written here is what `serve run` takes as `--key-file`, and neither has a
    // fallback: the user has to name it both times.
    init.arguments = {serve_vault(),
                      opt("out", 0, "out", "OUT", "Where to write the key file", VT::Path, std::nullopt, true)};
    c.subcommands = {std::move(run), std::move(init)};
    return c;
}

CommandNode ssh_command() {
    CommandNode c = command_node("ssh", "");
    c.subcommands.push_back(
        command_node("env", "Print the shell line that points ssh at the agent (eval \"$(nuvrel ssh env)\")"));
    c.subcommands.push_back(command_node("list", "List the keys the agent offers (public halves and where they live)"));
    // The label's default depends on the file given, so it appears only in the help. The page's
    // default is fixed and stands twice, in the help and as default_value; the two must change
    // together.
    c.subcommands.push_back(command_node(
        "add", "Store an OpenSSH private key file in the vault for the agent",
        {pos("file", "FILE", "Path to the private key (its .pub, if present, is stored too)", VT::Path),
         opt("label", 0, "label", "LABEL", "Label for the secret block (default: the file name)"),
         opt("page", 0, "page", "PAGE", "Page the key goes on, under ai/ (default: ssh-keys)", VT::Text, "ssh-keys"),
         flag("passphrase_stdin", "passphrase-stdin", "Read the key's passphrase from stdin and store it alongside")}));
    return c;
}

CommandNode mcp_command() {
    CommandNode c = command_node("mcp", "");
    CommandNode install = command_node("install", "Write this app's MCP server into one or more clients' config files");
    install.long_about = with_long(
        install.about,
        "By default every tool on this machine shares one token: it is issued once, written into each named client, "
        "and refreshed in every other config that carried the previous shared token or a token the vault no longer "
        "knows. --separate gives the named clients a token of their own.");
    // The clients are a required list, so at least one has to be named. The fallbacks of --vault
    // and --command are known only at run time, the open vault and the running binary, and are
    // therefore given in the help alone.
    install.arguments = {
        pos("clients", "CLIENTS", "One or more of: claude-code, claude-desktop, cursor, windsurf, gemini-cli, codex",
            VT::Text, true, std::nullopt, M::List),
        flag("secrets", "secrets", "Use the Secrets token (can decrypt, with approval) instead of the Notes token"),
        flag("project", "project",
             "Write the project-scoped config in the current directory (claude-code, cursor); a project token is "
             "always its own, limited to that project's memory"),
        flag("separate", "separate", "A token of its own for each named client, instead of the shared one"),
        flag("print", "print", "Print the config instead of writing it; the token is masked"),
        opt("vault", 0, "vault", "VAULT", "The vault to register the token in (default: the vault the app has open)",
            VT::Path),
        opt("command", 0, "command", "COMMAND",
            "The Nuvrel binary to write into the configs (default: this one); for a build that is not the installed "
            "app",
            VT::Path)};
    c.subcommands.push_back(std::move(install));
    // This --vault is declared anew instead of shared with `install`, because its help speaks of
    // checking where the other speaks of registering a token.
    c.subcommands.push_back(
        command_node("doctor", "Check every AI tool's config on this machine against the open vault",
                     {opt("vault", 0, "vault", "VAULT",
                          "The vault to check against (default: the vault the app has open)", VT::Path)}));
    c.subcommands.push_back(command_node("clients", "List supported clients and where each one's config lives"));
    return c;
}

CommandNode generate_command() {
    // The type may be left out and is then `password`. The one length default of 20 serves every
    // type, although its unit changes from characters to digits or syllables. The style has no
    // default_value here; default_memorable_style() in shared.cpp returns `pronounceable`.
    return command_node(
        "generate", "Generate passwords, passphrases, PINs, or UUIDs",
        {pos("type", "TYPE", "Type: password, passphrase, memorable, pin, uuid", VT::Text, false, "password"),
         opt("length", 'l', "length", "LENGTH", "Length (password) or digits (pin) or syllables (memorable)", VT::Count,
             "20"),
         opt("count", 'c', "count", "COUNT", "Number of values to generate", VT::Count, "1"),
         opt("style", 's', "style", "STYLE", "Memorable style: pronounceable or pattern"),
         opt("word_list", 'w', "word-list", "WORD_LIST", "Word list for passphrase: eff or bip39", VT::Text, "eff"),
         opt("separator", 0, "separator", "SEPARATOR", "Separator for passphrase", VT::Text, "-"),
         flag("json", "json", "Output as JSON")});
}

}  // namespace

// Looks only at direct children and needs the exact name, case included: `mem` does not find
// `memory`. Without a match the result is null. The pointer leads into this node's vector, so it
// lasts only while the tree lives and no subcommand is added to that vector.
const CommandNode* CommandNode::find_subcommand(std::string_view word) const {
    for (const auto& s : subcommands)
        if (s.name == word) return &s;
    return nullptr;
}

// Switches count as options, since they are not positional: `audit` with its single --rotation
// gives true, `search` with only a query gives false. Options of subcommands are not looked at, so
// `serve` itself gives false.
bool CommandNode::has_options() const {
    return std::any_of(arguments.begin(), arguments.end(), [](const ArgSpec& a) { return !a.positional; });
}

// Appends to the node it is given and returns that same node, leaving `about` to the caller.
// Calling it twice on one node would list each subcommand twice. The four entries pair with the
// four handlers in tokens_command, so a new one needs a branch there as well.
CommandNode& build_tokens_command(CommandNode& node) {
    node.subcommands.push_back(command_node("list", "List registered clients (names, scopes, hints; never tokens)"));
    // Built on its own because opt() has no parameter for comma_split. With that and
    // M::Repeatable, several namespaces can be given in one value or by repeating the option.
    ArgSpec namespaces = opt("namespaces", 0, "namespaces", "NAMESPACES",
                             "Restrict memory access to these namespaces (comma-separated; default: all)", VT::Text,
                             std::nullopt, false, M::Repeatable);
    namespaces.comma_split = true;
    node.subcommands.push_back(
        command_node("create", "Mint a token for a new named client and print it once",
                     {pos("name", "NAME", "A name you will recognise in Settings, e.g. \"Deploy script\""),
                      flag("secrets", "secrets", "Secrets scope (can decrypt, with approval) instead of Notes"),
                      std::move(namespaces)}));
    node.subcommands.push_back(
        command_node("revoke", "Revoke a client by id (from `nuvrel tokens list`)", {pos("id", "ID", "")}));
    node.subcommands.push_back(
        command_node("reset-cli", "Forget this CLI's own token so the next command registers a new one"));
    return node;
}

// The name for `init` is optional because the namespace resolved for the directory can stand in
// for it. `show` is the default of this group, so add_subcommands does not make a subcommand
// mandatory here.
CommandNode& build_namespace_command(CommandNode& node) {
    node.subcommands.push_back(command_node("show", "Print the resolved namespace and where it came from (default)"));
    node.subcommands.push_back(
        command_node("init", "Write a `.nuvrel` marker in the current directory pinning the namespace",
                     {pos("name", "NAME", "Namespace to pin (default: the currently resolved one)", VT::Text, false)}));
    node.subcommands.push_back(command_node(
        "trust",
        "Accept the `.nuvrel` marker found from the current directory upward, so that it decides the namespace "
        "on this machine. A marker that arrived with a clone is ignored until it is accepted, because it could "
        "point an agent session at another project's memory"));
    return node;
}

CommandNode& build_memory_command(CommandNode& node) {
    const std::string long_ns = "Namespace (default: resolved for the current directory, see `nuvrel namespace`)";
    const std::string short_ns = "Namespace (default: resolved for the current directory)";
    // These three make a new ArgSpec on each call, since every subcommand owns its arguments. The
    // namespace help is a parameter because some subcommands point to `nuvrel namespace` and
    // others use the shorter text.
    auto ns = [](const std::string& help) { return opt("ns", 0, "ns", "NS", help); };
    auto title = [] { return pos("title", "TITLE", "Memory title"); };
    auto if_match = [] {
        return opt("if_match", 0, "if-match", "IF_MATCH",
                   "Only if the memory is still at this etag (from `nuvrel memory read`)");
    };
    // The TTL has no default_value, because 0 already has a meaning of its own, permanent; leaving
    // the option out must stay distinct from giving 0. Content is not required either, as it can
    // come from standard input.
    node.subcommands.push_back(command_node(
        "upsert", "Create or update a memory",
        {title(), ns(long_ns), opt("content", 'c', "content", "CONTENT", "Content (reads from stdin if not provided)"),
         opt("tags", 't', "tags", "TAGS", "Comma-separated tags"),
         opt("ttl", 0, "ttl", "TTL", "Time-to-live in hours (0 = permanent)", VT::Count), if_match(),
         opt("kind", 0, "kind", "KIND", "Kind: episodic, semantic or procedural"),
         opt("superseded_by", 0, "superseded-by", "SUPERSEDED_BY", "Title of the memory that replaces this one")}));
    // The same option as in `tokens create`, with its own help: there it limits what a new client
    // may reach, here it narrows a single search.
    ArgSpec namespaces = opt("namespaces", 0, "namespaces", "NAMESPACES",
                             "Limit to these namespaces (comma-separated; default: all you may use)", VT::Text,
                             std::nullopt, false, M::Repeatable);
    namespaces.comma_split = true;
    node.subcommands.push_back(command_node("search", "Search memory pages across namespaces",
                                            {pos("query", "QUERY", "Search terms"), std::move(namespaces),
                                             opt("limit", 'l', "limit", "LIMIT", "Max hits", VT::Count, "20")}));
    // The source format is an option and still required, so leaving out --from is an error instead
    // of a guess from the path.
    node.subcommands.push_back(command_node(
        "import", "Import another tool's memory (mem0, letta, zep, claude-md, cursor-rules)",
        {opt("from", 0, "from", "FROM", "Source format", VT::Text, std::nullopt, true),
         pos("path", "PATH", "File to import; for cursor-rules, a directory of .mdc files is accepted", VT::Path),
         ns(short_ns), flag("dry_run", "dry-run", "Show what would be written and stop")}));
    node.subcommands.push_back(
        command_node("compact", "Move older sections of a memory into an archive page",
                     {title(), ns(short_ns),
                      opt("keep", 0, "keep", "KEEP", "How many newest `## ` sections stay", VT::Count, "10")}));
    node.subcommands.push_back(
        command_node("verify", "Confirm a memory is still true (sets verified_on to now)", {title(), ns(long_ns)}));
    // Short letters belong to one subcommand only: -t is the text here, the tags in `upsert` and a
    // single tag in `list`.
    node.subcommands.push_back(command_node(
        "append", "Append text to the end of a memory (creates it if missing)",
        {title(), ns(long_ns), opt("text", 't', "text", "TEXT", "Text to append (reads from stdin if not provided)"),
         if_match()}));
    node.subcommands.push_back(command_node("list", "List memories in a namespace",
                                            {ns(long_ns), opt("tag", 't', "tag", "TAG", "Filter by tag")}));
    node.subcommands.push_back(command_node("read", "Read a specific memory", {title(), ns(long_ns)}));
    node.subcommands.push_back(command_node("delete", "Delete a memory", {title(), ns(long_ns)}));
    node.subcommands.push_back(command_node("cleanup", "Trigger TTL cleanup"));
    return node;
}

// Fills the root in a fixed order and returns it. Groups are built as local nodes and moved in
// when complete, because a reference to an element already in the vector could be left dangling by
// the next push_back.
CommandNode& add_subcommands(CommandNode& root) {
    auto& s = root.subcommands;
    s.push_back(command_node("status", "Show vault / API status"));
    s.push_back(command_node("search", "Search pages", {pos("query", "QUERY", "Search query")}));
    s.push_back(command_node("read", "Read a page by path", {pos("path", "PATH", "Relative page path")}));
    // A new page is named by its title and folder, while `read` and `update` take the path of an
    // existing one. The folder falls back to `general` here; in `list` it has no default, since
    // leaving it out means no filter.
    s.push_back(
        command_node("create", "Create a new page",
                     {pos("title", "TITLE", "Page title"),
                      opt("folder", 'f', "folder", "FOLDER", "Folder (default: general)", VT::Text, "general"),
                      opt("content", 'c', "content", "CONTENT", "Content (reads from stdin if not provided)")}));
    s.push_back(
        command_node("update", "Update a page's content",
                     {pos("path", "PATH", "Relative page path"),
                      opt("content", 'c', "content", "CONTENT", "New content (reads from stdin if not provided)")}));
    s.push_back(command_node("list", "List pages (optionally filtered by folder)",
                             {opt("folder", 'f', "folder", "FOLDER", "Filter by folder")}));
    s.push_back(command_node("folders", "List folders"));
    s.push_back(run_command());
    s.push_back(inject_command());

    // serve_command leaves the texts of the group empty; they are set here, together with the rule
    // that `serve` alone is not a complete command.
    CommandNode serve = serve_command();
    serve.about = "Run the local API without the desktop app (key-file unlock, policy file)";
    serve.subcommand_required = true;
    s.push_back(std::move(serve));

    CommandNode ssh = ssh_command();
    ssh.about = "SSH agent: point ssh at the vault's keys";
    ssh.subcommand_required = true;
    s.push_back(std::move(ssh));

    s.push_back(
        command_node("audit", "Report secret material stored unencrypted anywhere in the vault",
                     {flag("rotation", "rotation", "Instead, list stored passwords older than the rotation limit")}));

    CommandNode mcp = mcp_command();
    mcp.about = "Connect an MCP client (Claude Code, Cursor, Codex, ...) to this vault";
    mcp.subcommand_required = true;
    s.push_back(std::move(mcp));

    // The limit always has a value, 50 if none is given, while the client and the month stay empty
    // unless the user names them.
    s.push_back(command_node(
        "log", "Show API activity: which client did what, and when",
        {opt("limit", 'l', "limit", "LIMIT", "How many entries (newest first)", VT::Count, "50"),
         opt("client", 0, "client", "CLIENT", "Only this client id (from `nuvrel tokens list`)"),
         opt("month", 0, "month", "MONTH", "A whole month, YYYY-MM, instead of the most recent entries")}));

    // The root's wording wins over whatever a subtree builder put on its node.
    CommandNode tokens = command_node("tokens", "");
    build_tokens_command(tokens);
    tokens.about = "List, create or revoke the named clients that may call the API";
    tokens.subcommand_required = true;
    s.push_back(std::move(tokens));

    // subcommand_required is left alone here, unlike in the groups around it, because plain
    // `nuvrel namespace` is a valid command that means `show`.
    CommandNode ns = command_node("namespace", "");
    build_namespace_command(ns);
    ns.about = "Show or pin the agent memory namespace for the current directory";
    s.push_back(std::move(ns));

    CommandNode memory = command_node("memory", "");
    build_memory_command(memory);
    memory.about = "Manage agent memory store";
    memory.subcommand_required = true;
    s.push_back(std::move(memory));

    s.push_back(generate_command());
    return root;
}

// The root does not require a subcommand: started without one, the process can go on to the
// desktop application. The switch `--mcp` goes into the arguments and the group `mcp` into the
// subcommands, so the shared name does not clash, and find_subcommand("mcp") returns the group.
CommandNode build_command_tree() {
    CommandNode root = command_node("nuvrel", "");
    add_subcommands(root);
    root.arguments.push_back(flag("mcp", "mcp", "Run as MCP server (JSON-RPC over stdio)"));
    root.arguments.push_back(flag("tray", "tray", "Start in tray-only mode (no main window)"));
    root.about = "Nuvrel vault CLI";
    root.version = kVersion;
    return root;
}

}  // namespace nuvrel::cli
