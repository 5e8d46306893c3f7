/*
 * Checks the registry of API clients from registration to lookup. Registering cleans and checks
 * the name and namespaces, makes a token that is handed back to the caller, and stores its hash
 * and a short hint in the registry file. A later caller is found by the hash of the token it
 * presents. Because each registration reads, changes and rewrites the whole file, two processes
 * must not overlap in it. The last tests move tokens kept in the settings into the same registry.
 */
#include "vault/clients.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_config.hpp"

using nuvrel::testing::slurp;

namespace fs = std::filesystem;
using namespace nuvrel;
namespace nt = nuvrel::testing;
using vault::ClientScope;

namespace {
// Gives the command's standard output with its final newline, so callers must expect one. The
// command goes to the shell unquoted, which suits a token made of letters, digits and an
// underscore.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}
}  // namespace

TEST(ClientRegistry, RegistrationStoresOnlyTheHashInTheExactLayout) {
    nt::TempDir dir;
    auto r = vault::register_api_client(dir.path(), "  My tool  ", ClientScope::Secrets, {" a ", "a", "", "b"},
                                        std::nullopt);
    ASSERT_TRUE(r) << r.error().to_string();
    std::string token(r->token.view());
    // The token is a prefix of 5 characters, nvrs_ for the Secrets scope, and 64 hex digits, which
    // is 69 in all.
    ASSERT_EQ(token.size(), 69u);
    EXPECT_TRUE(token.starts_with("nvrs_"));
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_EQ(r->client.name, "My tool");
    // Namespaces are trimmed, blank ones dropped and repeats removed: of the four given, " a " and
    // "a" become one, and the order of first appearance stays.
    EXPECT_EQ(r->client.namespaces, (std::vector<std::string>{"a", "b"}));
    // The hint shows the first five characters and the last four, 65 to 68, which is enough to
    // tell clients apart in a list.
    EXPECT_EQ(r->client.hint, token.substr(0, 5) + "\u2026" + token.substr(65));
    std::string text = slurp(vault::clients_path(dir.path()));
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_FALSE(text.ends_with("\n"));
    // A registry created here starts at version 0, while a file that lacks the member reads as
    // version 1.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 0,\n  \"clients\": [\n    {\n      \"id\": \""));
    EXPECT_NE(text.find("\"namespaces\": [\n        \"a\",\n        \"b\"\n      ]\n    }"), std::string::npos);
    // A client without a kind has the member left out and not written as null.
    EXPECT_EQ(text.find("\"kind\""), std::string::npos);
    // The stored hash is the SHA-256 of the token, as an outside tool computes it.
    std::string py = sh(
        "/usr/bin/python3 -c \"import hashlib,sys;print(hashlib.sha256(sys.argv[1].encode()).hexdigest())\" " + token);
    EXPECT_EQ(py, r->client.token_hash + "\n");
    auto again = vault::load_client_registry(dir.path());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->clients.size(), 1u);
    EXPECT_EQ(again->clients[0], r->client);
    EXPECT_EQ(fs::status(vault::clients_path(dir.path())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ClientRegistry, NameAndNamespaceRefusals) {
    nt::TempDir dir;
    std::string cjk80, cjk81;
    // Each of these characters takes three bytes in UTF-8, so 80 of them are 240 bytes. The limit
    // must count characters: 80 pass and 81 do not.
    for (int i = 0; i < 80; ++i) cjk80 += "\u4e2d";
    cjk81 = cjk80 + "\u4e2d";
    struct Case {
        std::string name;
        std::vector<std::string> ns;
        std::string error;
    };
    // C2 85 is U+0085, a control character beyond ASCII; its literal is split because the b after
    // it would be read as another hex digit. In the namespace lists a good or blank entry comes
    // first, so the check must go on to the later ones. 65 characters is one over the limit.
    const Case cases[] = {
        {"   ", {}, "client name must not be empty"},
        {cjk81, {}, "client name must be at most 80 characters"},
        {"a\tb", {}, "client name must not contain control characters"},
        {"a\xC2\x85"
         "b",
         {},
         "client name must not contain control characters"},
        {"ok",
         {"a b"},
         "invalid folder name: agent namespace must contain only alphanumeric, hyphens, and underscores"},
        {"ok",
         {" a ", "a.b"},
         "invalid folder name: agent namespace must contain only alphanumeric, hyphens, and underscores"},
        {"ok", {"", std::string(65, 'n')}, "invalid folder name: agent namespace must be 1-64 characters"},
        {cjk80, {}, ""},
    };
    for (const auto& c : cases) {
        auto r = vault::register_api_client(dir.path(), c.name, ClientScope::Notes, c.ns, std::nullopt);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(ClientRegistry, ReaderRules) {
    const std::string one =
        R"({"id":"x","name":"n","scope":"Notes","token_hash":"h","hint":"i","created_at":"2024-01-01T00:00:00+02:00"})";
    auto r = vault::parse_client_registry(R"({"clients":[)" + one + "]}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, 1u);
    // Times are converted to UTC: midnight at +02:00 is 22:00 of the day before.
    EXPECT_EQ(r->clients[0].created_at.to_rfc3339(), "2023-12-31T22:00:00Z");
    EXPECT_FALSE(r->clients[0].kind);
    // Only the start of each message is compared, so a position may follow. Scope names are
    // matched with their letter case, and an array is taken as the fields in order, which makes
    // [1] one that is too short.
    const std::pair<std::string, std::string> bad[] = {
        {"{\"version\":1,\"clients\":[]} x", "trailing characters"},
        {R"({"version":1,"version":2})", "duplicate field `version`"},
        {R"({"clients":[{"id":"x"}]})", "missing field `name`"},
        {R"({"clients":[{"id":"x","name":"n","scope":"notes","token_hash":"h","hint":"i","created_at":"2024-01-01T00:00:00Z"}]})",
         "unknown variant `notes`"},
        {"[1]", "invalid length 1"},
    };
    for (const auto& [text, prefix] : bad) {
        auto e = vault::parse_client_registry(text);
        ASSERT_FALSE(e) << text;
        EXPECT_TRUE(e.error().starts_with(prefix)) << e.error();
    }
    // The closing brace of the client is cut off so that a kind can be added. A null kind reads
    // the same as a missing one.
    auto kind_null = vault::parse_client_registry(R"({"version":3,"clients":[)" + one.substr(0, one.size() - 1) +
                                                  R"(,"kind":null}]})");
    ASSERT_TRUE(kind_null);
    EXPECT_FALSE(kind_null->clients[0].kind);
    EXPECT_EQ(kind_null->version, 3u);
}

TEST(ClientRegistry, VersionIsCarriedThroughARewrite) {
    nt::TempDir dir;
    fs::create_directories(dir / ".securenotes");
    // The file has no version, so it reads as 1, and the rewrite must store that 1 and not the 0
    // of a new registry.
    std::ofstream(vault::clients_path(dir.path())) << R"({"clients":[]})";
    ASSERT_TRUE(vault::register_api_client(dir.path(), "x", ClientScope::Notes, {}, std::string("extension")));
    std::string text = slurp(vault::clients_path(dir.path()));
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,"));
    EXPECT_NE(text.find("\"kind\": \"extension\""), std::string::npos);
}

TEST(ClientRegistry, ConcurrentRegistrationsFromTwoProcessesBothLand) {
    nt::TempDir dir;
    constexpr int kEach = 15;
    // Two processes are used because a lock that only kept threads apart would not protect the
    // file here.
    pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < kEach; ++i)
            (void)vault::register_api_client(dir.path(), "child", ClientScope::Notes, {}, std::nullopt);
        // _exit leaves without running destructors or exit handlers, so the child neither removes
        // the folder the parent still uses nor reports test results of its own.
        _exit(0);
    }
    for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(vault::register_api_client(dir.path(), "parent", ClientScope::Notes, {}, std::nullopt));
    int status = 0;
    // The child must have finished before the file is read, or its last registrations could be
    // missing from the count.
    waitpid(child, &status, 0);
    auto reg = vault::load_client_registry(dir.path());
    ASSERT_TRUE(reg);
    // All 30 must be there. If one process wrote back a list it had read before the other's write,
    // that registration would be lost.
    EXPECT_EQ(reg->clients.size(), 2u * kEach);
}

TEST(ClientRegistry, TokenHintEdges) {
    // A token this short gives the ellipsis alone, since the first five characters would already
    // show all of it.
    EXPECT_EQ(vault::token_hint("short"), "\u2026");
    EXPECT_EQ(vault::token_hint("abcdefghi"), "abcde\u2026fghi");
    // size() counts bytes, and the ellipsis takes three in UTF-8: 5 + 3 + 4 = 12.
    EXPECT_EQ(vault::token_hint(std::string("nvrn_") + std::string(64, 'a')).size(), 5u + 3u + 4u);
}

TEST(ClientRegistry, FindByTokenTakesTheLastMatch) {
    const std::string notes_token = "nvrn_" + std::string(64, '1');
    const std::string secrets_token = "nvrs_" + std::string(64, '2');
    auto notes = vault::new_client_token("Notes tool", ClientScope::Notes, notes_token, {"ns"}, "agent");
    notes.id = "c-notes";
    auto secrets = vault::new_client_token("Secrets tool", ClientScope::Secrets, secrets_token, {}, std::nullopt);
    secrets.id = "c-sec";
    // The twin has the same token hash under another id, so the id found shows which of the two
    // entries was taken.
    auto twin = notes;
    twin.id = "c-twin";
    std::vector<vault::ClientToken> list = {notes, secrets, twin};
    EXPECT_EQ(vault::find_client_by_token(list, notes_token)->id, "c-twin");
    EXPECT_EQ(vault::find_client_by_token(list, secrets_token)->id, "c-sec");
    EXPECT_FALSE(vault::find_client_by_token(list, ""));
    EXPECT_FALSE(vault::find_client_by_token({}, notes_token));
}

TEST(LegacyTokens, MigrationTakesTheTokensOutAndRegistersThemInOrder) {
    nt::TempDir dir;
    vault::VaultConfig cfg;
    cfg.local_api_token = "nvrs_legacy";
    cfg.local_api_notes_token = "nvrn_notes";
    cfg.local_api_secrets_token = "";
    auto n = vault::migrate_legacy_api_tokens(dir.path(), cfg);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    // The settings object is changed in place, so after the move the tokens are no longer in it.
    EXPECT_FALSE(cfg.local_api_token || cfg.local_api_notes_token || cfg.local_api_secrets_token);
    auto reg = vault::load_client_registry(dir.path());
    ASSERT_EQ(reg->clients.size(), 2u);
    // The order in the registry is fixed and does not follow the assignments above: the notes
    // token comes first, then the legacy one, which gets the Secrets scope.
    EXPECT_EQ(reg->clients[0].name, "Notes token (before 3.3.7)");
    EXPECT_EQ(reg->clients[0].scope, ClientScope::Notes);
    EXPECT_EQ(reg->clients[1].name, "Legacy token (before 3.3.7)");
    EXPECT_EQ(reg->clients[1].scope, ClientScope::Secrets);
    // The old token itself is kept and only hashed, so a tool that still presents it is found in
    // the registry.
    EXPECT_EQ(reg->clients[1].token_hash, vault::token_hash("nvrs_legacy"));
}

TEST(LegacyTokens, NothingToMoveTouchesNothing) {
    nt::TempDir dir;
    vault::VaultConfig cfg;
    EXPECT_EQ(vault::migrate_legacy_api_tokens(dir.path(), cfg).value(), 0u);
    // With no token to move, the call returns before it takes the lock, so not even the lock file
    // appears.
    EXPECT_FALSE(fs::exists(dir / ".securenotes/clients.lock"));
}

TEST(LegacyTokens, AnUnreadableRegistryFailsTheMigration) {
    nt::TempDir dir;
    fs::create_directories(dir / ".securenotes");
    std::ofstream(vault::clients_path(dir.path())) << "{broken";
    vault::VaultConfig cfg;
    cfg.local_api_notes_token = "nvrn_x";
    // A registry that cannot be parsed stops the move and keeps its bytes. Starting over with an
    // empty list would drop the clients it may still hold.
    EXPECT_FALSE(vault::migrate_legacy_api_tokens(dir.path(), cfg));
    EXPECT_EQ(slurp(vault::clients_path(dir.path())), "{broken");
}
