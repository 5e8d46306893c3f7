/*
 * Finds, merges and rewrites the AI clients' configuration files so that each can hold a "nuvrel"
 * entry with a token. A write goes from path lookup through reading and merging to one replace,
 * and a failure before that replace leaves the config file as it was. Codex goes through a TOML
 * table, the other clients through an ordered JSON document, and both merges turn text into text
 * without touching a file. The scan goes the other way: the entries it returns carry the path,
 * client and project key that a refresh needs to find the same spot again. Nothing is kept between
 * calls, so the files themselves are the only state.
 */
#include "cli/mcp_config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "api_client/mcp_entry.hpp"
#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/json.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "cli/shared.hpp"

namespace nuvrel::cli {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Fail = std::unexpected<std::string>;

namespace {

// The TOML merge writes this key and both branches of the scan look it up. The JSON entry is built
// in api_client and must use the same name, or the scan finds no token in the JSON files.
constexpr std::string_view kTokenKey = "NUVREL_API_TOKEN";

// The serialised file holds the token: its buffer is zeroed whenever it grows or goes.
using WipedStream = std::basic_ostringstream<char, std::char_traits<char>, base::ZeroingAllocator<char>>;

// Overwrites the characters but keeps the length, so the string is then a run of zero bytes. Call
// it only on text that is about to be dropped or replaced.
void zero_text(std::string& s) noexcept {
    base::secure_zero(s.data(), s.size());
}

// Every string of the document, so no token outlives it in memory.
void wipe_strings(Json& j) noexcept {
    // The reference reaches the string stored in the document; zeroing a copy would leave the
    // token where it was.
    if (j.is_string()) {
        zero_text(j.get_ref<std::string&>());
    } else if (j.is_structured()) {
        // Iterating an object yields its values, so the keys are not wiped, only what they hold at
        // any depth.
        for (auto& e : j) wipe_strings(e);
    }
}

// A first install may find no file and then starts from empty text, while the scan and the refresh
// pass false because they need a file that exists. Only "not found" is forgiven: were a permission
// error treated as empty too, the merge would replace the user's settings with a file holding just
// our entry.
std::expected<base::SecretString, std::string> read_config_text(const fs::path& path, bool missing_is_empty) {
    auto bytes = base::read_file(path);
    if (!bytes) {
        if (missing_is_empty && bytes.error().is_not_found()) return base::SecretString();
        return Fail(read_error_message(path, bytes.error()));
    }
    // The text has to be taken before the plain buffer is zeroed, or it would be all zero bytes.
    base::SecretString text(*bytes);
    zero_text(*bytes);
    // The user's other settings are written back from this text, so bytes that are not UTF-8 stop
    // the command here, with the file untouched.
    if (!base::utf8::is_valid(text.view()))
        return Fail(read_error_message(path, base::IoError::other("stream did not contain valid UTF-8")));
    return text;
}

// Blank text counts as an empty object, so a missing file, an empty one and one of only whitespace
// all start a new config. Any other root, such as [1], is refused, since a member cannot be added
// to it without discarding what is there.
std::expected<Json, std::string> parse_json_object(std::string_view text) {
    if (base::utf8::trim(text).empty()) return Json::object();
    auto doc = base::json::parse(text);
    if (!doc) return Fail("existing config is not valid JSON: " + doc.error().to_string());
    if (doc->root().kind() != base::json::Kind::Object)
        return Fail(std::string("existing config is not a JSON object"));
    return base::json::to_nlohmann(doc->root());
}

// Two-space pretty JSON and a line feed; the document's strings are wiped either way.
std::expected<base::SecretString, std::string> serialise_json(Json& doc) {
    WipedStream out;
    try {
        // nlohmann reads the stream width as the indent. Its serialiser throws on a string that is
        // not valid UTF-8, which the handler turns into error text.
        out << std::setw(2) << doc;
    } catch (const std::exception& e) {
        wipe_strings(doc);
        return Fail(fmt::format("cannot serialise the config: {}", e.what()));
    }
    out << '\n';
    // This must follow the output, or the file would be filled with zeroed strings. It also leaves
    // the caller's document useless, so nobody may read it after this call.
    wipe_strings(doc);
    return base::SecretString(out.view());
}

// The entry's layout belongs to api_client; the flag is false for Claude Code alone and true for
// the other five clients.
Json server_entry(McpClientKind client, const McpServerTarget& target, std::string_view token) {
    return api_client::build_mcp_server_entry(client != McpClientKind::ClaudeCode, target.command, token, target.port);
}

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    if (base::utf8::trim(text).empty()) return toml::table{};
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        // parse_error derives from std::exception, so it is caught first; the general handler
        // below could not give the line and column.
        const auto& at = e.source().begin;
        return Fail(fmt::format("existing config.toml does not parse: {} at line {}, column {}", e.description(),
                                at.line, at.column));
    } catch (const std::exception& e) {
        return Fail(fmt::format("existing config.toml does not parse: {}", e.what()));
    }
}

// Null stands for a missing key and for a value that is no table alike, so callers can chain
// lookups and test the pointer once per step.
const toml::table* toml_table_at(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    return n ? n->as_table() : nullptr;
}

// The result points into the caller's document and is good only until that is changed. A missing
// key, a non-object value and a non-object parent all give null.
const Json* json_object_at(const Json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? &*it : nullptr;
}

// The same step for the parser's own values. The scan uses it because it never writes a document
// back and so needs no conversion to ordered JSON.
const base::json::Value* object_member(const base::json::Value& v, std::string_view key) {
    if (v.kind() != base::json::Kind::Object) return nullptr;
    const base::json::Value* m = v.find(key);
    return m && m->kind() == base::json::Kind::Object ? m : nullptr;
}

// "mcpServers" -> "nuvrel" -> "env" -> "NUVREL_API_TOKEN", objects down to a string.
std::optional<std::string_view> json_entry_token(const base::json::Value& holder) {
    const base::json::Value* v = object_member(holder, "mcpServers");
    if (v) v = object_member(*v, "nuvrel");
    if (v) v = object_member(*v, "env");
    if (!v) return std::nullopt;
    const base::json::Value* token = v->find(kTokenKey);
    if (!token || token->kind() != base::json::Kind::String) return std::nullopt;
    // The view points into the parsed document, so the caller must take the token while that is
    // alive. An empty string still counts as a token.
    return std::string_view(token->as_string());
}

std::expected<void, std::string> replace_file(const fs::path& path, const base::SecretString& text) {
    if (auto w = base::atomic_write(path, text.view()); !w)
        return Fail(fmt::format("cannot write {}: I/O error: {}", path_text(path), w.error().to_string()));
    return {};
}

// The TOML rewrite loses the user's comments and layout, so the previous text stays beside it.
std::expected<void, std::string> keep_codex_backup(const fs::path& path, const base::SecretString& previous) {
    // Empty text means there was no file or nothing in it. Writing it out would replace an earlier
    // backup with an empty one.
    if (previous.empty()) return {};
    fs::path bak = path;
    // This appends to the file name, giving config.toml.bak; replacing the extension would give
    // config.bak. The name is fixed, so each rewrite overwrites the backup of the one before.
    bak += ".bak";
    return replace_file(bak, previous);
}

// The client alone decides the format. The JSON merge also receives the client because the entry
// differs for Claude Code.
std::expected<base::SecretString, std::string> merge_for(McpClientKind client, std::string_view existing,
                                                         const McpServerTarget& target, std::string_view token) {
    if (client == McpClientKind::Codex) return merge_toml_mcp_config(existing, target, token);
    return merge_json_mcp_config(existing, client, target, token);
}

}  // namespace

// These ids are also what select_mcp_clients matches names against, and the installer passes them
// on when it names a registered client, so changing one changes the command line too.
std::string_view mcp_client_id(McpClientKind client) noexcept {
    switch (client) {
        case McpClientKind::ClaudeCode:
            return "claude-code";
        case McpClientKind::ClaudeDesktop:
            return "claude-desktop";
        case McpClientKind::Cursor:
            return "cursor";
        case McpClientKind::Windsurf:
            return "windsurf";
        case McpClientKind::GeminiCli:
            return "gemini-cli";
        case McpClientKind::Codex:
            return "codex";
    }
    return "";
}

// With project_scoped false a path always comes back, and the scan and the client listing
// dereference it unchecked on that ground. Keep it so when adding a client. With project_scoped
// true, only Claude Code and Cursor have a file.
std::expected<fs::path, std::string> mcp_client_table(McpClientKind client, bool project_scoped,
                                                      const McpFolders& folders) {
    if (project_scoped) {
        if (client == McpClientKind::ClaudeCode) return folders.project / ".mcp.json";
        if (client == McpClientKind::Cursor) return folders.project / ".cursor" / "mcp.json";
        return Fail(fmt::format("{} has no project-scoped config; omit --project", mcp_client_id(client)));
    }
    switch (client) {
        case McpClientKind::ClaudeCode:
            return folders.home / ".claude.json";
        case McpClientKind::ClaudeDesktop:
            return folders.roaming / "Claude" / "claude_desktop_config.json";
        case McpClientKind::Cursor:
            return folders.home / ".cursor" / "mcp.json";
        case McpClientKind::Windsurf:
            return folders.home / ".codeium" / "windsurf" / "mcp_config.json";
        case McpClientKind::GeminiCli:
            return folders.home / ".gemini" / "settings.json";
        case McpClientKind::Codex:
            return folders.home / ".codex" / "config.toml";
    }
    return folders.home;
}

std::expected<base::SecretString, std::string> merge_json_mcp_config(std::string_view existing, McpClientKind client,
                                                                     const McpServerTarget& target,
                                                                     std::string_view token) {
    auto doc = parse_json_object(existing);
    if (!doc) return Fail(doc.error());
    auto servers = doc->find("mcpServers");
    if (servers == doc->end()) {
        (*doc)["mcpServers"] = Json::object();
        // Looked up again after the insertion, because the iterator from before it was the end and
        // ordered_json may move its members when one is added.
        servers = doc->find("mcpServers");
    } else if (!servers->is_object()) {
        // A value of another kind is refused rather than overwritten, since it is the user's data.
        wipe_strings(*doc);
        return Fail(std::string("existing config has a non-object `mcpServers`"));
    }
    // A missing entry is created as null, and an existing one keeps its place among the other
    // servers. It is wiped before the assignment, which would otherwise free the old token's
    // memory unzeroed. The entry is replaced whole, so keys the user added inside it are lost.
    Json& slot = (*servers)["nuvrel"];
    wipe_strings(slot);
    slot = server_entry(client, target, token);
    return serialise_json(*doc);
}

std::expected<base::SecretString, std::string> merge_toml_mcp_config(std::string_view existing,
                                                                     const McpServerTarget& target,
                                                                     std::string_view token) {
    auto doc = parse_toml(existing);
    if (!doc) return Fail(doc.error());
    toml::node* servers_node = doc->get("mcp_servers");
    if (!servers_node) {
        doc->insert_or_assign("mcp_servers", toml::table{});
        // The empty table was moved into the document, so the pointer must be to the stored node
        // for later changes to reach the output.
        servers_node = doc->get("mcp_servers");
    }
    toml::table* servers = servers_node->as_table();
    if (!servers) return Fail(std::string("existing config.toml has a non-table `mcp_servers`"));

    toml::table env;
    env.insert_or_assign(kTokenKey, std::string(token));
    // The port is written as a string because it sits among environment variables. With the
    // default port the key is left out, and since the entry is replaced whole, a port written
    // earlier disappears too.
    if (target.port != vault::kDefaultApiPort) env.insert_or_assign("NUVREL_API_PORT", std::to_string(target.port));
    toml::table entry;
    entry.insert_or_assign("command", path_text(target.command));
    entry.insert_or_assign("args", toml::array{"--mcp"});
    entry.insert_or_assign("env", std::move(env));
    servers->insert_or_assign("nuvrel", std::move(entry));

    WipedStream out;
    try {
        out << *doc;
    } catch (const std::exception& e) {
        return Fail(fmt::format("cannot serialise config.toml: {}", e.what()));
    }
    out << '\n';
    // The env table was moved into the document, so the token is reached through `servers`. It is
    // zeroed only after the output above, which still needed it.
    if (auto* t = (*servers)["nuvrel"]["env"][kTokenKey].as_string()) zero_text(t->get());
    return base::SecretString(out.view());
}

std::expected<fs::path, std::string> write_mcp_client_config(McpClientKind client, bool project_scoped,
                                                             const McpServerTarget& target, std::string_view token,
                                                             const McpFolders& folders) {
    auto path = mcp_client_table(client, project_scoped, folders);
    if (!path) return Fail(path.error());
    auto existing = read_config_text(*path, true);
    if (!existing) return Fail(existing.error());
    auto merged = merge_for(client, existing->view(), target, token);
    if (!merged) return Fail(merged.error());
    const fs::path parent = path->parent_path();
    std::error_code ec;
    // Folders are made only once the merge has succeeded, so a config that is refused leaves no
    // new folder behind. Folders that already exist are no error.
    fs::create_directories(parent, ec);
    if (ec)
        return Fail(
            fmt::format("cannot create {}: {}", path_text(parent), base::IoError::from_error_code(ec).to_string()));
    // The backup comes before the replace: if it cannot be written, the command stops while the
    // original is still in place.
    if (client == McpClientKind::Codex)
        if (auto b = keep_codex_backup(*path, *existing); !b) return Fail(b.error());
    if (auto w = replace_file(*path, *merged); !w) return Fail(w.error());
    return *path;
}

std::vector<McpConfigEntry> scan_mcp_config_entries(const fs::path& home, const fs::path& roaming) {
    std::vector<McpConfigEntry> found;
    // The project folder stays empty because only user-wide paths are asked for below.
    const McpFolders folders{home, roaming, {}};
    for (McpClientKind client : kMcpClientKinds) {
        const fs::path path = *mcp_client_table(client, false, folders);
        // Here a missing file is an error like any other, and each error just moves the scan on to
        // the next client.
        auto text = read_config_text(path, false);
        if (!text) continue;
        if (client == McpClientKind::Codex) {
            auto doc = parse_toml(text->view());
            if (!doc) continue;
            const toml::table* t = toml_table_at(*doc, "mcp_servers");
            if (t) t = toml_table_at(*t, "nuvrel");
            if (t) t = toml_table_at(*t, "env");
            const toml::node* token = t ? t->get(kTokenKey) : nullptr;
            if (auto* s = token ? token->as_string() : nullptr)
                found.push_back({path, base::SecretString(s->get()), std::nullopt, client});
            continue;
        }
        auto doc = base::json::parse(text->view());
        if (!doc || doc->root().kind() != base::json::Kind::Object) continue;
        if (auto token = json_entry_token(doc->root()))
            found.push_back({path, base::SecretString(*token), std::nullopt, client});
        // Only Claude Code's file is searched for per-project servers; the other JSON clients are
        // done after their one entry.
        if (client != McpClientKind::ClaudeCode) continue;
        const base::json::Value* projects = object_member(doc->root(), "projects");
        if (!projects) continue;
        // One file can give several entries with the same path. With a token at the top and in two
        // of three projects, three entries are added, the last two with the project's key.
        for (const auto& m : projects->members())
            if (auto token = json_entry_token(m.value))
                found.push_back({path, base::SecretString(*token), m.key, client});
    }
    return found;
}

std::expected<fs::path, std::string> refresh_mcp_config_entry(const McpConfigEntry& entry,
                                                              const McpServerTarget& target, std::string_view token) {
    // The file is read again instead of reusing the scan's text, because an earlier refresh may
    // have changed another entry in the same file and that change must survive.
    auto existing = read_config_text(entry.path, false);
    if (!existing) return Fail(existing.error());
    std::expected<base::SecretString, std::string> merged;
    if (!entry.project) {
        merged = merge_for(entry.client, existing->view(), target, token);
    } else {
        auto doc = parse_json_object(existing->view());
        if (!doc) return Fail(doc.error());
        // Each level is checked through const lookups first. The chained operator[] below would
        // create missing levels, adding a project the user no longer has, and would throw on a
        // value that is not an object.
        const Json* project = nullptr;
        if (const Json* projects = json_object_at(*doc, "projects"))
            project = json_object_at(*projects, *entry.project);
        if (!project || !json_object_at(*project, "mcpServers")) {
            wipe_strings(*doc);
            return Fail(fmt::format("no `mcpServers` for project {}", *entry.project));
        }
        Json& slot = (*doc)["projects"][*entry.project]["mcpServers"]["nuvrel"];
        wipe_strings(slot);
        // Entries with a project key are only found in Claude Code's file, so its layout is used
        // without looking at entry.client.
        slot = server_entry(McpClientKind::ClaudeCode, target, token);
        merged = serialise_json(*doc);
    }
    if (!merged) return Fail(merged.error());
    if (entry.client == McpClientKind::Codex)
        if (auto b = keep_codex_backup(entry.path, *existing); !b) return Fail(b.error());
    if (auto w = replace_file(entry.path, *merged); !w) return Fail(w.error());
    return entry.path;
}

std::string describe_mcp_config_entry(const McpConfigEntry& entry) {
    if (entry.project)
        return fmt::format("{} ({}, project {})", mcp_client_id(entry.client), path_text(entry.path), *entry.project);
    return fmt::format("{} ({})", mcp_client_id(entry.client), path_text(entry.path));
}

}  // namespace nuvrel::cli
