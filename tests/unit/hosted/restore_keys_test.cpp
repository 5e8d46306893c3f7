// The restore keys, opened by python3-cryptography (the vault's file under the group key, the
// published one under the master key), their history commit judged by git; the device identity
// repaired against the stand-in with the keychain in memory.
#include "hosted/restore_keys.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "history/git_state.hpp"
#include "service.hpp"
#include "support/memory_keychain.hpp"
#include "unit/sync/repo.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/vault_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvrel;
using namespace nuvrel::hosted_test;
using nuvrel::testing::shell_quote;
using nuvrel::testing::TempDir;
using sync::test::Repo;

// Throws because it also serves as a member initializer in the fixture below, where the ASSERT
// macros cannot be used. The tests count on two calls giving different keys.
base::SecretBytes fresh_key() {
    auto r = base::random_array<32>();
    if (!r) throw std::runtime_error("no random key");
    return base::SecretBytes(r->begin(), r->end());
}

// Two lowercase digits for each byte, zero padded, so 0x0a gives "0a". That is the form Python's
// bytes.hex() prints, which lets the peer's output be compared as text.
std::string hex_of(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

// What the peer finds inside a wrapped key given as hex, opened with the key given as hex.
std::string peer_open(const std::string& wrapped_hex, std::span<const std::uint8_t> key) {
    // The 80 bytes are a 20-byte header, a 12-byte nonce, then 32 bytes of encrypted key and the
    // 16-byte GCM tag. The header is passed as associated data too, so a writer that leaves it out
    // of the authentication fails here even if the layout is right.
    const std::string script = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = bytes.fromhex(sys.argv[1])
key = bytes.fromhex(sys.argv[2])
assert len(data) == 80 and data[:20] == b"NUVREL-WRAPPED-KEY-1", "not a wrapped key"
print(AESGCM(key).decrypt(data[20:32], data[32:], data[:20]).hex())
)";
    // With stderr joined in, a failed assert or a wrong key puts Python's traceback into the
    // result, and the EXPECT_EQ that compares it shows the cause. The hex arguments hold only
    // digits and a to f, so they need no quoting.
    auto r = nuvrel::testing::run_command("/usr/bin/python3 -c " + shell_quote(script) + " " + wrapped_hex + " " +
                                          hex_of(key) + " 2>&1");
    return sync::test::trim(r.out);
}

class RestoreKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Ignored so that files in this directory do not show in the `status --porcelain` output,
        // which the first test expects to be empty.
        repo.write(".gitignore", ".securenotes/\n");
        repo.write("general/a.md", "a\n");
        repo.commit("base");
    }
    // Counts the commits reachable from HEAD whose message matches the title. git reads the title
    // as a pattern, and std::stoi throws if git prints something other than a number.
    int restore_commits() const {
        return std::stoi(
            repo.git("rev-list --count HEAD --grep=" + shell_quote(std::string(hosted::kRestoreKeyTitle))));
    }
    std::vector<std::uint8_t> file() const {
        return sync::test::read_bytes(hosted::vault_restore_key_path(repo.path()));
    }

    // Declared before the repository inside it, so the directory is made first and removed last.
    TempDir tmp{"nuvrel-restore-key"};
    Repo repo{tmp / "vault"};
    // No worker is started, and the tests look for the commit as soon as write_vault_restore_key
    // returns.
    history::GitState git{history::GitStateOptions{.start_worker = false}};
    base::SecretBytes master = fresh_key(), group = fresh_key();
};

TEST_F(RestoreKeyFile, WrittenAndCommittedOnceForTheSameKeys) {
    auto none = hosted::read_vault_restore_key(repo.path());
    ASSERT_TRUE(none);
    // A vault without the file is a success holding nothing, not an error.
    EXPECT_FALSE(*none);

    auto first = hosted::write_vault_restore_key(repo.path(), master, group, git);
    ASSERT_TRUE(first) << first.error().to_string();
    // The inner value tells whether a new file was written, and the outer one whether the call
    // succeeded.
    EXPECT_TRUE(*first);
    EXPECT_EQ(peer_open(hex_of(file()), group), hex_of(master));
    EXPECT_EQ(restore_commits(), 1);
    EXPECT_EQ(repo.run("status --porcelain").out, "");
    // The empty format drops the commit header and leaves only file names, so this proves that the
    // commit touches the key file and nothing else.
    EXPECT_EQ(repo.git("show --name-only --format= HEAD"), std::string(hosted::kRestoreKeyFile) + "\n");

    auto second = hosted::write_vault_restore_key(repo.path(), master, group, git);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(restore_commits(), 1);

    // Another group key (a password change) wraps the same master key anew.
    const auto other_group = fresh_key();
    auto third = hosted::write_vault_restore_key(repo.path(), master, other_group, git);
    ASSERT_TRUE(third && *third);
    EXPECT_EQ(peer_open(hex_of(file()), other_group), hex_of(master));
    EXPECT_EQ(restore_commits(), 2);
}

TEST_F(RestoreKeyFile, AnythingButThisKeyUnderThisKeyIsReplaced) {
    const auto stranger = fresh_key();
    // A well-formed file that the right group key opens, but with a stranger's master key inside.
    // It shows that opening the file is not enough: the content has to be compared as well. The
    // bytes are copied out because the second repository goes away with the block.
    std::vector<std::uint8_t> under_other;
    {
        TempDir t2{"nuvrel-restore-other"};
        Repo other{t2 / "v"};
        other.write("x", "x");
        other.commit("x");
        ASSERT_TRUE(hosted::write_vault_restore_key(other.path(), stranger, group, git));
        under_other = sync::test::read_bytes(hosted::vault_restore_key_path(other.path()));
    }
    // Has the full 80 bytes, so its length cannot give it away.
    std::vector<std::uint8_t> other_header(80, 'x');
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"25 bytes", std::vector<std::uint8_t>(25, 0x41)},
        {"another header", other_header},
        {"another master key", under_other},
    };
    int commits = 0;
    for (const auto& c : cases) {
        // In the first round nothing has been written yet and the directory may be missing; later
        // calls find it and change nothing.
        fs::create_directories(hosted::vault_restore_key_path(repo.path()).parent_path());
        sync::test::write_bytes(hosted::vault_restore_key_path(repo.path()), c.bytes);
        auto w = hosted::write_vault_restore_key(repo.path(), master, group, git);
        ASSERT_TRUE(w) << c.what;
        EXPECT_TRUE(*w) << c.what;
        EXPECT_EQ(peer_open(hex_of(file()), group), hex_of(master)) << c.what;
        // The rounds share one repository, so the expected count runs 1, 2, 3.
        EXPECT_EQ(restore_commits(), ++commits) << c.what;
    }
}

TEST(PublishRestoreKey, SendsTheGroupKeyWrappedUnderTheMasterKeyOncePerGroupKey) {
    Service svc;
    const Device d = make_device("dev-1", true);
    auto client = svc.client(d);
    TempDir tmp{"nuvrel-publish"};
    fs::create_directories(tmp / ".securenotes");
    const auto master = fresh_key(), group = fresh_key();
    sync::SyncStateV2 state;
    state.backend = "hosted";
    state.device_id = "dev-1";

    svc.replies(Json::array({{{"method", "PUT"}, {"path", "/api/v2/sync/restore-key"}, {"status", 204}}}));
    ASSERT_TRUE(hosted::publish_restore_key(client, master, group, tmp.path(), state));
    const Json req = svc.last();
    EXPECT_EQ(req["method"], "PUT");
    EXPECT_EQ(req["path"], "/api/v2/sync/restore-key");
    EXPECT_EQ(req["check"], "ed25519");
    const Json body = Json::parse(body_of(req));
    // A single field means that neither key travels beside the wrapped one.
    EXPECT_EQ(body.size(), 1u);
    auto wrapped = base::base64_decode(body["restore_key"].get<std::string>());
    ASSERT_TRUE(wrapped);
    // The roles are the reverse of the vault's file: here the master key opens and the group key
    // is inside.
    EXPECT_EQ(peer_open(hex_of(*wrapped), master), hex_of(group));
    ASSERT_TRUE(state.restore_key_published);
    EXPECT_EQ(state.restore_key_published->size(), 64u);
    auto on_disk = sync::read_sync_state(tmp.path());
    ASSERT_TRUE(on_disk && *on_disk);
    EXPECT_EQ((*on_disk)->restore_key_published, state.restore_key_published);

    // The same group key again: nothing is sent.
    const auto count = svc.requests().size();
    // The record left in `state` by the first call is what can tell this one that the group key is
    // already published.
    ASSERT_TRUE(hosted::publish_restore_key(client, master, group, tmp.path(), state));
    EXPECT_EQ(svc.requests().size(), count);

    // Refusals keep the record as it was.
    const auto published = state.restore_key_published;
    svc.replies(Json::array({{{"path", "/api/v2/sync/restore-key"}, {"status", 403}, {"body", "no"}}}));
    // Needs a new group key: with the published one the call would send nothing and never meet the
    // 403.
    auto refused = hosted::publish_restore_key(client, master, fresh_key(), tmp.path(), state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "device not registered");
    EXPECT_EQ(state.restore_key_published, published);
}

class EnsureDeviceIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        // Registration sends the vault id, which is read from this config.
        vault::VaultConfig cfg;
        cfg.vault_id = "vault-1";
        fs::create_directories(tmp / ".securenotes");
        ASSERT_TRUE(vault::write_config(tmp.path(), cfg));
    }
    std::expected<vault::DeviceCredentials, sync::SyncError> ensure(const std::string& id) {
        return hosted::ensure_device_identity(kToken, id, svc.s.url(), tmp.path(), keychain);
    }
    // False both for a missing entry and for a keychain that cannot be read.
    bool has_entry(const std::string& id) {
        auto e = vault::read_keychain_entry(std::string(vault::kDeviceKeyEntryPrefix) + id, keychain);
        return e && *e;
    }

    Service svc;
    TempDir tmp{"nuvrel-identity"};
    nuvrel::testing::MemoryKeychain keychain;
};

TEST_F(EnsureDeviceIdentity, AKeyInTheKeychainIsUsedAsItIs) {
    auto made = vault::ensure_device_key(kToken, "dev-k", keychain);
    ASSERT_TRUE(made);
    const auto before = svc.requests().size();
    auto c = ensure("dev-k");
    ASSERT_TRUE(c) << c.error().to_string();
    ASSERT_TRUE((*c)->device_key);
    EXPECT_EQ(*(*c)->device_key, *made->credentials->device_key);
    // An unchanged count shows that a stored key is used without asking the server.
    EXPECT_EQ(svc.requests().size(), before);
}

TEST_F(EnsureDeviceIdentity, ADeviceWithoutAKeyGetsOneAndRegistersIt) {
    auto c = ensure("dev-new");
    ASSERT_TRUE(c) << c.error().to_string();
    ASSERT_TRUE((*c)->device_key);
    EXPECT_TRUE(has_entry("dev-new"));
    const Json req = svc.last();
    EXPECT_EQ(req["path"], "/api/v2/devices/register");
    EXPECT_EQ(req["check"], "hmac");
    const Json body = Json::parse(body_of(req));
    EXPECT_EQ(body["device_id"], "dev-new");
    EXPECT_EQ(body["vault_id"], "vault-1");
    EXPECT_EQ(body["platform"], "linux");
    auto pub = vault::parse_device_key(**c);
    ASSERT_TRUE(pub && *pub);
    // Ties the two sides together: the key sent to the server is the one derived from the
    // credentials handed back.
    EXPECT_EQ(body["signing_key"], **pub);
}

// A 202 counts as not completed too, since the device is still pending.
TEST_F(EnsureDeviceIdentity, ARegistrationThatDoesNotCompleteLeavesNoKey) {
    const struct {
        Json reply;
        const char* text;
    } cases[] = {
        {{{"path", "/api/v2/devices/register"},
          {"status", 202},
          {"json", {{"pending_device_id", "p"}, {"email_hint", "m"}}}},
         "the server no longer knows this device; set up sync again"},
        {{{"path", "/api/v2/devices/register"}, {"status", 403}, {"body", "gone"}},
         "this device's identity was replaced on the server; link again with your email code"},
        {{{"path", "/api/v2/devices/register"}, {"status", 500}, {"body", "boom"}}, "500 Internal Server Error: boom"},
    };
    for (const auto& c : cases) {
        svc.replies(Json::array({c.reply}));
        // The same id serves all rounds. A key left by one round would be taken as it is in the
        // next, with no request, and the call would succeed instead of failing.
        auto r = ensure("dev-x");
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.text);
        EXPECT_FALSE(has_entry("dev-x")) << c.text;
    }
    // Both copies go, so that no vault id can be read from either.
    fs::remove(vault::config_path(tmp.path()));
    fs::remove(vault::config_backup_path(tmp.path()));
    auto r = ensure("dev-y");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("failed to read config: ")) << r.error().to_string();
    EXPECT_FALSE(has_entry("dev-y"));
}

}  // namespace

namespace {

// Files written by python3-cryptography (the fuzz seeds): group key 00..1f, master key 32 × aa.
TEST(RestoreKeyHolds, ReadsFilesMadeByThePeer) {
    const fs::path dir = fs::path(NUVREL_SOURCE_DIR) / "tests/fuzz/restore_key_file";
    std::array<std::uint8_t, 32> group{}, master{};
    for (std::size_t i = 0; i < group.size(); ++i) group[i] = static_cast<std::uint8_t>(i);
    master.fill(0xaa);
    // Damaged input of whatever kind, an empty file included, gives a plain false rather than an
    // error.
    const struct {
        const char* file;
        bool holds;
    } cases[] = {{"wrapped.bin", true},
                 {"other_master.bin", false},
                 {"other_header.bin", false},
                 {"short.bin", false},
                 {"empty.bin", false}};
    for (const auto& c : cases) {
        const auto bytes = sync::test::read_bytes(dir / c.file);
        EXPECT_EQ(hosted::restore_key_holds(bytes, master, group), c.holds) << c.file;
    }
    // The file and the expected master key are right and only the group key is wrong, so the
    // answer depends on the unwrapping too.
    EXPECT_FALSE(hosted::restore_key_holds(sync::test::read_bytes(dir / "wrapped.bin"), master, master));
}

}  // namespace
