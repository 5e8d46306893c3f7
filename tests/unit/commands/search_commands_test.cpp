// The search commands through the dispatcher over a small vault.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "pages/vault_files.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "support/command_fixture.hpp"
#include "support/temp_vault.hpp"
#include "vault/vault_state.hpp"

namespace {

using namespace nuvrel::commands;
namespace fs = std::filesystem;

class SearchCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        vault_ = commands_.manage(std::make_shared<VaultState>());
        search_ = commands_.manage(std::make_shared<SearchState>());
    }
    Reply call(std::string_view name, std::string_view json) { return commands_.call(name, json); }

    nuvrel::testing::TempVault vault_dir_{"nuvrel-search-cmd"};
    const fs::path& dir_ = vault_dir_.path();
    std::shared_ptr<VaultState> vault_;
    std::shared_ptr<SearchState> search_;
    nuvrel::testing::CommandFixture commands_;
};

TEST_F(SearchCommandsTest, WithoutAnOpenIndex) {
    EXPECT_EQ(call("rebuild_search_index", "{}").json, R"("vault not open")");
    EXPECT_EQ(call("search_pages", R"({"query":"x","scope":"all","includeAiMemory":true,"limit":5})").json,
              R"("vault not open")");
}

TEST_F(SearchCommandsTest, RebuildThenSearch) {
    ASSERT_TRUE(nuvrel::pages::create_new_page(dir_, "Harbour notes", "travel", "ferry timetable\n", false));
    ASSERT_TRUE(nuvrel::pages::create_new_page(dir_, "Groceries", "home", "apples and pears\n", false));
    vault_dir_.open(*vault_, search_.get());

    Reply rebuilt = call("rebuild_search_index", R"({"ignored":1})");
    ASSERT_TRUE(rebuilt.ok) << rebuilt.json;
    EXPECT_EQ(rebuilt.json, "2");

    Reply hits = call("search_pages", R"({"query":"ferry","scope":"all","includeAiMemory":false,"limit":10})");
    ASSERT_TRUE(hits.ok) << hits.json;
    auto j = nlohmann::json::parse(hits.json);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["title"], "Harbour notes");
    EXPECT_EQ(j[0]["folder"], "travel");

    Reply scoped =
        call("search_pages", R"({"query":"ferry","scope":{"folder":"home"},"includeAiMemory":false,"limit":10})");
    EXPECT_EQ(scoped.json, "[]");

    // Reading stops at the first bad argument, before the index is touched.
    EXPECT_EQ(
        call("search_pages", R"({"query":"ferry","scope":"all","includeAiMemory":"no","limit":10})").json,
        R"("invalid args `includeAiMemory` for command `search_pages`: invalid type: string \"no\", expected a boolean")");
}

}  // namespace
