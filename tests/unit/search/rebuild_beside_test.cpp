// The rebuild writes a new index beside the folder and swaps it in; large ones in shards merged
// into one. What it leaves must answer as an index written page by page does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <xapian.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/engine.hpp"
#include "search/query.hpp"
#include "search/xapian_index.hpp"
#include "search_fixture.hpp"

using namespace nuvrel::search;
using namespace nuvrel::search::testing;
using nuvrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// More documents than one shard holds, with words shared across shards, folders and secrets.
std::vector<SearchDocument> many_docs(std::size_t n) {
    static const char* syl[] = {"ka", "lo", "mi", "ren", "sto", "va", "qui", "tor"};
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, 7), len(1, 3), words(3, 40);
    auto word = [&] {
        std::string w;
        for (int i = len(rng); i >= 0; --i) w += syl[pick(rng)];
        return w;
    };
    std::vector<SearchDocument> docs;
    for (std::size_t i = 0; i < n; ++i) {
        std::string body;
        for (int k = words(rng); k > 0; --k) body += word() + (k % 7 == 0 ? ". " : " ");
        docs.push_back(doc("p" + std::to_string(i), word() + " " + word(), body, word(), i % 5 == 0 ? word() : "",
                           "f" + std::to_string(i % 4) + (i % 3 == 0 ? "/sub" : "")));
    }
    return docs;
}

std::vector<SearchResult> hits(SearchIndex& index, std::string_view query, const SearchScope& scope) {
    auto r = execute_search(index, query, scope, 40);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<SearchResult>{};
}

std::vector<std::string> ids_of(const std::expected<std::vector<SearchResult>, SearchError>& r) {
    std::vector<std::string> out;
    if (r)
        for (const auto& h : *r) out.push_back(h.page_id);
    return out;
}

void expect_same_answers(SearchIndex& rebuilt, SearchIndex& written) {
    const std::vector<SearchScope> scopes = {SearchScope::all(), SearchScope::in_folder("f1"),
                                             SearchScope::secrets_only()};
    for (const char* q : {"kalo", "mi", "ren*", "sto va", "\"ka lo\"", "tor OR qui", "kami NOT lo", "xyzzy"})
        for (const auto& scope : scopes) {
            SCOPED_TRACE(q);
            const auto a = hits(rebuilt, q, scope), b = hits(written, q, scope);
            EXPECT_EQ(a, b);
            auto ref = execute_search_reference(rebuilt, q, scope, 40);
            ASSERT_TRUE(ref);
            EXPECT_EQ(*ref, a);
        }
    EXPECT_EQ(*document_count(rebuilt), *document_count(written));
}

}  // namespace

TEST(SearchRebuildBeside, ShardedRebuildAnswersAsAnIndexWrittenInOneBatch) {
    const auto docs = many_docs(2'345);  // three shards
    TempDir a, b;
    auto rebuilt = open_or_die(index_dir(a));
    ASSERT_TRUE(index_page_document(rebuilt, doc("old", "Gone", "kalo mi")));
    ASSERT_TRUE(replace_all_search_documents(rebuilt, docs));
    auto written = open_or_die(index_dir(b));
    ASSERT_TRUE(index_page_documents(written, docs));
    expect_same_answers(rebuilt, written);

    // The merged index takes later writes as any other, and opens again with its record file.
    for (SearchIndex* index : {&rebuilt, &written}) {
        ASSERT_TRUE(index_page_document(*index, doc("p7", "Changed", "kalo renewed")));
        ASSERT_TRUE(remove_page_from_index(*index, "p8"));
    }
    expect_same_answers(rebuilt, written);
    auto reopened = open_or_die(index_dir(a));
    expect_same_answers(reopened, written);
}

// The index as another process has it open: its reader goes on to the new folder at its next
// search, even where the new database's revision is the old one's (as here) and a reopen alone
// would not see it.
TEST(SearchRebuildBeside, AnIndexOpenElsewhereFollowsTheSwap) {
    TempDir vault;
    auto index = open_or_die(index_dir(vault));
    const std::vector<SearchDocument> before = {doc("p1", "One", "alpha"), doc("p2", "Two", "alpha beta")};
    ASSERT_TRUE(index_page_documents(index, before));
    auto elsewhere = open_or_die(index_dir(vault));
    EXPECT_EQ(ids_of(execute_search(elsewhere, "alpha", SearchScope::all(), 5)),
              (std::vector<std::string>{"p1", "p2"}));
    Xapian::Database raw(index_dir(vault).string());
    const auto old_revision = raw.get_revision();

    const std::vector<SearchDocument> after = {doc("p3", "Three", "gamma")};
    ASSERT_TRUE(replace_all_search_documents(index, after));
    EXPECT_EQ(Xapian::Database(index_dir(vault).string()).get_revision(), old_revision);
    EXPECT_TRUE(ids_of(execute_search(elsewhere, "alpha", SearchScope::all(), 5)).empty());
    EXPECT_EQ(ids_of(execute_search(elsewhere, "gamma", SearchScope::all(), 5)), std::vector<std::string>{"p3"});
    EXPECT_EQ(*document_count(elsewhere), 1u);
    // A reader kept from before reads the old documents to the end.
    EXPECT_EQ(raw.get_termfreq("XCalpha"), 2u);

    ASSERT_TRUE(index_page_document(elsewhere, doc("p4", "Four", "gamma delta")));
    EXPECT_EQ(ids_of(execute_search(index, "gamma", SearchScope::all(), 5)), (std::vector<std::string>{"p3", "p4"}));
}

// What a rebuild cut short left beside the index goes at the next open, unless a rebuild still holds it;
// a rebuild leaves nothing beside the index, and a mark of missed changes stays in it.
TEST(SearchRebuildBeside, LeftoversGoAndTheStaleMarkStays) {
    TempDir vault;
    const fs::path dir = index_dir(vault);
    const fs::path left = dir.string() + ".rebuild-0123456789abcdef", held = dir.string() + ".rebuild-held";
    fs::create_directories(left / "index");
    std::ofstream(left / "index" / "iamglass") << "cut short";
    fs::create_directories(held);
    const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    auto index = open_or_die(dir);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(held));
    ::close(lock);

    std::ofstream(dir / "stale") << "stale\n";
    ASSERT_TRUE(replace_all_search_documents(index, many_docs(1'200)));
    EXPECT_TRUE(fs::exists(dir / "stale"));
    for (const auto& e : fs::directory_iterator(dir.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("index.rebuild-")) << e.path();
    EXPECT_FALSE(open_search_index(dir));  // the next open rebuilds, as after a rebuild in place
}

// One shard needs no merge; past a few shards the rebuild merges them in groups before the last
// merge. Either way the documents keep the order given, each with its own record, and the index
// answers as one written in one batch.
TEST(SearchRebuildBeside, OneShardAndShardsMergedInGroupsAnswerAsAnIndexWrittenInOneBatch) {
    struct Case {
        std::size_t docs;
        std::vector<Xapian::docid> ids;  // the first and last of shards and groups
    };
    const std::vector<Case> cases = {
        {300, {1, 300}}, {17'500, {1, 1'000, 1'001, 9'000, 9'001, 17'500}},  // eighteen shards, merged in two groups
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.docs);
        const auto docs = many_docs(c.docs);
        TempDir a, b;
        auto rebuilt = open_or_die(index_dir(a));
        ASSERT_TRUE(replace_all_search_documents(rebuilt, docs));
        auto written = open_or_die(index_dir(b));
        ASSERT_TRUE(index_page_documents(written, docs));
        expect_same_answers(rebuilt, written);
        Xapian::Database engine(index_dir(a).string());
        ASSERT_EQ(engine.get_lastdocid(), docs.size());
        for (Xapian::docid id : c.ids)
            EXPECT_EQ(decode_stored_fields(engine.get_document(id).get_value(kRecordValueSlot))[0],
                      docs[id - 1].page_id)
                << id;
        for (const auto& e : fs::directory_iterator(a.path() / ".securenotes"))
            EXPECT_FALSE(e.path().filename().string().starts_with("index.rebuild-")) << e.path();
    }
}

// Documents made where the writer asks for them: each run is asked for once, none larger than a
// shard, so the documents are never all at hand; a run short of a document (a page gone since it
// was counted) leaves the others in order, as an index written without it.
class CountedDocuments final : public DocumentSource {
public:
    CountedDocuments(std::vector<SearchDocument> docs, std::size_t gone) : docs_(std::move(docs)), gone_(gone) {}
    std::size_t size() const override { return docs_.size(); }
    DocumentRun run(std::size_t at, std::size_t n) const override {
        {
            const std::lock_guard lock(mutex_);
            asked_.push_back({at, n});
        }
        DocumentRun out;
        for (std::size_t i = at; i < at + n; ++i)
            if (i != gone_) out.made.push_back(docs_[i]);
        out.docs = out.made;
        return out;
    }
    std::vector<std::pair<std::size_t, std::size_t>> asked() const {
        const std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::vector<SearchDocument> docs_;
    std::size_t gone_;
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::size_t, std::size_t>> asked_;
};

TEST(SearchRebuildBeside, DocumentsAreMadeRunByRunAsTheWriterAsksForThem) {
    for (const std::size_t n : {300u, 3'456u}) {  // one shard; four
        SCOPED_TRACE(n);
        auto docs = many_docs(n);
        const std::size_t gone = n / 2;
        const CountedDocuments source(docs, gone);
        TempDir a, b;
        auto rebuilt = open_or_die(index_dir(a));
        ASSERT_TRUE(replace_all_search_documents(rebuilt, source));
        docs.erase(docs.begin() + static_cast<std::ptrdiff_t>(gone));
        auto written = open_or_die(index_dir(b));
        ASSERT_TRUE(index_page_documents(written, docs));
        expect_same_answers(rebuilt, written);

        auto asked = source.asked();
        std::sort(asked.begin(), asked.end());
        std::size_t next = 0;
        for (const auto& [at, count] : asked) {
            EXPECT_EQ(at, next);
            EXPECT_LE(count, 1'000u);
            next = at + count;
        }
        EXPECT_EQ(next, n);
        auto indexed = indexed_pages(index_dir(a));
        ASSERT_TRUE(indexed);
        ASSERT_EQ(indexed->size(), docs.size());
        for (std::size_t i = 0; i < docs.size(); ++i) EXPECT_EQ((*indexed)[i].page_id, docs[i].page_id) << i;
    }
}
