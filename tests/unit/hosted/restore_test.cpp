// The pieces of a restore: the account's vault id check, the two restore keys (files made by
// python3-cryptography), the recovery key, the restored master key's installation (read back
// by the vault's own key-file reader), the settings edit, and the password-change notice as the
// stand-in records it.
#include "hosted/restore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "crypto/key_files.hpp"
#include "crypto/sealed.hpp"
#include "service.hpp"
#include "support/temp_dir.hpp"
#include "unit/sync/repo.hpp"
#include "vault/init.hpp"
#include "vault/vault_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvrel;
using namespace nuvrel::hosted_test;
using nuvrel::testing::TempDir;

constexpr const char* kPassword = "correct horse battery";
// The one answer expected for several different failures of the account's restore key, so a caller
// cannot tell from it which of them happened.
constexpr const char* kNoOpen =
    "the recovery key does not open this account's restore key; check the key, or the vault may have published it "
    "under a different master key";

// The peer's files (tests/fuzz/restore_key_file): 32 × aa wrapped under 00..1f.
struct PeerKeys {
    std::array<std::uint8_t, 32> wrapping{}, inner{};
    PeerKeys() {
        for (std::size_t i = 0; i < wrapping.size(); ++i) wrapping[i] = static_cast<std::uint8_t>(i);
        inner.fill(0xaa);
    }
    // The path starts at the source directory set at build time, so the tests do not depend on the
    // folder they are run from.
    static std::vector<std::uint8_t> file(const char* name) {
        return sync::test::read_bytes(fs::path(NUVREL_SOURCE_DIR) / "tests/fuzz/restore_key_file" / name);
    }
};

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, so the comparison in the test fails instead of the helper throwing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that is destroyed at the end of the statement, so the text is flushed
// and closed before the next line reads the file. The parent folder must exist, and a failed write
// is not reported.
void spit(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An accepted id has 1 to 64 characters; letters, digits and hyphens pass. The refused list covers
// both length limits, path and space characters, a dot, a line end, a NUL and a non-ASCII letter.
TEST(RestorePieces, VaultIdsFitForKeychainNamesAndSalts) {
    const struct {
        // Held as std::string because one case has a NUL in the middle and needs its length of 3.
        // As a C string it would be cut to the id "a", which is valid.
        std::string id;
        bool valid;
    } cases[] = {
        {"11111111-2222-4333-8444-555555555555", true},
        {"a", true},
        {std::string(64, 'x'), true},
        {"Vault-2", true},
        {"", false},
        {std::string(65, 'x'), false},
        {"bad/id", false},
        {"vault id", false},
        {"vault.id", false},
        {"..", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
        {"id\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hosted::valid_vault_id(c.id), c.valid) << c.id;
}

// Space around a pasted key is dropped before decoding, including the ideographic space U+3000,
// which an ASCII-only trim would miss. What is left must be padded base64 for exactly 32 bytes.
TEST(RestorePieces, RecoveryKeyText) {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    const std::string b64 = base::base64_encode(key);
    for (const std::string& text : {b64, " " + b64 + "\n", "\t" + b64 + "\r\n", "\u3000" + b64}) {
        auto r = hosted::decode_recovery_key(text);
        ASSERT_TRUE(r) << text << ": " << r.error().to_string();
        EXPECT_TRUE(std::equal(r->begin(), r->end(), key.begin(), key.end()));
    }
    // 31, 32 and 33 bytes all encode to 44 characters and differ only in padding, so the length
    // check has to count the decoded bytes, not the text.
    const std::array<std::uint8_t, 31> k31{};
    const std::array<std::uint8_t, 33> k33{};
    // Cutting the last character removes the single "=" that 32 bytes need, so missing padding is
    // an error. Empty text is valid base64 for 0 bytes and therefore gets the length message.
    const struct {
        std::string text;
        const char* error;
    } refused[] = {
        {"not base64!", "the recovery key is not valid base64"},
        {b64.substr(0, b64.size() - 1), "the recovery key is not valid base64"},
        {base::base64_encode(k31), "the recovery key must decode to 32 bytes, got 31"},
        {base::base64_encode(k33), "the recovery key must decode to 32 bytes, got 33"},
        {"", "the recovery key must decode to 32 bytes, got 0"},
    };
    for (const auto& c : refused) {
        auto r = hosted::decode_recovery_key(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
}

// The function trims and decodes the text from the server, then unwraps it with the recovery key.
// Bad base64 has its own message; from there on each tested failure gives kNoOpen.
TEST(RestorePieces, TheAccountsRestoreKeyOpensUnderTheRecoveryKeyOnly) {
    const PeerKeys k;
    const std::string wrapped = base::base64_encode(PeerKeys::file("wrapped.bin"));
    auto group = hosted::open_account_restore_key(" " + wrapped + "\n", k.wrapping);
    ASSERT_TRUE(group) << group.error().to_string();
    EXPECT_TRUE(std::equal(group->begin(), group->end(), k.inner.begin(), k.inner.end()));

    EXPECT_EQ(hosted::open_account_restore_key("%%%", k.wrapping).error().to_string(),
              "the server's restore key is not valid base64");
    // Another key, another header, a short key and nothing at all: one text.
    const std::array<std::uint8_t, 32> other{};
    // The magic is genuine, so this case gets past a header check and has to be refused for its
    // length of 25 bytes.
    std::vector<std::uint8_t> short_key(crypto::kWrappedKeyMagic.begin(), crypto::kWrappedKeyMagic.end());
    short_key.resize(25);
    // The spans only borrow their bytes: the other key and k must outlive this list. The empty
    // text decodes without error, so it ends in kNoOpen and not in the base64 message.
    for (const auto& [text, key] : std::vector<std::pair<std::string, std::span<const std::uint8_t>>>{
             {wrapped, other},
             {base::base64_encode(PeerKeys::file("other_header.bin")), k.wrapping},
             {base::base64_encode(short_key), k.wrapping},
             {"", k.wrapping}}) {
        auto r = hosted::open_account_restore_key(text, key);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), kNoOpen) << text;
    }
}

// The vault's copy is raw bytes, not base64, and its errors are told apart: a wrong or absent
// header means it is not a wrapped key, while a good header that does not unwrap reads as a wrong
// password or corrupted data.
TEST(RestorePieces, TheVaultsRestoreKeyFileAndItsKeyErrors) {
    const PeerKeys k;
    auto master = hosted::open_vault_restore_key(PeerKeys::file("wrapped.bin"), k.wrapping);
    ASSERT_TRUE(master) << master.error();
    EXPECT_TRUE(std::equal(master->begin(), master->end(), k.inner.begin(), k.inner.end()));

    std::vector<std::uint8_t> short_file(crypto::kWrappedKeyMagic.begin(), crypto::kWrappedKeyMagic.end());
    short_file.resize(25);
    const std::string wrong = "decryption failed \u2014 wrong password or corrupted data";
    const struct {
        std::vector<std::uint8_t> file;
        std::string error;
    } cases[] = {
        {short_file, wrong},
        {PeerKeys::file("other_header.bin"), "invalid vault key file: not a wrapped key"},
        {PeerKeys::file("empty.bin"), "invalid vault key file: not a wrapped key"},
        {PeerKeys::file("other_master.bin"), ""},  // opens: it holds another master key
    };
    for (const auto& c : cases) {
        auto r = hosted::open_vault_restore_key(c.file, k.wrapping);
        // An empty error marks the case that must open. Success shows that the wrapping key fits,
        // not that the master key inside is the one the vault uses.
        if (c.error.empty()) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    const std::array<std::uint8_t, 32> other{};
    EXPECT_EQ(hosted::open_vault_restore_key(PeerKeys::file("wrapped.bin"), other).error(), wrong);
}

// Installing has to change two places together: vault.key gets the restored key under the
// password, and the config gets that key's verifier. The vault id set at creation must survive.
TEST(RestorePieces, InstallingARestoredMasterKey) {
    TempDir dir{"nuvrel-restore-install"};
    // Creation makes a master key of its own, which serves below as the key that no longer
    // matches.
    auto made = vault::init_vault(dir.path(), kPassword, std::string("vault-1"));
    ASSERT_TRUE(made);
    const PeerKeys k;
    ASSERT_TRUE(hosted::install_restored_master_key(dir.path(), k.inner, kPassword));
    auto held = crypto::read_vault_key_file(kPassword, dir / ".securenotes/vault.key");
    ASSERT_TRUE(held);
    EXPECT_TRUE(std::equal(held->begin(), held->end(), k.inner.begin(), k.inner.end()));
    const vault::VaultConfig cfg = vault::read_config(dir.path());
    EXPECT_EQ(cfg.master_key_verify, crypto::vault_key_verifier(k.inner));
    EXPECT_EQ(cfg.vault_id, "vault-1");

    EXPECT_EQ(hosted::check_master_password(dir.path(), kPassword, k.inner), hosted::PasswordCheck::Matches);
    // The password still opens vault.key, but the key inside is now the restored one, so passing
    // the first key gives OtherKey and not Wrong.
    EXPECT_EQ(hosted::check_master_password(dir.path(), kPassword, made->master_key), hosted::PasswordCheck::OtherKey);
    EXPECT_EQ(hosted::check_master_password(dir.path(), "not the password", k.inner), hosted::PasswordCheck::Wrong);
    fs::remove(dir / ".securenotes/vault.key");
    // With vault.key gone the answer is Wrong as well, so Wrong does not prove that the password
    // was mistyped.
    EXPECT_EQ(hosted::check_master_password(dir.path(), kPassword, k.inner), hosted::PasswordCheck::Wrong);
    // Nowhere to write the key file.
    EXPECT_TRUE(hosted::install_restored_master_key(dir / "missing", k.inner, kPassword)
                    .error()
                    .to_string()
                    .starts_with("write vault.key: "));
}

TEST(RestorePieces, SettingsEditKeepsEveryOtherKeyInItsPlace) {
    TempDir dir{"nuvrel-restore-settings"};
    fs::create_directories(dir / ".securenotes");
    const fs::path file = dir / ".securenotes/config.json";
    spit(
        file,
        R"({"vault_id": "v", "sync_backend": "none", "account_token": "clear", "ui_scale": 1.0, "x": [1, {"y": "é"}]})");
    // Taken before the edit: writing into the same file would keep this number, while a new file
    // moved into its place has another.
    const ino_t before = inode_of(file);
    // sync_backend exists, so its value changes where it stands, second in the object.
    // server_enabled and user_email are new and go to the end in the order given here. The edit
    // also drops account_token, which is not in this list.
    const std::vector<hosted::SettingValue> values = {{"server_enabled", true},
                                                      {"sync_backend", std::string("hosted")},
                                                      {"user_email", std::string("me@example.com")}};
    ASSERT_TRUE(hosted::edit_vault_settings(dir.path(), values));
    EXPECT_EQ(slurp(file),
              "{\n  \"vault_id\": \"v\",\n  \"sync_backend\": \"hosted\",\n  \"ui_scale\": 1.0,\n  \"x\": [\n"
              "    1,\n    {\n      \"y\": \"é\"\n    }\n  ],\n  \"server_enabled\": true,\n"
              "  \"user_email\": \"me@example.com\"\n}");
    EXPECT_NE(inode_of(file), before);  // replaced whole, never written over
    // A backup of the earlier text would still hold the account_token that the edit removed.
    EXPECT_FALSE(fs::exists(dir / ".securenotes/config.json.bak"));
}

TEST(RestorePieces, SettingsThatCannotBeEditedAreLeftAsTheyAre) {
    using Stage = hosted::SettingsEditError::Stage;
    TempDir dir{"nuvrel-restore-settings-bad"};
    const std::vector<hosted::SettingValue> values = {{"server_enabled", true}};
    // The .securenotes folder does not exist yet, so this fails at the Read stage, before there is
    // any text to parse.
    auto missing = hosted::edit_vault_settings(dir.path(), values);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().stage, Stage::Read);

    fs::create_directories(dir / ".securenotes");
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"[1, 2]", "the settings are a JSON array, not an object; they were left as they are"},
        {"\"text\"", "the settings are a JSON string, not an object; they were left as they are"},
        {"{ not json", "parse error"},
    };
    for (const auto& c : cases) {
        spit(dir / ".securenotes/config.json", c.text);
        auto r = hosted::edit_vault_settings(dir.path(), values);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().stage, Stage::Parse) << c.text;
        // Searched for as a part of the text, since a parser's message carries more detail than
        // these words.
        EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
        EXPECT_EQ(slurp(dir / ".securenotes/config.json"), c.text);
    }
}

// Gives a value only when the file parses, is an object and holds a string under that name. A
// number, a null, an absent name, an array, broken JSON and a missing file all give nullopt.
TEST(RestorePieces, ASettingsStringIsReadFromTheFileAsItStands) {
    TempDir dir{"nuvrel-restore-settings-string"};
    EXPECT_EQ(hosted::settings_string(dir.path(), "vault_id"), std::nullopt);
    fs::create_directories(dir / ".securenotes");
    const struct {
        const char* text;
        std::optional<std::string> id;
    } cases[] = {
        {R"({"vault_id": "v-1"})", "v-1"},       {R"({"vault_id": 7})", std::nullopt},
        {R"({"vault_id": null})", std::nullopt}, {R"({"other": "v-1"})", std::nullopt},
        {R"(["vault_id"])", std::nullopt},       {"{ not json", std::nullopt},
    };
    for (const auto& c : cases) {
        spit(dir / ".securenotes/config.json", c.text);
        // A backup with an id must not stand in for the file.
        spit(dir / ".securenotes/config.json.bak", R"({"vault_id": "from-backup"})");
        EXPECT_EQ(hosted::settings_string(dir.path(), "vault_id"), c.id) << c.text;
    }
}

TEST(RestorePieces, PasswordChangeNoticeIsASignedPost) {
    Service service;
    Device d = make_device("dev-1", true);
    auto client = service.client(d);
    ASSERT_TRUE(hosted::send_password_changed(client));
    Json r = service.last();
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api/v2/sync/password-changed");
    EXPECT_EQ(body_of(r), "{}");
    EXPECT_EQ(r["check"], "ed25519") << r.dump();

    // Used up in order, one for each call below. The 403 turns into a fixed text without the
    // reply's body, while the 500 keeps its status and body.
    service.replies(Json::array({{{"status", 403}, {"body", "no"}, {"path", "/api/v2/sync/password-changed"}},
                                 {{"status", 500}, {"body", "down"}, {"path", "/api/v2/sync/password-changed"}}}));
    EXPECT_EQ(hosted::send_password_changed(client).error().to_string(), "device not registered");
    EXPECT_EQ(hosted::send_password_changed(client).error().to_string(), "500 Internal Server Error: down");
}

}  // namespace
