/*
 * Carries out the mcp subcommands: installing entries, checking them and listing the supported
 * clients. An install settles the selection, the binary and the folders first, then either prints
 * the entries or finds the vault, registers a client there and writes its token into the config
 * files. Registration has to precede the port lookup, which needs a token the running app knows.
 * Project and separate installs give each tool its own token, while the default shares one and
 * retires the shared tokens before it. The doctor compares the same scan of the files with the
 * vault's registry and with the app's answers. Errors travel up as text.
 */
#include "cli/mcp_install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>

#include "api_client/client.hpp"
#include "api_client/mcp_entry.hpp"
#include "base/utf8.hpp"
#include "cli/shared.hpp"
#include "cli/vault_dir.hpp"
#include "memory/namespace.hpp"
#include "platform/paths.hpp"
#include "vault/clients.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::cli {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

namespace {

// Passed to the merges in place of a token, so a printed entry is built by the same code as an
// installed one.
constexpr std::string_view kTokenPlaceholder = "<NUVREL_API_TOKEN>";

// Written by length, since a view need not end in a zero byte. The flush lets the doctor's
// finished lines appear while it waits for the app's next answer.
void out(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

std::string supported_list() {
    std::string s;
    for (McpClientKind k : kMcpClientKinds) {
        if (!s.empty()) s += ", ";
        s += mcp_client_id(k);
    }
    return s;
}

std::expected<McpFolders, std::string> folders() {
    auto home = platform::home_dir();
    if (!home) return Fail(std::string("No home dir"));
    auto roaming = platform::config_home();
    if (!roaming) return Fail(std::string("No config dir"));
    std::error_code ec;
    // The working folder may have been removed since the shell entered it; the error_code form
    // reports that as text instead of throwing.
    fs::path cwd = fs::current_path(ec);
    if (ec) return Fail(base::IoError::from_error_code(ec).to_string());
    return McpFolders{*home, *roaming, std::move(cwd)};
}

std::expected<fs::path, std::string> command_path(const std::optional<fs::path>& given) {
    std::error_code ec;
    if (given) {
        // A missing path and a folder both give false here and share one message, so the error
        // code is not looked at.
        if (!fs::is_regular_file(*given, ec)) return Fail(fmt::format("--command {} is not a file", path_text(*given)));
        return *given;
    }
    // On Linux this link names the running binary by its full path, however the command was typed,
    // so the entry does not depend on the folder a client starts it from.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail("cannot locate this binary: " + base::IoError::from_error_code(ec).to_string());
    return exe;
}

std::expected<fs::path, std::string> locate_vault(const std::optional<fs::path>& given) {
    if (given) return *given;
    return find_vault_dir();
}

// Called before the registry is used, so a mistyped --vault ends here and no client is registered.
// It only asks whether the file exists and does not read it.
std::expected<void, std::string> check_vault(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / ".securenotes" / "config.json", ec))
        return Fail(
            fmt::format("No vault at {}. Open the vault in Nuvrel once, or pass --vault <dir>.", path_text(dir)));
    return {};
}

vault::ClientScope scope_of(const cmd::McpInstall& c) {
    return c.secrets ? vault::ClientScope::Secrets : vault::ClientScope::Notes;
}

std::expected<void, std::string> print_entries(const cmd::McpInstall& c, const std::vector<McpClientKind>& selection,
                                               const McpServerTarget& target, const McpFolders& dirs) {
    for (McpClientKind client : selection) {
        // Merging into empty text gives a file with nothing but our entry, which the user can copy
        // from.
        auto text = client == McpClientKind::Codex ? merge_toml_mcp_config("", target, kTokenPlaceholder)
                                                   : merge_json_mcp_config("", client, target, kTokenPlaceholder);
        if (!text) return Fail(text.error());
        out(text->view());
        out("\n");
        auto path = mcp_client_table(client, c.project, dirs);
        if (!path) return Fail(path.error());
        out(fmt::format("\nReplace {} with a {} token from Nuvrel > Settings > API. File: {}\n", kTokenPlaceholder,
                        vault::scope_text(scope_of(c)), path_text(*path)));
    }
    return {};
}

// The entries' target, with the port of the running API that accepts a client just registered;
// that client, which no file will name, is taken back when there is no port to name.
std::expected<McpServerTarget, std::string> target_for(const fs::path& command, const fs::path& vault,
                                                       const vault::RegisteredClient& reg) {
    // The configured port serves both as the hint for finding the running API and as the second
    // input to the choice of port.
    const std::uint16_t setting = vault::read_config(vault).local_api_port;
    auto port =
        api_client::mcp_entry_port(api_client::running_api_port(setting, reg.token.view(), reg.client.id), setting);
    if (port) return McpServerTarget{command, *port};
    // If the client cannot be taken back either, the message carries both errors and the client's
    // name, so the user can find it in the vault.
    if (auto r = vault::revoke_client_and_grants(vault, reg.client.id); !r)
        return Fail(fmt::format("{}; the client \"{}\" registered for it stays: {}", port.error(), reg.client.name,
                                r.error().to_string()));
    return Fail(port.error());
}

std::expected<void, std::string> install_own_tokens(const cmd::McpInstall& c,
                                                    const std::vector<McpClientKind>& selection,
                                                    const fs::path& command, const McpFolders& dirs,
                                                    const fs::path& vault) {
    // The target is worked out once, with the first client's token, and reused for the rest. A
    // failure at a later client leaves the earlier ones installed and working, since each has its
    // own token.
    std::optional<McpServerTarget> target;
    std::vector<std::string> namespaces;
    // A project token is limited to the project's namespace and "global". A non-empty list is also
    // how the doctor and plan_shared_token_refresh recognise a project token, so a user-wide one
    // must keep it empty.
    if (c.project) namespaces = {memory::resolve_agent_namespace().ns, "global"};
    const vault::ClientScope scope = scope_of(c);
    for (McpClientKind client : selection) {
        // No kind is passed, so a later shared install does not count this client among the shared
        // ones it revokes.
        auto reg = vault::register_api_client(vault, vault::client_display_name(mcp_client_id(client)), scope,
                                              namespaces, std::nullopt);
        if (!reg)
            return Fail(
                fmt::format("Cannot register {} as an API client: {}", mcp_client_id(client), reg.error().to_string()));
        if (!target) {
            auto t = target_for(command, vault, *reg);
            if (!t) return Fail(t.error());
            target = std::move(*t);
        }
        auto path = write_mcp_client_config(client, c.project, *target, reg->token.view(), dirs);
        // Wiped before the result is checked, so a failed write clears the token too. The message
        // below needs only the client's name.
        reg->token.wipe();
        if (!path) return Fail(path.error());
        out(fmt::format("Added Nuvrel to {} as client \"{}\" ({} scope, its own token). Restart {} to pick it up.\n",
                        path_text(*path), reg->client.name, vault::scope_text(scope), mcp_client_id(client)));
    }
    return {};
}

std::expected<void, std::string> install_shared_token(const cmd::McpInstall& c,
                                                      const std::vector<McpClientKind>& selection,
                                                      const fs::path& command, const McpFolders& dirs,
                                                      const fs::path& vault) {
    // The registry has to be read before the new client is registered. The plan lists every shared
    // client in it for revocation, and read afterwards it would include the one just made.
    auto registry = vault::load_client_registry(vault);
    if (!registry) return Fail("Cannot read the client registry: " + registry.error().to_string());
    const std::vector<McpConfigEntry> entries = scan_mcp_config_entries(dirs.home, dirs.roaming);
    const SharedTokenPlan plan = plan_shared_token_refresh(registry->clients, entries, selection);
    const vault::ClientScope scope = scope_of(c);
    // The kind "shared" is what lets the next shared install find this client and retire it.
    auto reg = vault::register_api_client(vault, vault::client_display_name("AI tools"), scope, {}, "shared");
    if (!reg) return Fail("Cannot register the shared client: " + reg.error().to_string());
    auto target = target_for(command, vault, *reg);
    if (!target) return Fail(target.error());

    // The new client stands before any file names it, and the old ones go only once every file
    // holds the new token: a failure midway leaves both usable.
    std::vector<std::string> written;
    // Selected clients without a user-wide entry get a new one here; the rest is left to the plan.
    // Say claude-code and cursor are selected while claude-code and codex hold the old shared
    // token: cursor is written here, claude-code and codex are refreshed below, and then the old
    // client is revoked. Codex is included although nobody named it, because its token is about to
    // stop working.
    for (McpClientKind client : selection) {
        // An entry under a project does not count, so a client known only from there still gets
        // its user-wide entry.
        const bool found = std::any_of(entries.begin(), entries.end(),
                                       [&](const McpConfigEntry& e) { return e.client == client && !e.project; });
        if (found) continue;
        auto path = write_mcp_client_config(client, false, *target, reg->token.view(), dirs);
        if (!path) return Fail(path.error());
        written.push_back(fmt::format("{} ({})", mcp_client_id(client), path_text(*path)));
    }
    // The plan holds indexes into `entries`, so that vector must stay as it was when the plan was
    // made.
    for (std::size_t i : plan.refresh) {
        auto path = refresh_mcp_config_entry(entries[i], *target, reg->token.view());
        if (!path) return Fail(path.error());
        written.push_back(describe_mcp_config_entry(entries[i]));
    }
    // The last file has been written, and what follows uses only the client's name and hint.
    reg->token.wipe();
    std::size_t retired = 0;
    for (const auto& id : plan.shared_ids) {
        auto removed = vault::revoke_client_and_grants(vault, id);
        if (!removed) return Fail("Cannot retire the previous shared token: " + removed.error().to_string());
        // A client that was already gone is not an error; it is just left out of the count.
        if (*removed) ++retired;
    }

    std::string text = fmt::format("One shared {} token, client \"{}\" ({}), registered in {}.\n",
                                   vault::scope_text(scope), reg->client.name, reg->client.hint, path_text(vault));
    text += "Written to:\n";
    for (const auto& w : written) text += fmt::format("  {}\n", w);
    for (std::size_t i : plan.kept)
        text += fmt::format("  kept as is: {} (a token of its own)\n", describe_mcp_config_entry(entries[i]));
    if (retired > 0) text += fmt::format("Retired {} previous shared token(s).\n", retired);
    text +=
        "Restart each tool to pick the token up. A Claude Code session that was open during this install may write "
        "its old copy of ~/.claude.json back on exit; run `nuvrel mcp doctor` afterwards to check.\n";
    out(text);
    return {};
}

std::expected<void, std::string> install(const cmd::McpInstall& c) {
    // What can fail without leaving a trace comes first: names, binary, folders, and then the
    // vault. Only after that is a client registered.
    auto selection = select_mcp_clients(c.clients);
    if (!selection) return Fail(selection.error());
    auto command = command_path(c.command);
    if (!command) return Fail(command.error());
    auto dirs = folders();
    if (!dirs) return Fail(dirs.error());
    // Printing looks for no vault and asks no app, so the default port is used and nothing is
    // registered or written.
    if (c.print) return print_entries(c, *selection, McpServerTarget{*command, vault::kDefaultApiPort}, *dirs);

    auto vault = locate_vault(c.vault);
    if (!vault) return Fail(vault.error());
    if (auto ok = check_vault(*vault); !ok) return Fail(ok.error());
    // --project takes this path even without --separate, because the shared token is registered
    // without namespaces and could not be limited to one project.
    if (c.project || c.separate) return install_own_tokens(c, *selection, *command, *dirs, *vault);
    return install_shared_token(c, *selection, *command, *dirs, *vault);
}

enum class Answer { None, Refused, Accepted };

// The listener is checked before the token goes out: a port held by another user's program
// gets nothing and counts as no answer.
Answer ask_app(std::uint16_t port, std::string_view token) {
    api_client::Request request;
    request.method = api_client::Method::Get;
    request.port = port;
    request.path = "/api/status";
    request.token = token;
    // The doctor asks once per entry, one after another, so this limit bounds the wait for each
    // entry when nothing answers.
    request.timeout_seconds = 2;
    auto reply = api_client::send(request);
    if (!reply) return Answer::None;
    // Only 401 means refused; a reply with any other status counts as accepted.
    return reply->status == 401 ? Answer::Refused : Answer::Accepted;
}

// The view may point into the client's own string, so the client must outlive it. A client without
// a kind is shown as "own".
std::string_view kind_text(const vault::ClientToken& c) {
    return c.kind ? std::string_view(*c.kind) : std::string_view("own");
}

// Compares three sources: the vault's registry, the config files and the running app. A token can
// be known to the vault and still be refused by the app, so both findings are shown for each
// entry. It only reports: no client is registered or revoked here, and no config file is
// rewritten.
std::expected<void, std::string> doctor(const cmd::McpDoctor& d) {
    auto vault = locate_vault(d.vault);
    if (!vault) return Fail(vault.error());
    auto dirs = folders();
    if (!dirs) return Fail(dirs.error());
    if (auto ok = check_vault(*vault); !ok) return Fail(ok.error());
    auto registry = vault::load_client_registry(*vault);
    if (!registry) return Fail("Cannot read the client registry: " + registry.error().to_string());
    const vault::VaultConfig cfg = vault::read_config(*vault);
    const std::uint16_t port = cfg.local_api_port;

    out(fmt::format("Vault: {}\nLocal API: port {}, {}\n\n", path_text(*vault), port,
                    cfg.local_api_enabled.value_or(false) ? "enabled" : "not enabled"));
    std::string text = "Tokens the vault knows:\n";
    for (const auto& c : registry->clients) {
        const std::string_view scope = c.scope == vault::ClientScope::Secrets ? "secrets" : "notes";
        text += fmt::format("  {}  {}  {}  {}\n", pad(c.hint, 12), pad(scope, 8), pad(kind_text(c), 7), c.name);
    }
    if (registry->clients.empty()) text += "  none\n";
    text += "\nConfig files on this machine:\n";
    // Printed before the app is asked anything, so the registry part is on screen while the
    // answers come in.
    out(text);

    const std::vector<McpConfigEntry> entries = scan_mcp_config_entries(dirs->home, dirs->roaming);
    std::vector<std::string> carried;
    std::size_t unknown = 0;
    bool answered = false;
    for (const auto& e : entries) {
        const auto owner = vault::find_client_by_token(registry->clients, e.token.view());
        std::string standing;
        if (!owner) {
            standing = "NOT KNOWN to this vault";
            ++unknown;
        } else {
            // A shared token found in three files adds its id three times. That does no harm,
            // since the list is only searched for membership later.
            carried.push_back(owner->id);
            // The kind is tested before the namespaces, so a shared client is named as such
            // whatever else it holds. A client without a kind compares unequal and falls through
            // to the other two cases.
            if (owner->kind == "shared")
                standing = "shared token";
            else if (!owner->namespaces.empty())
                standing = fmt::format("project token ({})", owner->name);
            else
                standing = fmt::format("own token ({})", owner->name);
        }
        const Answer answer = ask_app(port, e.token.view());
        // One answer of either kind is enough: a refusal also shows that the app is running.
        answered = answered || answer != Answer::None;
        const std::string_view said = answer == Answer::None      ? "app not answering"
                                      : answer == Answer::Refused ? "app refuses it"
                                                                  : "app accepts it";
        out(fmt::format("  {}  {}  {}  {}\n", pad(vault::token_hint(e.token.view()), 12), pad(standing, 26),
                        pad(said, 18), describe_mcp_config_entry(e)));
    }
    text = entries.empty() ? "  none hold a nuvrel entry\n\n" : "\n";

    std::string loose;
    for (const auto& c : registry->clients) {
        // A client is listed only if none of the scanned files holds its token. Those of kind
        // "extension" are left out even then, so their absence from the files is not reported.
        if (c.kind == "extension" || std::find(carried.begin(), carried.end(), c.id) != carried.end()) continue;
        loose += fmt::format("  {}  {}\n", pad(c.hint, 12), c.name);
    }
    if (!loose.empty())
        text += "Tokens no config file here carries (in use elsewhere, or left over; revoke in Settings if not):\n" +
                loose + "\n";
    if (!answered)
        text += fmt::format(
            "Nuvrel did not answer on port {}: open the app and unlock the vault, then run this again.\n", port);
    // The all-clear is printed only when at least one entry was found and every one has an owner
    // in the registry; with no entries neither message appears.
    if (unknown > 0)
        text += fmt::format(
            "{} config file(s) hold a token this vault does not know. Fix them in one go:\n  nuvrel mcp install "
            "claude-code claude-desktop --secrets\n(name every tool you use; each one then shares the same token).\n",
            unknown);
    else if (!entries.empty())
        text += "Every config file holds a token this vault knows.\n";
    out(text);
    return {};
}

std::expected<void, std::string> list_clients() {
    auto dirs = folders();
    if (!dirs) return Fail(dirs.error());
    std::string text;
    for (McpClientKind client : kMcpClientKinds) {
        // The user-wide lookup yields a path for each kind, so it is dereferenced directly below.
        // The project lookup fails for clients without such a file, and that error is shown as
        // "-".
        const auto user = mcp_client_table(client, false, *dirs);
        const auto project = mcp_client_table(client, true, *dirs);
        text += fmt::format("{} user: {}  project: {}\n", pad(mcp_client_id(client), 15), path_text(*user),
                            project ? path_text(*project) : std::string("-"));
    }
    out(text);
    return {};
}

}  // namespace

// Names are matched after trimming and lowercasing, so " Cursor " selects cursor. The first
// unknown name fails the whole list, before any file is touched. An empty list gives an empty
// selection, with which a shared install only refreshes entries already there.
std::expected<std::vector<McpClientKind>, std::string> select_mcp_clients(const std::vector<std::string>& names) {
    std::vector<McpClientKind> selection;
    for (const auto& name : names) {
        std::string key(base::utf8::trim(name));
        // Only A to Z are changed, by hand, so the result does not depend on the locale and other
        // bytes pass through unaltered.
        std::transform(key.begin(), key.end(), key.begin(),
                       [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
        auto hit = std::find_if(kMcpClientKinds.begin(), kMcpClientKinds.end(),
                                [&](McpClientKind k) { return !key.empty() && mcp_client_id(k) == key; });
        if (hit == kMcpClientKinds.end())
            return Fail(fmt::format("Unknown client '{}'. Supported: {}", name, supported_list()));
        // Repeats are dropped and the first position kept: cursor, codex, Cursor gives cursor,
        // codex. A repeat left in would make a separate install register two clients for one tool.
        if (std::find(selection.begin(), selection.end(), *hit) == selection.end()) selection.push_back(*hit);
    }
    return selection;
}

// Puts the index of each entry into exactly one of two lists and changes nothing itself. Say entry
// 0 holds an unknown token, entry 1 cursor's own token and entry 2 a project token. With cursor
// selected, 0 and 1 are refreshed and 2 is kept; with nothing selected, only 0 is refreshed.
SharedTokenPlan plan_shared_token_refresh(const std::vector<vault::ClientToken>& clients,
                                          const std::vector<McpConfigEntry>& entries,
                                          const std::vector<McpClientKind>& selection) {
    SharedTokenPlan plan;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto owner = vault::find_client_by_token(clients, entries[i].token.view());
        // This stands for a token the vault does not know, which is of no use to it, and for a
        // shared one, which is about to be revoked. Neither depends on the selection.
        bool refresh = true;
        if (owner && owner->kind != "shared") {
            // A token limited to namespaces stays even when its client is selected, since the
            // shared one would lift that limit.
            if (!owner->namespaces.empty())
                refresh = false;
            else
                refresh = std::find(selection.begin(), selection.end(), entries[i].client) != selection.end();
        }
        (refresh ? plan.refresh : plan.kept).push_back(i);
    }
    // Every shared client is listed, including one whose token no scanned file holds, so leftovers
    // are retired too.
    for (const auto& c : clients)
        if (c.kind == "shared") plan.shared_ids.push_back(c.id);
    return plan;
}

std::expected<void, std::string> install_mcp_clients(const cmd::Mcp& record) {
    return std::visit(
        [](const auto& c) -> std::expected<void, std::string> {
            using T = std::decay_t<decltype(c)>;
            // One branch per subcommand type. The assertion depends on T, so it fires only when a
            // type reaches the last branch: a subcommand added without a handler stops the build.
            if constexpr (std::is_same_v<T, cmd::McpInstall>)
                return install(c);
            else if constexpr (std::is_same_v<T, cmd::McpDoctor>)
                return doctor(c);
            else if constexpr (std::is_same_v<T, cmd::McpClients>)
                return list_clients();
            else
                static_assert(kNoHandler<T>, "an mcp subcommand without a handler");
        },
        record.command);
}

}  // namespace nuvrel::cli
