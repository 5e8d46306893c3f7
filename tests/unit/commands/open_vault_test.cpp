// The handlers' shared start: states first, in order, then the open folder and the key.
#include "commands/open_vault.hpp"

#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "history/git_state.hpp"
#include "search/search_state.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

class OpenVaultTest : public ::testing::Test {
protected:
    // Builds a new call on each use over the shared registry, so a test can manage one more state
    // between two calls and see the check move on.
    std::expected<OpenVault, std::string> open(const OpenVaultNeeds& needs) {
        Invocation inv{"update_page", Arguments(), std::make_shared<Responder>(nullptr)};
        Call c(inv, *find_command("update_page"), registry_, *events_, {});
        return open_vault(c, needs);
    }
    // The command named here must match the one `open` invokes, since the expected text carries
    // both names.
    static std::string missing(std::string_view param) {
        return "state not managed for field `" + std::string(param) +
               "` on command `update_page`. You must call `.manage()` before using this command";
    }

    StateRegistry registry_;
    std::shared_ptr<base::EventSink> events_ = base::null_event_sink();
    std::shared_ptr<VaultState> vault_ = std::make_shared<VaultState>();
    nuvrel::testing::TempDir dir_;
};

TEST_F(OpenVaultTest, StatesComeBeforeTheFolderAndTheKey) {
    // The vault state is required even when nothing is asked for; `vault_param` changes just the
    // name the error gives it.
    EXPECT_EQ(open({}).error(), missing("state"));
    EXPECT_EQ(open({.vault_param = "vaultState"}).error(), missing("vaultState"));
    // The registry shares this object with the fixture, so the folder and key set on `vault_`
    // below are seen by the next `open`.
    registry_.manage(vault_);
    // A missing state is named even while the vault is closed.
    EXPECT_EQ(open({.search = true, .git = true}).error(), missing("searchState"));
    registry_.manage(std::make_shared<SearchState>());
    // With the search state now managed, the same needs fail on the next one, which shows that
    // search is looked up before git.
    EXPECT_EQ(open({.search = true, .git = true}).error(), missing("gitState"));
    registry_.manage(std::make_shared<GitState>(history::GitStateOptions{nullptr, /*start_worker=*/false}));

    EXPECT_EQ(open({.search = true, .git = true}).error(), "vault not open");
    ASSERT_TRUE(vault_->set_vault_path(dir_.path()));
    auto folder_only = open({.search = true, .git = true});
    ASSERT_TRUE(folder_only);
    EXPECT_EQ(folder_only->dir, dir_.path());
    EXPECT_TRUE(folder_only->search && folder_only->git);
    EXPECT_FALSE(folder_only->key);
    // The folder is open by now, yet a missing key gives the same text as a closed vault.
    EXPECT_EQ(open({.key = true}).error(), "vault not open");

    ASSERT_TRUE(vault_->set_master_key(base::SecretBytes(32, 7)));
    auto with_key = open({.key = true});
    ASSERT_TRUE(with_key);
    EXPECT_EQ(*with_key->key, base::SecretBytes(32, 7));
    // Both states are managed, but these needs did not ask for them, so they stay unset.
    EXPECT_FALSE(with_key->search || with_key->git);
}

}  // namespace
}  // namespace nuvrel::commands
