// The search commands through the dispatcher over a small vault.
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "pages/vault_files.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "vault/vault_state.hpp"

namespace {

using namespace nuvrel::commands;
namespace fs = std::filesystem;

class SearchCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nuvrel-search-cmd-XXXXXX";
        dir_ = mkdtemp(tmpl);
        registry_ = std::make_shared<StateRegistry>();
        vault_ = std::make_shared<VaultState>();
        search_ = std::make_shared<SearchState>();
        registry_->manage(vault_);
        registry_->manage(search_);
        runtime_ = nuvrel::base::make_runtime({1, 1});
        dispatcher_ = std::make_unique<Dispatcher>(registry_, runtime_);
    }
    void TearDown() override {
        dispatcher_.reset();
        runtime_->shutdown();
        fs::remove_all(dir_);
    }
    Reply call(std::string_view name, std::string_view json) {
        std::promise<Reply> p;
        auto f = p.get_future();
        dispatcher_->invoke(Invocation{std::string(name), *Arguments::from_json_text(json),
                                       std::make_shared<Responder>([&p](Reply r) { p.set_value(std::move(r)); })});
        return f.get();
    }

    fs::path dir_;
    std::shared_ptr<StateRegistry> registry_;
    std::shared_ptr<VaultState> vault_;
    std::shared_ptr<SearchState> search_;
    std::shared_ptr<nuvrel::base::Runtime> runtime_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(SearchCommandsTest, WithoutAnOpenIndex) {
    EXPECT_EQ(call("rebuild_search_index", "{}").json, R"("vault not open")");
    EXPECT_EQ(call("search_pages", R"({"query":"x","scope":"all","includeAiMemory":true,"limit":5})").json,
              R"("vault not open")");
}

TEST_F(SearchCommandsTest, RebuildThenSearch) {
    ASSERT_TRUE(nuvrel::pages::create_new_page(dir_, "Harbour notes", "travel", "ferry timetable\n", false));
    ASSERT_TRUE(nuvrel::pages::create_new_page(dir_, "Groceries", "home", "apples and pears\n", false));
    ASSERT_TRUE(vault_->set_vault_path(dir_).has_value());
    ASSERT_TRUE(nuvrel::search::init_search_index(dir_, *search_).has_value());

    Reply rebuilt = call("rebuild_search_index", R"({"ignored":1})");
    ASSERT_TRUE(rebuilt.ok) << rebuilt.json;
    EXPECT_EQ(rebuilt.json, "2");

    Reply hits = call("search_pages", R"({"query":"ferry","scope":"all","includeAiMemory":false,"limit":10})");
    ASSERT_TRUE(hits.ok) << hits.json;
    auto j = nlohmann::json::parse(hits.json);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["title"], "Harbour notes");
    EXPECT_EQ(j[0]["folder"], "travel");

    Reply scoped = call("search_pages", R"({"query":"ferry","scope":{"folder":"home"},"includeAiMemory":false,"limit":10})");
    EXPECT_EQ(scoped.json, "[]");

    // Reading stops at the first bad argument, before the index is touched.
    EXPECT_EQ(call("search_pages", R"({"query":"ferry","scope":"all","includeAiMemory":"no","limit":10})").json,
              R"("invalid args `includeAiMemory` for command `search_pages`: invalid type: string \"no\", expected a boolean")");
}

}  // namespace
