#include "search/query.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "search/maintenance.hpp"
#include "search/search_json.hpp"
#include "search/search_state.hpp"
#include "search_fixture.hpp"

using namespace nuvrel::search;
using namespace nuvrel::search::testing;
using nuvrel::testing::TempDir;

namespace {

class SearchQueries : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture vault's page files, indexed the way the application does it.
        auto pages = fixture_pages();
        // Enough pages with one shared word to reach the command's largest limit.
        for (int i = 0; i < 520; ++i)
            pages.push_back(fixture_page("bulk" + std::to_string(i), "Filler", "bulkword filler", {}, "bulk"));
        for (const auto& p : pages) write_page_file(vault_.path(), p);
        ASSERT_TRUE(init_search_index(vault_.path(), state_));
        auto n = rebuild_search_index(vault_.path(), state_);
        ASSERT_TRUE(n) << n.error().to_string();
        ASSERT_EQ(*n, pages.size());
    }

    std::expected<std::vector<SearchResult>, SearchError> run(std::string_view q,
                                                              SearchScope scope = SearchScope::all(),
                                                              std::size_t limit = 50) {
        auto g = state_.lock();
        return execute_search(*g->get(), q, scope, limit);
    }

    static std::vector<std::string> ids_of(const std::vector<SearchResult>& hits, bool sorted = true) {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h.page_id);
        if (sorted) std::sort(out.begin(), out.end());
        return out;
    }

    TempDir vault_;
    SearchState state_;
};

using Ids = std::vector<std::string>;

}  // namespace

TEST_F(SearchQueries, EdgeCases) {
    // Every row goes through the desktop command, as the interface sends it.
    const std::size_t kAny = static_cast<std::size_t>(-1);
    struct Case {
        const char* query;
        SearchScope scope;
        Ids hits;  // sorted; ignored when `count` is given
        std::uint64_t limit = 50;
        std::size_t count = static_cast<std::size_t>(-1);
        bool include_ai_memory = true;
        const char* snippet_of = nullptr;  // the hit whose snippet is checked
        const char* snippet = nullptr;
    } cases[] = {
        // The only word is being typed: a prefix.
        {"pass", SearchScope::all(), {"passage", "pw"}},
        {"PASS", SearchScope::all(), {"passage", "pw"}},
        // With a trailing star the parser gets the text as it is (still a prefix in our language).
        {"pass*", SearchScope::all(), {"passage", "pw"}},
        // 'bank' must match exactly, and some word must begin with 'pas'.
        {"bank pas", SearchScope::all(), {"pw"}},
        {"bank acc", SearchScope::all(), {"bank"}},
        // One word cut in two: 'foo' directly followed by a word beginning with 'ba'.
        {"foo-ba", SearchScope::all(), {"foobar"}},
        // One byte: no prefix treatment, so 'a' is a whole word.
        {"a", SearchScope::all(), {"letter"}},
        // A colon: no prefix treatment, the parser reads a field.
        {"tags:work", SearchScope::all(), {"standup"}},
        {"tags:wor", SearchScope::all(), {}},
        // Quoted from end to end: a phrase, in this order and adjacent.
        {"\"quick brown\"", SearchScope::all(), {"phrase"}},
        {"quick brown", SearchScope::all(), {"phrase", "reversed"}},
        // The last word has no letter or digit: its clause matches nothing.
        {"test --", SearchScope::all(), {}},
        {"--", SearchScope::all(), {}},
        // Only pages with secret blocks, with and without prefix treatment.
        {"pass", SearchScope::secrets_only(), {"pw"}},
        {"logins", SearchScope::secrets_only(), {"pw"}},
        {"account", SearchScope::secrets_only(), {}},
        {"logins OR account", SearchScope::secrets_only(), {"pw"}},
        // Folder 'work' covers 'work' and 'work/projects', not 'workshop'.
        {"test", SearchScope::in_folder("work"), {"roadmap", "standup"}},
        {"test", SearchScope::in_folder("work/projects"), {"roadmap"}},
        {"test", SearchScope::all(), {"roadmap", "standup", "workshop"}},
        // Secret labels are searched like the other word fields.
        {"pin", SearchScope::all(), {"pw"}},
        // Boolean operators, exclusions and groups of our language.
        {"test -hammer", SearchScope::all(), {"roadmap", "standup"}},
        {"hammer OR milestones", SearchScope::all(), {"roadmap", "workshop"}},
        {"(hammer OR milestones) NOT saw", SearchScope::all(), {"roadmap"}},
        {"folder:work", SearchScope::all(), {"standup"}},
        {"title:notes", SearchScope::all(), {"foo-alone", "foobar"}},
        // Empty and white-space-only queries are no error.
        {"", SearchScope::all(), {}},
        {"  \t ", SearchScope::all(), {}},
        // The anchor word 300 bytes into the body: "..." and the word that begins about 50 bytes before.
        {"needle",
         SearchScope::all(),
         {"long", "memory"},
         50,
         kAny,
         true,
         "long",
         "...ipsum dolor sit amet lorem ipsum dolor sit amet lo needle in the haystack and more words after it"},
        {"needle", SearchScope::all(), {"long", "memory"}, 50, kAny, true, "memory", "the agent remembers the needle"},
        // Agent memory only when asked for.
        {"needle", SearchScope::all(), {"long"}, 50, kAny, false},
        // Limit 0 counts as 1, 10000 as 500.
        {"bulkword", SearchScope::all(), {}, 0, 1},
        {"bulkword", SearchScope::all(), {}, 10000, 500},
        {"bulkword", SearchScope::all(), {}, 7, 7},
    };
    for (const auto& c : cases) {
        auto r = search_pages(state_, c.query, c.scope, c.include_ai_memory, c.limit);
        ASSERT_TRUE(r) << c.query << ": " << r.error().to_string();
        if (c.count != kAny)
            EXPECT_EQ(r->size(), c.count) << "query '" << c.query << "' limit " << c.limit;
        else
            EXPECT_EQ(ids_of(*r), c.hits) << "query '" << c.query << "'";
        if (c.snippet_of) {
            auto it =
                std::find_if(r->begin(), r->end(), [&](const SearchResult& h) { return h.page_id == c.snippet_of; });
            ASSERT_NE(it, r->end()) << c.query;
            EXPECT_EQ(it->snippet, c.snippet) << c.query;
        }
    }
}

TEST_F(SearchQueries, RejectedQueriesFailWithoutRetry) {
    // Text that would close the scope's own group is malformed on its own: the scope is
    // joined to the parsed query, never pasted around the user's text.
    for (const char* q : {"(unclosed", "\"open", "title:", "a OR )", "logins) OR (account"}) {
        auto r = run(q, SearchScope::secrets_only());
        ASSERT_FALSE(r) << q;
        EXPECT_EQ(r.error().kind, SearchError::Kind::QueryParse) << q;
        EXPECT_TRUE(r.error().to_string().starts_with("query parse error: ")) << r.error().to_string();
    }
}

// One query's work is bounded: its length, and the words its prefixes expand to together.
TEST_F(SearchQueries, OversizedQueriesAreRefusedWithAClearError) {
    std::string many_prefixes = "a*";
    for (int i = 1; i < 3000; ++i) many_prefixes += " OR a*";
    {
        std::string words;
        for (int i = 0; i < 60; ++i) words += fmt::format("zeta{:03} ", i);
        auto g = state_.lock();
        ASSERT_TRUE(index_page_document(*g->get(), doc("zeta", "Other", words)));
    }
    // Short, but each prefix expands to fifty words: forty of them are the most one query gets.
    const auto prefixes = [](int n) {
        std::string q;
        for (int i = 0; i < n; ++i) q += (i ? " OR " : "") + std::string("zeta*");
        return q;
    };
    struct Case {
        std::string query;
        std::string error;
    } cases[] = {
        {many_prefixes, "query parse error: query too long: 17996 bytes, at most 4096 are searched"},
        {std::string(4097, 'x'), "query parse error: query too long: 4097 bytes, at most 4096 are searched"},
        {prefixes(41),
         "query parse error: query too broad: its prefixes match more than 2000 words; use longer prefixes or fewer "
         "of them"},
    };
    for (const auto& c : cases) {
        auto r = run(c.query);
        ASSERT_FALSE(r) << c.query.substr(0, 40);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_TRUE(run(std::string(4096, 'x')));
    auto forty = run(prefixes(40));
    ASSERT_TRUE(forty) << forty.error().to_string();
    EXPECT_EQ(ids_of(*forty), Ids{"zeta"});
}

TEST_F(SearchQueries, TitleOutranksContentAndLimitCuts) {
    // 'needle' is in two bodies; 'passwords' only in a title: field boosts decide the order
    // between a title match and a body match of the same word.
    auto g = state_.lock();
    auto& index = *g->get();
    ASSERT_TRUE(index_page_document(index, doc("t", "Gardening", "nothing here")));
    ASSERT_TRUE(index_page_document(index, doc("c", "Other", "gardening tips")));
    auto r = execute_search(index, "gardening", SearchScope::all(), 10);
    ASSERT_TRUE(r);
    ASSERT_EQ(ids_of(*r, false), (Ids{"t", "c"}));
    EXPECT_GT((*r)[0].score, (*r)[1].score);
    auto one = execute_search(index, "gardening", SearchScope::all(), 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(ids_of(*one), Ids{"t"});
}

TEST_F(SearchQueries, FolderScopeLooksOnlyAtFiveTimesTheLimit) {
    auto g = state_.lock();
    auto& index = *g->get();
    std::vector<SearchDocument> docs;
    // Six strong hits outside the folder, one weak hit inside it.
    for (int i = 0; i < 6; ++i)
        docs.push_back(doc("out" + std::to_string(i), "zebra zebra", "zebra", "", "", "elsewhere"));
    docs.push_back(doc("in", "Plain", "zebra", "", "", "zoo"));
    ASSERT_TRUE(replace_all_search_documents(index, docs));
    auto r = execute_search(index, "zebra", SearchScope::in_folder("zoo"), 1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    auto wider = execute_search(index, "zebra", SearchScope::in_folder("zoo"), 2);
    ASSERT_TRUE(wider);
    EXPECT_EQ(ids_of(*wider), Ids{"in"});
}

TEST_F(SearchQueries, ResultCarriesStoredFieldsAndSnippet) {
    auto r = run("needle");
    ASSERT_TRUE(r);
    auto it = std::find_if(r->begin(), r->end(), [](auto& h) { return h.page_id == "long"; });
    ASSERT_NE(it, r->end());
    EXPECT_EQ(it->title, "Long page");
    EXPECT_EQ(it->folder, "misc");
    EXPECT_EQ(it->path, "misc/long.md");
    // The word sits 300 bytes into the body: the snippet starts after the white space
    // before byte 250 and runs about 200 bytes on.
    EXPECT_TRUE(it->snippet.starts_with("...")) << it->snippet;
    EXPECT_NE(it->snippet.find("needle"), std::string::npos);
    EXPECT_EQ(it->snippet,
              "...ipsum dolor sit amet lorem ipsum dolor sit amet lo needle in the haystack and more "
              "words after it");
}

TEST(Snippet, CutsAroundTheFirstQueryWord) {
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
    struct Case {
        std::string content;
        std::string query;
        std::string snippet;
    } cases[] = {
        {"", "x", ""},
        {"short text", "absent", "short text"},
        {"  padded  ", "padded", "padded"},
        {"Alpha beta", "BETA gamma", "Alpha beta"},
        {"star power", "power**", "star power"},
        // 300 bytes in: back 50 bytes, then to the word start; 200 bytes on, to the word end.
        {words, "word30",
         "...word22 word23 word24 word25 word26 word27 word28 word29 word30 word31 word32 word33 word34 "
         "word35 word36 word37 word38 word39"},
        {words, "word5",
         "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9 word10 word11 word12 word13 word14 "
         "word15 word16 word17 word18 word19 word20 word21 word22 word23 word24 word25 word26 word27 "
         "word28 word29 word30..."},
        // No white space to cut at: the window is kept as cut, on character boundaries.
        {std::string(100, 'x') + "Ω" + std::string(300, 'y'), "ω",
         "..." + std::string(50, 'x') + "Ω" + std::string(148, 'y') + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(make_snippet(c.content, c.query), c.snippet) << c.query;
}

TEST(SearchCommand, ClampsTheLimit) {
    TempDir vault;
    SearchState state;
    {
        auto index = open_or_die(index_dir(vault));
        std::vector<SearchDocument> docs;
        for (int i = 0; i < 600; ++i) docs.push_back(doc("p" + std::to_string(i), "Common", "common word"));
        ASSERT_TRUE(replace_all_search_documents(index, docs));
        state.lock()->get() = std::move(index);
    }
    struct Case {
        std::uint64_t limit;
        std::size_t count;
    } cases[] = {{0, 1}, {1, 1}, {7, 7}, {500, 500}, {10000, 500}};
    for (const auto& c : cases) {
        auto r = search_pages(state, "common", SearchScope::all(), true, c.limit);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), c.count) << c.limit;
    }
}

TEST(SearchCommand, LeavesOutAgentMemoryUnlessAsked) {
    TempDir vault;
    SearchState state;
    {
        auto index = open_or_die(index_dir(vault));
        std::vector<SearchDocument> docs = {
            doc("mem1", "Needle needle", "needle", "", "", "ai/memory", "ai/memory/a.md"),
            doc("mem2", "Needle needle", "needle", "", "", "ai/memory", "ai/memory/b.md"),
            doc("page", "Plain", "needle", "", "", "notes", "notes/page.md"),
            doc("look-alike", "Plain", "needle", "", "", "ai", "ai/memoryless.md"),
        };
        ASSERT_TRUE(replace_all_search_documents(index, docs));
        state.lock()->get() = std::move(index);
    }
    auto with = search_pages(state, "needle", SearchScope::all(), true, 2);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->size(), 2u);
    EXPECT_TRUE((*with)[0].path.starts_with("ai/memory/"));

    auto without = search_pages(state, "needle", SearchScope::all(), false, 10);
    ASSERT_TRUE(without);
    std::vector<std::string> got;
    for (auto& h : *without) got.push_back(h.page_id);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Ids{"look-alike", "page"}));

    // Twice the limit is fetched: with limit 1 the two memory pages fill both places.
    auto short_list = search_pages(state, "needle", SearchScope::all(), false, 1);
    ASSERT_TRUE(short_list);
    EXPECT_TRUE(short_list->empty());
}

TEST(SearchCommand, NoIndexAndPoisonedLock) {
    SearchState state;
    auto r = search_pages(state, "x", SearchScope::all(), true, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "vault not open");

    try {
        auto g = state.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(state.is_poisoned());
    r = search_pages(state, "x", SearchScope::all(), true, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "internal lock error");
}

TEST(SearchJson, ExactMembersAndScores) {
    SearchResult r{"id-1", "Title \"q\"", "...snip...", "work", "work/a.md", 0.3f};
    EXPECT_EQ(
        to_json(r).dump(),
        R"({"page_id":"id-1","title":"Title \"q\"","snippet":"...snip...","folder":"work","path":"work/a.md","score":0.3})");
    struct Case {
        float score;
        const char* json;
    } cases[] = {{1.0f, "1.0"},
                 {2.5f, "2.5"},
                 {0.1f, "0.1"},
                 {3.4028235e38f, "3.4028235e+38"},
                 {std::numeric_limits<float>::infinity(), "null"},
                 {std::nanf(""), "null"}};
    for (const auto& c : cases) EXPECT_EQ(score_to_json(c.score).dump(), c.json) << c.score;
    EXPECT_EQ(to_json(std::vector<SearchResult>{}).dump(), "[]");
}

TEST(SearchJson, Scopes) {
    struct Case {
        const char* json;
        std::optional<SearchScope> scope;
    } cases[] = {
        {R"("all")", SearchScope::all()},
        {R"("secrets_only")", SearchScope::secrets_only()},
        {R"({"folder":"work/projects"})", SearchScope::in_folder("work/projects")},
        {R"("everything")", std::nullopt},
        {R"("folder")", std::nullopt},
        {R"({"folder":3})", std::nullopt},
        {R"({"folder":"a","x":1})", std::nullopt},
        {R"(42)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto j = nlohmann::json::parse(c.json);
        auto s = scope_from_json(j);
        EXPECT_EQ(s.has_value(), c.scope.has_value()) << c.json;
        if (s && c.scope) {
            EXPECT_EQ(*s, *c.scope) << c.json;
            EXPECT_EQ(to_json(*s).dump(), c.json);
        }
    }
    EXPECT_EQ(scope_from_json(nlohmann::json::parse(R"("everything")")).error(),
              "unknown variant `everything`, expected one of `all`, `folder`, `secrets_only`");
}
