/*
 * Runs the search index on real Xapian folders inside temporary vaults. Most tests open an index,
 * write through the index functions and then judge the outcome by `document_count` and by `ids`,
 * which runs a query and returns the sorted page ids. The folder carries state of its own:
 * `meta.json` marks it as an index, and the stale marker makes the next open refuse it. For the
 * lock tests a second Xapian::WritableDatabase plays the other writer, while `WriterWait` installs
 * a hook that decides whether a blocked write tries again; it must be removed afterwards because
 * it is not tied to one index.
 */
#include "search/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

#include "search/query.hpp"
#include "search/xapian_index.hpp"
#include "search_fixture.hpp"

using namespace nuvrel::search;
using namespace nuvrel::search::testing;
using nuvrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A failed query is recorded as a test failure and then gives an empty list, so a test that
// expects no hits cannot pass because of a broken query. Sorting takes ranking out of the
// comparison, and the limit of 50 is far above what the tests store. A page held twice would be
// listed twice.
std::vector<std::string> ids(SearchIndex& index, std::string_view query, SearchScope scope = SearchScope::all()) {
    auto r = execute_search(index, query, scope, 50);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error().to_string());
    std::vector<std::string> out;
    if (r)
        for (auto& h : *r) out.push_back(h.page_id);
    std::sort(out.begin(), out.end());
    return out;
}

mode_t mode_of(const fs::path& p) {
    // Zeroed first, so that if stat fails the mode reads as 0 and does not match the expected
    // 0700. The mask used on return removes the file type bits.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(SearchIndexOpen, CreatesPrivateFolderWithMarkerAndReopens) {
    TempDir vault;
    const auto dir = index_dir(vault);
    {
        // The block ends the first handle before the folder is opened again, so the document found
        // afterwards must have come from disk.
        auto index = open_or_die(dir);
        EXPECT_TRUE(fs::exists(dir / "meta.json"));
        EXPECT_EQ(mode_of(dir), 0700u);
        ASSERT_TRUE(index_page_document(index, doc("p1", "Passwords", "bank logins")));
    }
    auto again = open_or_die(dir);
    EXPECT_EQ(*document_count(again), 1u);
    EXPECT_EQ(ids(again, "bank"), std::vector<std::string>{"p1"});
}

TEST(SearchIndexOpen, FolderWithoutMarkerGetsNewIndexDespiteOtherFiles) {
    TempDir vault;
    const auto dir = index_dir(vault);
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // open. It is the absence of `meta.json` that leads to a new index; other files do not stand
    // in the way.
    std::ofstream(dir / "leftover.txt") << "not an index";
    auto index = open_or_die(dir);
    EXPECT_EQ(*document_count(index), 0u);
    EXPECT_TRUE(fs::exists(dir / "meta.json"));
}

// Each damage function runs on an index that was properly created and closed. All three must give
// an error rather than a new, empty index, which sets them apart from a folder with no marker.
TEST(SearchIndexOpen, DamagedIndexIsAnIndexError) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path&);
        const char* starts_with;
    } cases[] = {
        {"garbage marker", [](const fs::path& d) { std::ofstream(d / "meta.json", std::ios::trunc) << "{not json"; },
         "index error: failed to open index: "},
        {"marker of another engine",
         [](const fs::path& d) { std::ofstream(d / "meta.json", std::ios::trunc) << R"({"engine":"other"})"; },
         "index error: failed to open index: "},
        {"engine files gone",
         [](const fs::path& d) {
             // Keeps the marker and removes the rest, so the folder claims to be an index that
             // Xapian can no longer open.
             for (auto& e : fs::directory_iterator(d))
                 if (e.path().filename() != "meta.json") fs::remove(e.path());
         },
         "index error: failed to open index: "},
    };
    for (const auto& c : cases) {
        TempDir vault;
        const auto dir = index_dir(vault);
        { open_or_die(dir); }
        c.damage(dir);
        auto r = open_search_index(dir);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, SearchError::Kind::Index) << c.name;
        EXPECT_TRUE(r.error().to_string().starts_with(c.starts_with)) << c.name << ": " << r.error().to_string();
    }
}

TEST(SearchIndexOpen, UncreatableFolderIsAnIoError) {
    TempDir vault;
    // A regular file takes the name of a folder on the path to the index, so creating the
    // directories fails. That is reported as Io, unlike the damaged index, which is Index.
    std::ofstream(vault / ".securenotes") << "a file where the folder should be";
    auto r = open_search_index(index_dir(vault));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SearchError::Kind::Io);
    EXPECT_TRUE(r.error().to_string().starts_with("I/O error: ")) << r.error().to_string();
}

TEST(SearchIndexWrite, ReindexingReplacesTheOldDocument) {
    TempDir vault;
    auto index = open_or_die(index_dir(vault));
    ASSERT_TRUE(index_page_document(index, doc("p1", "Old title", "apples")));
    ASSERT_TRUE(index_page_document(index, doc("p1", "New title", "pears")));
    // p2 brings "apples" back, so the query below has one right answer: a hit for p1 would mean
    // its old terms had outlived the reindexing.
    ASSERT_TRUE(index_page_document(index, doc("p2", "Other", "apples")));
    EXPECT_EQ(*document_count(index), 2u);
    EXPECT_EQ(ids(index, "pears"), std::vector<std::string>{"p1"});
    EXPECT_EQ(ids(index, "apples"), std::vector<std::string>{"p2"});
    EXPECT_TRUE(ids(index, "title:old").empty());
}

// Two documents of one page (a rebuild takes its documents as given): a write keeps one, with
// the new text and its record, and a removal takes both.
TEST(SearchIndexWrite, APageHeldTwiceIsWrittenOnceAndRemovedWhole) {
    TempDir vault;
    auto index = open_or_die(index_dir(vault));
    const std::vector<SearchDocument> twice = {doc("p1", "First", "alpha"), doc("p1", "Second", "beta"),
                                               doc("p2", "Other", "alpha")};
    ASSERT_TRUE(replace_all_search_documents(index, twice));
    // Three, because replacing all documents does not merge those that share a page id.
    ASSERT_EQ(*document_count(index), 3u);
    ASSERT_TRUE(index_page_document(index, doc("p1", "Third", "gamma")));
    EXPECT_EQ(*document_count(index), 2u);
    EXPECT_EQ(ids(index, "gamma"), std::vector<std::string>{"p1"});
    EXPECT_EQ(ids(index, "alpha"), std::vector<std::string>{"p2"});
    EXPECT_TRUE(ids(index, "beta").empty());
    // The title in a hit comes from the stored record, not from the matched terms, so this checks
    // that the record was replaced together with the text.
    auto hits = execute_search(index, "gamma", SearchScope::all(), 50);
    ASSERT_TRUE(hits && hits->size() == 1);
    EXPECT_EQ(hits->front().title, "Third");

    // The write above reduced p1 to one document, so the pair is put back before the removal is
    // tried on it.
    ASSERT_TRUE(replace_all_search_documents(index, twice));
    ASSERT_TRUE(remove_page_from_index(index, "p1"));
    EXPECT_EQ(*document_count(index), 1u);
    EXPECT_EQ(ids(index, "alpha"), std::vector<std::string>{"p2"});
}

TEST(SearchIndexWrite, HasSecretsIsStoredAsTrueOrFalse) {
    TempDir vault;
    auto index = open_or_die(index_dir(vault));
    ASSERT_TRUE(index_page_document(index, doc("plain", "Plain", "shared words")));
    // Both bodies are the same; only this document passes a fifth argument, so that alone must
    // account for the flag.
    ASSERT_TRUE(index_page_document(index, doc("secret", "Secret", "shared words", "", "bank pin")));
    EXPECT_EQ(ids(index, "has_secrets:true"), std::vector<std::string>{"secret"});
    EXPECT_EQ(ids(index, "has_secrets:false"), std::vector<std::string>{"plain"});
}

TEST(SearchIndexWrite, ReplaceAllEmptiesAndRefills) {
    TempDir vault;
    auto index = open_or_die(index_dir(vault));
    ASSERT_TRUE(index_page_document(index, doc("p1", "One", "alpha")));
    std::vector<SearchDocument> docs = {doc("p2", "Two", "beta"), doc("p3", "Three", "beta gamma")};
    ASSERT_TRUE(replace_all_search_documents(index, docs));
    EXPECT_TRUE(ids(index, "alpha").empty());
    EXPECT_EQ(ids(index, "beta"), (std::vector<std::string>{"p2", "p3"}));
    // An empty span is valid input and clears the index.
    ASSERT_TRUE(replace_all_search_documents(index, std::span<const SearchDocument>{}));
    EXPECT_EQ(*document_count(index), 0u);
    EXPECT_TRUE(ids(index, "beta").empty());
}

TEST(SearchIndexWrite, BatchAndRemoval) {
    TempDir vault;
    auto index = open_or_die(index_dir(vault));
    // p1 comes twice in one batch. Unlike replacing all documents, this applies them one after
    // another by page id, so "omega" takes the place of "alpha".
    std::vector<SearchDocument> docs = {doc("p1", "One", "alpha"), doc("p2", "Two", "alpha"),
                                        doc("p1", "One", "omega")};
    ASSERT_TRUE(index_page_documents(index, docs));
    EXPECT_EQ(*document_count(index), 2u);  // p1 appears once, with its later text
    EXPECT_EQ(ids(index, "omega"), std::vector<std::string>{"p1"});
    ASSERT_TRUE(remove_page_from_index(index, "p1"));
    // Removing a page the index has never held counts as success, so callers need not look it up
    // first.
    ASSERT_TRUE(remove_page_from_index(index, "never-indexed"));
    EXPECT_EQ(ids(index, "alpha"), std::vector<std::string>{"p2"});
}

// The writer's wait for another holder, replaced for the length of a test.
struct WriterWait {
    // The hook gets the number of the attempt, starting at 0, and returns true to try again or
    // false to give up.
    explicit WriterWait(std::function<bool(unsigned)> hook) { set_writer_wait_hook(std::move(hook)); }
    // An empty function takes the hook out again, and as this is a destructor it happens even when
    // an ASSERT leaves the test early.
    ~WriterWait() { set_writer_wait_hook({}); }
};

TEST(SearchIndexWrite, SecondWriterIsRefusedAndNothingChanges) {
    TempDir vault;
    auto index = open_or_die(index_dir(vault));
    ASSERT_TRUE(index_page_document(index, doc("p1", "One", "alpha")));
    // Giving up at the first call makes each refusal below immediate instead of waiting for a lock
    // this test holds itself.
    WriterWait give_up([](unsigned) { return false; });
    {
        // Someone else holds the folder's writer lock.
        Xapian::WritableDatabase holder(index_dir(vault).string(), Xapian::DB_OPEN);
        auto r = index_page_document(index, doc("p1", "One", "changed"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().to_string().starts_with("index error: failed to create writer: "))
            << r.error().to_string();
        // The other two kinds of write need the same lock and must be refused as well, or the
        // index would be emptied or lose p1.
        EXPECT_FALSE(replace_all_search_documents(index, std::span<const SearchDocument>{}));
        EXPECT_FALSE(remove_page_from_index(index, "p1"));
    }
    EXPECT_EQ(ids(index, "alpha"), std::vector<std::string>{"p1"});
    EXPECT_TRUE(ids(index, "changed").empty());
    // The handle stays usable after the refusals: once the holder is gone, the same write goes
    // through.
    EXPECT_TRUE(index_page_document(index, doc("p1", "One", "changed")));
}

// Another process holding the writer for one write of its own is waited for; a write that
// still cannot be made leaves the index marked, and the next open refuses it so that it is
// rebuilt from the pages.
TEST(SearchIndexWrite, WriterHeldElsewhereIsWaitedForOrTheIndexMarkedStale) {
    TempDir vault;
    auto index = open_or_die(index_dir(vault));
    {
        // Kept in an optional so that the hook can release the lock with reset() while the write
        // is still waiting.
        auto holder = std::make_optional<Xapian::WritableDatabase>(index_dir(vault).string(), Xapian::DB_OPEN);
        std::vector<unsigned> attempts;
        WriterWait release_on_third([&](unsigned attempt) {
            attempts.push_back(attempt);
            if (attempt == 2) holder.reset();
            return true;
        });
        ASSERT_TRUE(index_page_document(index, doc("p1", "One", "alpha")));
        // The lock is held at attempts 0 and 1 and let go during attempt 2; the try after that
        // succeeds, so the hook is not called a fourth time.
        EXPECT_EQ(attempts, (std::vector<unsigned>{0, 1, 2}));
    }
    EXPECT_EQ(ids(index, "alpha"), std::vector<std::string>{"p1"});
    // A write that had to wait but was made in the end leaves no marker, so the index can still be
    // opened.
    EXPECT_FALSE(fs::exists(index_dir(vault) / kStaleMarker));
    EXPECT_TRUE(open_search_index(index_dir(vault)));

    {
        Xapian::WritableDatabase holder(index_dir(vault).string(), Xapian::DB_OPEN);
        WriterWait give_up([](unsigned) { return false; });
        // The page has changed but the index could not follow, which is the state the marker
        // records.
        EXPECT_FALSE(index_page_document(index, doc("p2", "Two", "beta")));
    }
    EXPECT_TRUE(fs::exists(index_dir(vault) / kStaleMarker));
    auto reopened = open_search_index(index_dir(vault));
    ASSERT_FALSE(reopened);
    EXPECT_TRUE(reopened.error().to_string().starts_with("index error: failed to open index: "))
        << reopened.error().to_string();
}

TEST(SearchIndexWrite, LongRawValuesStillMatchExactly) {
    TempDir vault;
    auto index = open_or_die(index_dir(vault));
    // Xapian limits a term to 245 bytes, and these folders of 300 differ only in the last one.
    // Cutting the value to fit would make both match, so the query must find p1 alone.
    std::string long_folder(300, 'f');
    std::string other_folder = long_folder.substr(0, 299) + "g";
    ASSERT_TRUE(index_page_document(index, doc("p1", "One", "alpha", "", "", long_folder)));
    ASSERT_TRUE(index_page_document(index, doc("p2", "Two", "alpha", "", "", other_folder)));
    EXPECT_EQ(ids(index, "folder:" + long_folder), std::vector<std::string>{"p1"});
    std::string long_id(400, 'i');
    ASSERT_TRUE(index_page_document(index, doc(long_id, "Three", "alpha")));
    ASSERT_TRUE(index_page_document(index, doc(long_id, "Three", "beta")));
    // The second write with the 400-byte id must find and replace the first. The two folder
    // documents and this one make 3; a failed match would give 4.
    EXPECT_EQ(*document_count(index), 3u);
}

TEST(SearchIndexRead, SeesCommitsMadeThroughAnotherHandle) {
    TempDir vault;
    // Opened before the other handle commits. A Xapian reader keeps to the revision it opened, so
    // the last query finds p2 only if the search refreshes its view first.
    auto reader = open_or_die(index_dir(vault));
    ASSERT_TRUE(index_page_document(reader, doc("p1", "One", "alpha")));
    EXPECT_EQ(ids(reader, "alpha"), std::vector<std::string>{"p1"});
    {
        auto other = open_or_die(index_dir(vault));  // another process on the same vault
        ASSERT_TRUE(index_page_document(other, doc("p2", "Two", "alpha")));
    }
    EXPECT_EQ(ids(reader, "alpha"), (std::vector<std::string>{"p1", "p2"}));
}
