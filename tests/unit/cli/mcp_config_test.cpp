// The AI clients' configuration files under a fake home: where they live, what a merge keeps and
// refuses, what a scan finds, and which entries a shared install refreshes.
#include "cli/mcp_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/mcp_install.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::slurp;
using testing::spit;

// With this port the configuration written below holds only the token in its `env`. The tests that
// pass 9400 use a different port so that a port entry appears.
const McpServerTarget kTarget{"/opt/nuvrel/bin/nuvrel", 9315};
constexpr std::string_view kToken = "nvrn_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// `folders` is built from `dir`, and members are initialised in the order they are declared, so
// `dir` has to stay first. The three folders are separate, which shows a path built from the wrong
// one. Nothing creates them here.
struct Home {
    testing::TempDir dir{"nuvrel-mcp"};
    McpFolders folders{dir / "home", dir / "config", dir / "project"};
};

// The mask drops the file type bits and leaves the permissions. A missing file gives 0, which
// cannot be mistaken for 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// An empty third column marks a client without a project file. Asking for one must give an error
// that names the client, and not fall back silently to the user's file.
TEST(McpClientTable, PathsAndProjectScope) {
    const McpFolders f{"/h", "/c", "/p"};
    const std::vector<std::tuple<McpClientKind, std::string, std::string>> cases = {
        {McpClientKind::ClaudeCode, "/h/.claude.json", "/p/.mcp.json"},
        {McpClientKind::ClaudeDesktop, "/c/Claude/claude_desktop_config.json", ""},
        {McpClientKind::Cursor, "/h/.cursor/mcp.json", "/p/.cursor/mcp.json"},
        {McpClientKind::Windsurf, "/h/.codeium/windsurf/mcp_config.json", ""},
        {McpClientKind::GeminiCli, "/h/.gemini/settings.json", ""},
        {McpClientKind::Codex, "/h/.codex/config.toml", ""},
    };
    for (const auto& [client, user, project] : cases) {
        // Claude Desktop is the only row below the roaming folder "/c"; the others start in the
        // home folder.
        EXPECT_EQ(mcp_client_table(client, false, f).value(), user);
        auto p = mcp_client_table(client, true, f);
        if (project.empty())
            EXPECT_EQ(p.error(), std::string(mcp_client_id(client)) + " has no project-scoped config; omit --project");
        else
            EXPECT_EQ(p.value(), project);
    }
}

// The three states are no file, an empty file and a file of blanks. The blanks include U+00A0, so
// a test for ASCII whitespace alone would pass that text on to the JSON parser, which would reject
// it.
TEST(McpWrite, MissingEmptyAndBlankFilesGetOnlyTheServer) {
    for (const std::optional<std::string>& before :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \n\t\u00a0\n"}}) {
        Home h;
        const fs::path file = h.folders.home / ".codeium" / "windsurf" / "mcp_config.json";
        // An empty optional means that no file is written at all, which is not the same case as an
        // empty string.
        if (before) {
            ASSERT_TRUE(spit(file, *before));
        }
        auto path = write_mcp_client_config(McpClientKind::Windsurf, false, kTarget, kToken, h.folders);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, file);
        // Compared as full text, so the two-space indent, the member order and the final line
        // break are fixed too. There is no "type" member for this client.
        const std::string want = R"({
  "mcpServers": {
    "nuvrel": {
      "command": "/opt/nuvrel/bin/nuvrel",
      "args": [
        "--mcp"
      ],
      "env": {
        "NUVREL_API_TOKEN": ")" + std::string(kToken) +
                                 R"("
      }
    }
  }
}
)";
        EXPECT_EQ(slurp(file), want);
        // The file holds a token, so only its owner may read it. This must hold as well when the
        // file existed before the write.
        EXPECT_EQ(mode_of(file), 0600u);
    }
}

// The "nuvrel" entry is replaced as a whole but keeps its place between "a" and "b". Its old
// "extra" member is gone, and its members follow the order of a new entry. Everything around it,
// such as the mixed array under "b", keeps its value.
TEST(McpMerge, KeepsEveryOtherMemberInPlace) {
    const std::string before = R"({"z": 1, "mcpServers": {"a": {"command": "x"}, "nuvrel": {"command": "old",
        "extra": true}, "b": [1.5, null]}, "numStartups": 7})";
    auto text = merge_json_mcp_config(before, McpClientKind::ClaudeCode, {"/bin/n", 9400}, kToken);
    ASSERT_TRUE(text) << text.error();
    // ordered_json keeps members in text order. The default json type sorts them by name, which
    // would hide a change of order.
    const auto doc = ordered_json::parse(text->view());
    std::vector<std::string> top, servers, entry;
    for (const auto& [k, v] : doc.items()) top.push_back(k);
    for (const auto& [k, v] : doc["mcpServers"].items()) servers.push_back(k);
    for (const auto& [k, v] : doc["mcpServers"]["nuvrel"].items()) entry.push_back(k);
    EXPECT_EQ(top, (std::vector<std::string>{"z", "mcpServers", "numStartups"}));
    EXPECT_EQ(servers, (std::vector<std::string>{"a", "nuvrel", "b"}));
    EXPECT_EQ(entry, (std::vector<std::string>{"type", "command", "args", "env"}));
    EXPECT_EQ(doc["mcpServers"]["b"].dump(), "[1.5,null]");
    // Port 9400 adds a second variable. It is written as a string, since environment values are
    // text.
    EXPECT_EQ(doc["mcpServers"]["nuvrel"]["env"].dump(),
              R"({"NUVREL_API_TOKEN":")" + std::string(kToken) + R"(","NUVREL_API_PORT":"9400"})");

    // The "type" member was expected for Claude Code above. These clients get the same entry
    // without it.
    for (McpClientKind other : {McpClientKind::ClaudeDesktop, McpClientKind::Cursor, McpClientKind::GeminiCli}) {
        auto t = merge_json_mcp_config("{}", other, kTarget, kToken);
        ASSERT_TRUE(t);
        EXPECT_FALSE(ordered_json::parse(t->view())["mcpServers"]["nuvrel"].contains("type"));
    }
}

// The user's file is worth more than the new entry: when its content cannot be understood, nothing
// is written, and the old text is neither repaired nor replaced.
TEST(McpWrite, RefusedFilesStayByteIdentical) {
    struct Case {
        McpClientKind client;
        std::string text;
        std::string error;
    };
    // The errors are compared as beginnings, because a parser's own message follows the colon in
    // some of them. An `mcpServers` that is null counts as a wrong type and not as absent.
    const std::vector<Case> cases = {
        {McpClientKind::Cursor, "[1, 2]", "existing config is not a JSON object"},
        {McpClientKind::Cursor, R"({"mcpServers": null})", "existing config has a non-object `mcpServers`"},
        {McpClientKind::Cursor, "{\n  \"a\": 1,\n}", "existing config is not valid JSON: "},
        {McpClientKind::Codex, "mcp_servers = 3\n", "existing config.toml has a non-table `mcp_servers`"},
        {McpClientKind::Codex, "a = = 1\n", "existing config.toml does not parse: "},
    };
    for (const auto& c : cases) {
        Home h;
        const fs::path file = mcp_client_table(c.client, false, h.folders).value();
        ASSERT_TRUE(spit(file, c.text));
        auto r = write_mcp_client_config(c.client, false, kTarget, kToken, h.folders);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_EQ(slurp(file), c.text);
        // No backup either, so the refusal comes before the first write.
        EXPECT_FALSE(fs::exists(file.string() + ".bak"));
    }
    // The parser's position reaches the message.
    auto r = merge_json_mcp_config("{\n  \"a\": 1,\n}", McpClientKind::Cursor, kTarget, kToken);
    EXPECT_NE(r.error().find("line 3 column 1"), std::string::npos) << r.error();

    Home h;
    const fs::path file = mcp_client_table(McpClientKind::Cursor, false, h.folders).value();
    // A directory in place of the file makes reading fail. That must not be treated like a missing
    // file, which would start a new configuration.
    fs::create_directories(file);
    auto folder = write_mcp_client_config(McpClientKind::Cursor, false, kTarget, kToken, h.folders);
    EXPECT_TRUE(folder.error().starts_with("cannot read " + file.string() + ": ")) << folder.error();
    fs::remove(file);
    // The byte ff occurs nowhere in valid UTF-8. The text is refused while being read, before the
    // JSON parser sees it, so the message is about reading.
    ASSERT_TRUE(spit(file, "{\"a\": \"\xff\"}"));
    auto bad = write_mcp_client_config(McpClientKind::Cursor, false, kTarget, kToken, h.folders);
    EXPECT_EQ(bad.error(), "cannot read " + file.string() + ": stream did not contain valid UTF-8");
}

TEST(McpWrite, CodexRewriteKeepsValuesAndThePreviousText) {
    Home h;
    const fs::path file = h.folders.home / ".codex" / "config.toml";
    // The old nuvrel table has a "type", the only one in the file, so its absence afterwards
    // proves that the table was replaced and not merged. The comments are there to show what the
    // rewrite loses.
    const std::string before =
        "# my settings\nmodel = \"o\"\n\n[mcp_servers.other]\ncommand = \"x\" # keep\n\n[mcp_servers.nuvrel]\n"
        "command = \"old\"\ntype = \"stdio\"\n";
    ASSERT_TRUE(spit(file, before));
    ASSERT_TRUE(write_mcp_client_config(McpClientKind::Codex, false, {"/bin/n", 9400}, kToken, h.folders));
    const std::string after = slurp(file);
    // The TOML is written anew from its values, and comments do not survive that. This is why the
    // previous text is kept beside it as a .bak file, byte for byte.
    EXPECT_EQ(after.find('#'), std::string::npos);
    EXPECT_NE(after.find("model"), std::string::npos);
    EXPECT_EQ(after.find("type"), std::string::npos);
    EXPECT_EQ(slurp(file.string() + ".bak"), before);
    EXPECT_EQ(mode_of(file), 0600u);
    // The backup gets the same narrow mode, since an earlier configuration can contain a token
    // too.
    EXPECT_EQ(mode_of(file.string() + ".bak"), 0600u);

    // Reads the written file back through the scan, so writer and reader have to agree on where
    // the token lies. The other server in the file is not reported.
    const auto found = scan_mcp_config_entries(h.folders.home, h.folders.roaming);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].token.view(), kToken);
    EXPECT_EQ(found[0].client, McpClientKind::Codex);
}

// Damaged input of several kinds is skipped without an error, so one broken file does not hide the
// entries of other clients: a numeric token, an entry without `env`, invalid TOML and an array at
// the top level.
TEST(McpScan, FindsEntriesInTableOrderAndSkipsMalformedOnes) {
    Home h;
    // The doubled braces are fmt's way of writing single ones. The resulting object fits both as a
    // whole settings file and as the value of one project.
    const auto entry = [](std::string_view token) {
        return fmt::format(R"({{"mcpServers": {{"nuvrel": {{"env": {{"NUVREL_API_TOKEN": "{}"}}}}}}}})", token);
    };
    // "/b" comes before "/a" in the text and must stay first, so projects are not sorted. The
    // entry at the top level is reported before them although it stands last in the file. "/x" has
    // no server and "/n" is not an object, so neither yields an entry.
    ASSERT_TRUE(spit(h.folders.home / ".claude.json",
                     fmt::format(R"({{"projects": {{"/b": {}, "/x": {{"mcpServers": {{}}}}, "/a": {}, "/n": 3}},
                        "mcpServers": {{"nuvrel": {{"env": {{"NUVREL_API_TOKEN": "top"}}}}}}}})",
                                 entry("pb"), entry("pa"))));
    ASSERT_TRUE(spit(h.folders.roaming / "Claude" / "claude_desktop_config.json",
                     R"({"mcpServers": {"nuvrel": {"env": {"NUVREL_API_TOKEN": 5}}}})"));
    ASSERT_TRUE(spit(h.folders.home / ".cursor" / "mcp.json", R"({"mcpServers": {"nuvrel": {"command": "x"}}})"));
    ASSERT_TRUE(spit(h.folders.home / ".gemini" / "settings.json", entry("gem")));
    ASSERT_TRUE(spit(h.folders.home / ".codex" / "config.toml", "not toml ="));
    ASSERT_TRUE(spit(h.folders.home / ".codeium" / "windsurf" / "mcp_config.json", "[]"));

    const auto found = scan_mcp_config_entries(h.folders.home, h.folders.roaming);
    std::vector<std::string> seen;
    // Token and description are joined, so a right token with a wrong origin fails as well.
    for (const auto& e : found) seen.push_back(std::string(e.token.view()) + " " + describe_mcp_config_entry(e));
    const std::string claude = (h.folders.home / ".claude.json").string();
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "top claude-code (" + claude + ")",
                        "pb claude-code (" + claude + ", project /b)",
                        "pa claude-code (" + claude + ", project /a)",
                        "gem gemini-cli (" + (h.folders.home / ".gemini" / "settings.json").string() + ")",
                    }));
}

TEST(McpRefresh, ProjectEntryAndItsRefusal) {
    Home h;
    const fs::path file = h.folders.home / ".claude.json";
    ASSERT_TRUE(spit(file, R"({"projects": {"/p": {"allowedTools": [], "mcpServers": {"nuvrel": {"env":
        {"NUVREL_API_TOKEN": "old"}}, "z": {}}}}})"));
    // The project name tells the refresh where in the file to write. Without it, the entry would
    // be taken for the one at the top level.
    McpConfigEntry e{file, base::SecretString("old"), "/p", McpClientKind::ClaudeCode};
    ASSERT_TRUE(refresh_mcp_config_entry(e, kTarget, kToken));
    const auto doc = ordered_json::parse(slurp(file));
    const auto& servers = doc["projects"]["/p"]["mcpServers"];
    // The refreshed entry keeps its place before "z".
    EXPECT_EQ(servers.begin().key(), "nuvrel");
    EXPECT_EQ(servers["nuvrel"]["type"], "stdio");
    EXPECT_EQ(servers["nuvrel"]["env"]["NUVREL_API_TOKEN"], kToken);
    EXPECT_TRUE(doc["projects"]["/p"].contains("allowedTools"));
    // A refresh changes the entry where it was found. A new one at the top level would make the
    // server available in all projects.
    EXPECT_FALSE(doc.contains("mcpServers"));

    // Stands for a file that changed between scan and refresh. The entry is not added back when
    // its `mcpServers` is gone, and the file stays as it is.
    const std::string gone = R"({"projects": {"/p": {}}})";
    ASSERT_TRUE(spit(file, gone));
    EXPECT_EQ(refresh_mcp_config_entry(e, kTarget, kToken).error(), "no `mcpServers` for project /p");
    EXPECT_EQ(slurp(file), gone);
    // Unlike write_mcp_client_config, which creates a missing file, a refresh reports it as an
    // error.
    fs::remove(file);
    EXPECT_TRUE(refresh_mcp_config_entry(e, kTarget, kToken).error().starts_with("cannot read "));
}

// Names are trimmed and lowercased before they are compared, so " Cursor " and "cursor" give one
// client. The result keeps the order of first mention.
TEST(McpInstallSelection, TrimsLowersAndRefuses) {
    EXPECT_EQ(select_mcp_clients({" Cursor ", "cursor", "CODEX"}).value(),
              (std::vector<McpClientKind>{McpClientKind::Cursor, McpClientKind::Codex}));
    // One unknown name refuses the whole selection, even next to a valid one. The message quotes
    // the name as it was typed, so the single space appears untrimmed, and blank names count as
    // unknown.
    for (const std::string name : {"foo", "", " "})
        EXPECT_EQ(select_mcp_clients({"cursor", name}).error(),
                  "Unknown client '" + name +
                      "'. Supported: claude-code, claude-desktop, cursor, windsurf, gemini-cli, codex");
}

TEST(McpSharedPlan, RefreshesUnknownSharedAndSelectedOwnTokens) {
    // The id is set again after construction, so that the test can expect fixed ids in the plan.
    const auto client = [](std::string id, std::string token, std::vector<std::string> ns,
                           std::optional<std::string> kind) {
        auto c = vault::new_client_token(id, vault::ClientScope::Notes, token, std::move(ns), std::move(kind));
        c.id = std::move(id);
        return c;
    };
    // Four sorts of token: two shared ones, one without kind or namespaces, one limited to
    // namespaces and one of kind "extension". The plan decides by this and not by the file in
    // which a token was found.
    const std::vector<vault::ClientToken> clients = {
        client("s1", "shared-1", {}, "shared"), client("own", "cursor-own", {}, std::nullopt),
        client("proj", "project", {"p", "global"}, std::nullopt), client("ext", "ext", {}, "extension"),
        client("s2", "shared-2", {}, "shared")};
    const auto entry = [](McpClientKind k, std::string_view token) {
        return McpConfigEntry{"/f", base::SecretString(token), std::nullopt, k};
    };
    // The plan answers with positions in this vector, so the order of these calls gives the
    // numbers 0 to 4 used below.
    std::vector<McpConfigEntry> entries;
    entries.push_back(entry(McpClientKind::ClaudeCode, "shared-1"));
    entries.push_back(entry(McpClientKind::ClaudeDesktop, "project"));
    entries.push_back(entry(McpClientKind::Cursor, "cursor-own"));
    entries.push_back(entry(McpClientKind::Windsurf, "unknown"));
    entries.push_back(entry(McpClientKind::GeminiCli, "ext"));

    auto plan = plan_shared_token_refresh(clients, entries, {McpClientKind::Cursor});
    // 0 holds a shared token, 2 the own token of the selected client and 3 a token that no known
    // client has. 1 is limited to namespaces and 4 belongs to an extension, so replacing either
    // would change what it can reach.
    EXPECT_EQ(plan.refresh, (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_EQ(plan.kept, (std::vector<std::size_t>{1, 4}));
    // Both shared ids are listed, although no entry uses the token of s2.
    EXPECT_EQ(plan.shared_ids, (std::vector<std::string>{"s1", "s2"}));

    // Selecting Claude Desktop does not free entry 1, because its token is still limited to
    // namespaces. Cursor is no longer selected, so its own token at 2 moves to the kept ones.
    plan = plan_shared_token_refresh(clients, entries, {McpClientKind::ClaudeDesktop});
    EXPECT_EQ(plan.refresh, (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(plan.kept, (std::vector<std::size_t>{1, 2, 4}));
}

}  // namespace
}  // namespace nuvrel::cli
