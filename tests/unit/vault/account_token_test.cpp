// The account token's sealed file and the move out of config.json, judged by python-cryptography.
#include "vault/account_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "support/files.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"
#include "vault/vault_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvrel;
using nuvrel::testing::run_command;
using nuvrel::testing::shell_quote;
using ordered_json = nlohmann::ordered_json;

// The bytes run 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so none wraps past 255 and no two are
// alike. A key passed on with its bytes in the wrong order would therefore not open the file.
const std::array<std::uint8_t, 32> kKey = [] {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}();

// The sealed file opened by the peer under the key.
std::string peer_open(const fs::path& file) {
    // The script fixes the file's form: the seven characters of enc:v1:, then base64 of a 12-byte
    // nonce followed by the ciphertext with its tag, with no associated data. A missing prefix or
    // a failed tag check raises before anything is written, so the caller's comparison with the
    // expected token fails.
    const std::string py =
        "import base64,sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "t=open(sys.argv[1]).read().strip()\n"
        "assert t.startswith('enc:v1:')\n"
        "b=base64.b64decode(t[7:])\n"
        "sys.stdout.write(AESGCM(bytes.fromhex(sys.argv[2])).decrypt(b[:12],b[12:],None).decode())\n";
    // Two digits for each byte, with the leading zero kept: the first byte, 1, becomes 01.
    // bytes.fromhex needs whole pairs.
    std::string hex;
    for (auto b : kKey) hex += fmt::format("{:02x}", b);
    return run_command("/usr/bin/python3 -c " + shell_quote(py) + " " + shell_quote(file.string()) + " " + hex).out;
}

// The members are initialized in the order they stand, and secure is built from dir, so dir must
// stay first. The constructor makes the folder because the tests write into it with ofstream,
// which creates files but no folders.
struct Vault {
    nuvrel::testing::TempDir dir{"account-token"};
    fs::path secure = dir / ".securenotes";
    Vault() { fs::create_directories(secure); }

    // A settings file as the program writes it, with the clear token placed among its members.
    std::string settings_with_token(std::string_view token) {
        ordered_json j = ordered_json::parse(vault::config_to_pretty_json(vault::VaultConfig{}));
        // A fresh object is filled member by member because ordered_json keeps insertion order:
        // adding the token to j itself would put it last. It lands directly after sync_backend,
        // and is left out if the default settings have no such member.
        ordered_json out = ordered_json::object();
        for (auto& [k, v] : j.items()) {
            out[k] = v;
            if (k == "sync_backend") out["account_token"] = token;
        }
        return out.dump(2);
    }
};

TEST(AccountToken, MovesOutOfConfigIntoTheSealedFile) {
    Vault v;
    const std::string with = v.settings_with_token("acct_secret_42");
    // The unnamed stream is closed at the end of the statement, so the whole text is on disk
    // before the read below.
    std::ofstream(v.secure / "config.json") << with;
    std::ofstream(v.secure / "config.json.bak") << with;

    auto t = vault::read_account_token(v.dir.path(), kKey);
    // There are two layers to check: the outer one says the read worked, the inner one says a
    // token was there.
    ASSERT_TRUE(t);
    ASSERT_TRUE(*t);
    EXPECT_EQ((*t)->view(), "acct_secret_42");

    // The other members stay, in their order and their forms.
    const std::string expected = vault::config_to_pretty_json(vault::VaultConfig{});
    EXPECT_EQ(nuvrel::testing::slurp(v.secure / "config.json"), expected);
    // The backup is rewritten as well; otherwise the clear token would stay on disk beside the
    // sealed file.
    EXPECT_EQ(nuvrel::testing::slurp(v.secure / "config.json.bak"), expected);
    EXPECT_EQ(vault::read_config(v.dir.path()), vault::VaultConfig{});

    const fs::path sealed = vault::account_token_path(v.dir.path());
    struct stat st {};
    ASSERT_EQ(::stat(sealed.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, which leaves the permissions: read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(peer_open(sealed), "acct_secret_42");
    // The walk covers whatever lies in the folder, so a leftover temporary file holding the clear
    // token would be found too.
    for (const auto& e : fs::recursive_directory_iterator(v.secure))
        EXPECT_EQ(nuvrel::testing::slurp(e.path()).find("acct_secret_42"), std::string::npos) << e.path();

    // Later reads take the sealed file.
    auto again = vault::read_account_token(v.dir.path(), kKey);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->view(), "acct_secret_42");
}

// A settings write of an older version dropped the member; the backup made before it holds it.
TEST(AccountToken, ATokenOnlyTheBackupHoldsIsMovedToo) {
    Vault v;
    const std::string without = vault::config_to_pretty_json(vault::VaultConfig{});
    // The settings hold no token here, so the one returned can only come from the backup. The
    // settings text must come through unchanged, while the backup loses its token member.
    std::ofstream(v.secure / "config.json") << without;
    std::ofstream(v.secure / "config.json.bak") << v.settings_with_token("kept in the backup");

    auto t = vault::read_account_token(v.dir.path(), kKey);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->view(), "kept in the backup");
    EXPECT_EQ(peer_open(vault::account_token_path(v.dir.path())), "kept in the backup");
    EXPECT_EQ(nuvrel::testing::slurp(v.secure / "config.json"), without);
    EXPECT_EQ(nuvrel::testing::slurp(v.secure / "config.json.bak"), without);
}

TEST(AccountToken, WrittenTokenIsReadBackAndSealed) {
    Vault v;
    // An old clear token lies in the settings when the new one is written. The read afterwards
    // must give the new one, so the sealed file wins over what the settings held.
    std::ofstream(v.secure / "config.json") << v.settings_with_token("old clear token");
    ASSERT_TRUE(vault::write_account_token(v.dir.path(), kKey, "new token"));
    EXPECT_EQ(peer_open(vault::account_token_path(v.dir.path())), "new token");
    auto t = vault::read_account_token(v.dir.path(), kKey);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->view(), "new token");
}

TEST(AccountToken, AbsentOrNotATextIsNone) {
    // The four cases are a missing member, a null, a number and a root that is not an object. Each
    // is a successful read with no token: nothing is sealed and the settings keep their exact
    // bytes. A new Vault per round keeps one case from leaving files for the next.
    for (const char* config : {R"({"theme":"dark"})", R"({"account_token":null})", R"({"account_token":7})", "[1,2]"}) {
        Vault v;
        std::ofstream(v.secure / "config.json") << config;
        auto t = vault::read_account_token(v.dir.path(), kKey);
        ASSERT_TRUE(t) << config;
        EXPECT_FALSE(*t) << config;
        EXPECT_FALSE(fs::exists(vault::account_token_path(v.dir.path()))) << config;
        EXPECT_EQ(nuvrel::testing::slurp(v.secure / "config.json"), config);
    }
}

TEST(AccountToken, UnreadableSettingsAreErrorsOfTheirKind) {
    {
        // The folder exists but config.json does not. That is an error the caller can tell apart
        // by is_not_found, unlike settings that merely lack a token.
        Vault v;
        auto t = vault::read_account_token(v.dir.path(), kKey);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind, vault::AccountTokenError::Kind::Io);
        EXPECT_TRUE(t.error().io.is_not_found());
    }
    {
        Vault v;
        std::ofstream(v.secure / "config.json") << "{\"account_token\": ";
        auto t = vault::read_account_token(v.dir.path(), kKey);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind, vault::AccountTokenError::Kind::Json);
        EXPECT_NE(t.error().text.find("line 1"), std::string::npos) << t.error().text;
    }
}

TEST(AccountToken, SealedUnderAnotherKeyIsACipherError) {
    Vault v;
    ASSERT_TRUE(vault::write_account_token(v.dir.path(), kKey, "t"));
    // A key other than the sealing one fails the authentication check of AES-GCM, so the read
    // gives an error and not garbled text.
    std::array<std::uint8_t, 32> other{};
    auto t = vault::read_account_token(v.dir.path(), other);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, vault::AccountTokenError::Kind::Crypto);
    EXPECT_EQ(t.error().text, "decryption failed \u2014 wrong password or corrupted data");

    // Text without the sealed form is refused with the same kind of error; it is not handed back
    // as if it were the token.
    std::ofstream(vault::account_token_path(v.dir.path()), std::ios::trunc) << "acct_in_clear";
    auto clear = vault::read_account_token(v.dir.path(), kKey);
    ASSERT_FALSE(clear);
    EXPECT_EQ(clear.error().kind, vault::AccountTokenError::Kind::Crypto);
}

TEST(AccountToken, FailedSettingsRewriteLeavesTheTokenWhereItWas) {
    Vault v;
    const std::string with = v.settings_with_token("acct_secret_42");
    std::ofstream(v.secure / "config.json") << with;
    {
        // The fault acts on config.json and ends with this block, so the read after it runs with
        // working writes.
        nuvrel::testing::ScopedWriteFault fault(nuvrel::testing::WriteFault::Fail, EIO, "config.json");
        auto t = vault::read_account_token(v.dir.path(), kKey);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind, vault::AccountTokenError::Kind::Io);
    }
    EXPECT_EQ(nuvrel::testing::slurp(v.secure / "config.json"), with);
    // No sealed file may remain after the failure: the token is still in the settings, and the
    // next read starts the move from there.
    EXPECT_FALSE(fs::exists(vault::account_token_path(v.dir.path())));
    // The next read moves it.
    auto t = vault::read_account_token(v.dir.path(), kKey);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->view(), "acct_secret_42");
    EXPECT_EQ(nuvrel::testing::slurp(v.secure / "config.json").find("acct_secret_42"), std::string::npos);
}

}  // namespace
