// Text the window kept as it ended: sealed with the sealing key every stored master key brings,
// which outlives the key lock; opened once with the master key, in the same run or a later one.
#include "vault/unsaved_text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/random.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vault/lock.hpp"
#include "vault/vault_state.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
using namespace nuvrel::vault;

namespace {

// A failed fill is recorded as a test failure, yet the 32-byte buffer is still returned.
base::SecretBytes random_key() {
    base::SecretBytes k(32);
    EXPECT_TRUE(base::fill_random(k));
    return k;
}

// Copies the sealing key out of the state, so the copy stays usable after the state takes another
// master key. The result has two layers that can be empty, one from with() and one from the field
// itself. If either is empty, the test fails and a value-initialized key is returned rather than
// an empty optional being dereferenced.
crypto::SealingKey sealing_key_of(VaultState& s) {
    auto k = s.sealing_key.with([](std::optional<crypto::SealingKey>& k) { return k; });
    EXPECT_TRUE(k && *k);
    return k && *k ? **k : crypto::SealingKey{};
}

class UnsavedTextTest : public ::testing::Test {
protected:
    // Declared first because dir and vault_dir are built from its path.
    nuvrel::testing::TempDir tmp;
    fs::path dir = tmp.path() / "unsaved", vault_dir = tmp.path() / "vault";
    base::SecretBytes master = random_key();
    VaultState state;
    void SetUp() override { ASSERT_TRUE(state.set_master_key(master)); }
    // Keeps two outcomes apart: an error fails the test, while finding nothing to open is a plain
    // nullopt the caller can expect. The text is copied because the view belongs to t, which ends
    // with this call.
    std::optional<std::string> take(std::span<const std::uint8_t> key, const fs::path& folder) {
        auto t = take_unsaved_text(dir, folder, key);
        EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
        return t && *t ? std::optional(std::string((*t)->view())) : std::nullopt;
    }
};

TEST_F(UnsavedTextTest, KeptAfterTheKeyLockAndOpenedOnceWithTheMasterKey) {
    KeyLockServices none;
    ASSERT_TRUE(key_lock_vault(state, none));
    ASSERT_FALSE(state.get_master_key());
    const std::string text = R"({"path":"general/a.md","text":"password: Zircon-41 \u00e4"})";
    ASSERT_TRUE(keep_unsaved_text(dir, vault_dir, sealing_key_of(state), text));

    // The count must be asserted first: the next line dereferences the begin iterator, which is
    // not allowed on an empty folder.
    ASSERT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    const fs::path file = fs::directory_iterator(dir)->path();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(nuvrel::testing::slurp(file).find("Zircon"), std::string::npos);

    // The attempts with a wrong key or a wrong folder come before the right one, because a
    // successful take removes the file.
    EXPECT_EQ(take(random_key(), vault_dir), std::nullopt) << "opened under another key";
    EXPECT_TRUE(fs::exists(file)) << "a file the key does not open is left";
    EXPECT_EQ(take(master, tmp.path() / "other vault"), std::nullopt);
    EXPECT_EQ(take(master, vault_dir), text);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(take(master, vault_dir), std::nullopt) << "taken twice";
}

TEST_F(UnsavedTextTest, EachMasterKeyBringsItsOwnSealingKeyAndALaterKeepingReplaces) {
    const auto first = sealing_key_of(state);
    ASSERT_TRUE(keep_unsaved_text(dir, vault_dir, first, "older"));
    ASSERT_TRUE(keep_unsaved_text(dir, vault_dir, first, "newer"));
    const base::SecretBytes next = random_key();
    ASSERT_TRUE(state.set_master_key(next));
    EXPECT_NE(sealing_key_of(state).public_key, first.public_key);
    // The state has moved on to the next key, but the file stays bound to the key whose sealing
    // half wrote it, so the old master still opens it afterwards.
    EXPECT_EQ(take(next, vault_dir), std::nullopt) << "opened with the next vault's key";
    EXPECT_EQ(take(master, vault_dir), "newer");
}

}  // namespace
