/*
 * Runs the search index's upkeep against a temporary vault: opening, rebuilding, following page
 * changes, catching up after a time closed, and answering queued writes. Most tests write page
 * files through the fixture, open the index into its state, change pages or damage the index, and
 * then judge the result by what a query finds and by the log lines captured meanwhile. An index
 * has to be opened before changes have any effect, and opening a missing one leaves it empty until
 * a rebuild, a catch-up or a page change fills it. Hooks for the log, the writer's wait and the
 * flush are process-wide, so each is taken back once its test is done with it.
 */
#include "search/maintenance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "pages/listing.hpp"
#include "pages/page.hpp"
#include "pages/secret.hpp"
#include "platform/cpus.hpp"
#include "search/query.hpp"
#include "search/xapian_index.hpp"
#include "search_fixture.hpp"
#include "support/files.hpp"
#include "support/one_processor.hpp"
#include "support/run_command.hpp"
#include "support/wait.hpp"

using namespace nuvrel;
using namespace nuvrel::search;
using nuvrel::testing::nice_of_threads_named;
using nuvrel::testing::TempDir;
using nuvrel::testing::wait_until;
namespace fs = std::filesystem;

namespace {

// The hyphens split this into words for the index, so a leak could show as a part such as
// "hunter2" as well as the whole value. The secrecy test looks for both.
constexpr const char* kSecretValue = "Zq7-hunter2-VALUE-never-indexed";

struct LogLine {
    base::log::Level level;
    std::string target;
    std::string message;
};

// The log hook is a plain function with no test object to write to, so the lines live at namespace
// scope. Index work also runs on other threads, hence the mutex around every access.
std::mutex g_log_mutex;
std::vector<LogLine> g_log;

// Target and message arrive as views that need not outlive the call, so they are copied into owned
// strings.
void capture(base::log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lk(g_log_mutex);
    g_log.push_back({level, std::string(target), std::string(message)});
}

class Maintenance : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // Lines left by an earlier test are dropped before the hook goes in, because tests
            // here compare exact line counts.
            std::lock_guard lk(g_log_mutex);
            g_log.clear();
        }
        base::log::set_capture(&capture);
    }
    // This runs before the fixture's members are destroyed, so nothing logged while the state
    // shuts down is captured.
    void TearDown() override { base::log::set_capture(nullptr); }

    // Hands out a copy made under the lock, so a caller can index into it while other threads
    // still log. A later call is needed to see later lines.
    static std::vector<LogLine> log_lines() {
        std::lock_guard lk(g_log_mutex);
        return g_log;
    }

    // Renders the page as file text, writes it under the vault and returns the same page in
    // memory. Writing to a path already used replaces that file, which is how tests change a page
    // or give it a new id. A later change to the returned page does not touch the file.
    pages::Page write_page(const std::string& rel, const std::string& id, const std::string& title,
                           const std::string& body, const std::string& folder = {},
                           std::vector<std::string> tags = {}) {
        pages::Page p;
        p.meta.id = id;
        p.meta.title = title;
        p.meta.created_at = base::UtcDateTime::from_unix(1'700'000'000);
        // Each call gets a time one second later than the call before: the first page written has
        // 1'700'000'001, the second 1'700'000'002. Pages from one test therefore have a definite
        // order of change unless the test sets the times itself.
        p.meta.updated_at = base::UtcDateTime::from_unix(1'700'000'000 + static_cast<std::int64_t>(++written_));
        p.meta.tags = std::move(tags);
        p.meta.folder = folder;
        p.content = body;
        p.path = rel;
        auto text = pages::render_page_text(p.meta, body);
        EXPECT_TRUE(text) << text.error().to_string();
        // For a page at the top of the vault the parent is the vault itself, which exists already,
        // and the call then does nothing.
        fs::create_directories((vault_.path() / rel).parent_path());
        std::ofstream(vault_.path() / rel, std::ios::binary) << *text;
        return p;
    }

    // Three readable pages (one with a secret block) and one damaged file.
    void fill_vault() {
        write_page("Passwords.md", "id-pw", "Passwords",
                   std::string("Bank logins below.\n\n:::secret[bank pin]\npassword: ") + kSecretValue + "\n:::\n");
        write_page("work/Standup.md", "id-standup", "Standup", "Daily meeting notes.\n", "work", {"meeting"});
        write_page("work/projects/Roadmap.md", "id-roadmap", "Roadmap", "Milestones for spring.\n", "work/projects");
        // The list in the front matter is never closed, so the file cannot be read as a page.
        // Rebuild counts must come to 3 although four files lie in the vault.
        std::ofstream(vault_.path() / "broken.md") << "---\ntitle: [unclosed\n---\nbody\n";
    }

    // Ids come back sorted, so expectations do not depend on ranking. A failed query fails the
    // test and yields an empty list. The largest result expected through here is 40 ids, below the
    // 50 passed on, so a larger test would have to raise that number.
    std::vector<std::string> find(std::string_view query) {
        auto r = search_pages(state_, query, SearchScope::all(), true, 50);
        EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error().to_string());
        std::vector<std::string> ids;
        if (r)
            for (auto& h : *r) ids.push_back(h.page_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // The guard is held while counting. The pointer is followed unchecked, so the state must hold
    // an open index when this is called.
    std::size_t docs_in_state() {
        auto g = state_.lock();
        return *document_count(*g->get());
    }

    // Members are destroyed in reverse order, so the state goes first and its index files still
    // have their folder while it closes. Swapping these two would remove the folder under an open
    // index.
    TempDir vault_;
    SearchState state_;
    int written_ = 0;
};

using Ids = std::vector<std::string>;

}  // namespace

// Creating a missing index is ordinary and logs nothing, even when the vault already has pages.
// Those pages stay unfindable until the rebuild.
TEST_F(Maintenance, MissingIndexIsCreatedEmptyWithoutRebuild) {
    fill_vault();
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    EXPECT_TRUE(fs::exists(search_index_dir(vault_.path()) / "meta.json"));
    EXPECT_EQ(docs_in_state(), 0u);
    EXPECT_TRUE(log_lines().empty());
    // The command fills it, counting the pages that could be read.
    auto n = rebuild_search_index(vault_.path(), state_);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(find("milestones"), Ids{"id-roadmap"});
}

// A damaged marker, unlike a missing index, makes the open itself rebuild from the page files. No
// separate rebuild call is made here.
TEST_F(Maintenance, CorruptMarkerIsLoggedAndEveryPageIsFoundAgain) {
    fill_vault();
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    ASSERT_TRUE(close_search_index(state_));  // the key lock empties the state; the folder stays
    EXPECT_EQ(search_pages(state_, "bank", SearchScope::all(), true, 5).error().to_string(), "vault not open");
    // The marker is overwritten only after the close, so the next open has to read the damage from
    // disk.
    std::ofstream(search_index_dir(vault_.path()) / "meta.json", std::ios::trunc) << "\x01garbage{";

    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    auto lines = log_lines();
    // Exactly two lines are expected, the warning with its reason and then the result. The reason
    // is compared by its beginning only, since the rest depends on how the marker failed to parse.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, base::log::Level::Warn);
    EXPECT_EQ(lines[0].target, "nuvrel_lib::commands::search");
    EXPECT_TRUE(lines[0].message.starts_with("Search index corrupted, rebuilding: index error: failed to open index: "))
        << lines[0].message;
    EXPECT_EQ(lines[1].level, base::log::Level::Info);
    EXPECT_EQ(lines[1].message, "Search index rebuilt with 3 pages");

    EXPECT_EQ(find("bank"), Ids{"id-pw"});
    EXPECT_EQ(find("pin"), Ids{"id-pw"});  // the block's label is searchable
    EXPECT_EQ(find("daily"), Ids{"id-standup"});
    EXPECT_EQ(find("tags:meeting"), Ids{"id-standup"});
    EXPECT_EQ(find("spring"), Ids{"id-roadmap"});
    EXPECT_EQ(docs_in_state(), 3u);
}

// The rebuild at open and the one on request both succeed with a count of 0 when there are no
// pages, rather than report an error.
TEST_F(Maintenance, RebuildOfAVaultWithoutPagesWritesNothing) {
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    // Empties the state directly under its lock. The guard is a temporary that ends with the
    // statement, so the lock is free again when the open below needs it.
    state_.lock()->get().reset();
    // An empty array is well-formed JSON but not the object a marker has to be, so this reaches
    // the rebuild by another way than the unparsable marker above.
    std::ofstream(search_index_dir(vault_.path()) / "meta.json", std::ios::trunc) << "[]";
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message, "Search index rebuilt with 0 pages");
    auto n = rebuild_search_index(vault_.path(), state_);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

// The secret goes through all three ways a page enters the index here: the rebuild, the single
// refresh and the batch. The value must stay out of both the answers and the files.
TEST_F(Maintenance, SecretValuesNeverReachTheIndexFolder) {
    fill_vault();
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    ASSERT_TRUE(rebuild_search_index(vault_.path(), state_));
    // The block keeps its label and value while the text around it changes, so the later writes
    // replace the document and handle the secret afresh.
    auto pw = write_page("Passwords.md", "id-pw", "Passwords",
                         std::string("Changed.\n:::secret[bank pin]\npin: ") + kSecretValue + "\n:::\n");
    refresh_page_in_index(pw, state_);
    batch_index_pages(std::span<const pages::Page>(&pw, 1), state_);
    EXPECT_TRUE(find(kSecretValue).empty());
    EXPECT_TRUE(find("hunter2").empty());
    // Outside judge: grep over every byte of the engine's files, for the whole value and for
    // the word the analyser would have made of a part of it (stored text may be compressed,
    // index terms never are).
    const auto dir = search_index_dir(vault_.path());
    const std::string where = " " + nuvrel::testing::shell_quote(dir.string());
    // The search ignores case because index terms are lower case, and treats the files as text
    // because they are binary.
    for (std::string needle : {std::string(kSecretValue), std::string("hunter2")}) {
        auto hit = nuvrel::testing::run_command("grep -r -a -i -l -F " + nuvrel::testing::shell_quote(needle) + where);
        // grep answers 1 for no match, 0 for a match and 2 for trouble. Asking for exactly 1 means
        // a missing or unreadable folder cannot pass as a clean result.
        EXPECT_EQ(hit.exit_code, 1) << needle << " found in " << hit.out;
    }
    // Without this, a folder in which grep could see nothing at all would satisfy the checks
    // above.
    auto sanity = nuvrel::testing::run_command("grep -r -a -i -l -F changed" + where);
    EXPECT_EQ(sanity.exit_code, 0) << "the same grep sees the words of the body";
    // Only the owner may enter the index folder, since it holds text from the pages. The newline
    // is part of what stat prints.
    auto mode = nuvrel::testing::run_command("stat -c %a " + nuvrel::testing::shell_quote(dir.string()));
    EXPECT_EQ(mode.out, "700\n");
}

TEST_F(Maintenance, PageChangesFollowTheIndex) {
    fill_vault();
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    auto page = write_page("Garden.md", "id-garden", "Garden", "Tomatoes and basil.\n");
    refresh_page_in_index(page, state_);
    EXPECT_EQ(find("tomatoes"), Ids{"id-garden"});

    // Only the page in memory changes; its file still speaks of tomatoes. The refresh must
    // therefore index the page it is given, and replace the document with the same id instead of
    // adding a second one.
    page.content = "Only basil now.\n";
    refresh_page_in_index(page, state_);
    EXPECT_TRUE(find("tomatoes").empty());

    std::vector<pages::Page> batch = {write_page("A.md", "id-a", "Alpha", "shared\n"),
                                      write_page("B.md", "id-b", "Beta", "shared\n")};
    batch_index_pages(batch, state_);
    EXPECT_EQ(find("shared"), (Ids{"id-a", "id-b"}));

    // Removal goes by id alone, and the other page with the same word has to stay findable.
    remove_from_search_index("id-a", state_);
    EXPECT_EQ(find("shared"), Ids{"id-b"});
    EXPECT_TRUE(log_lines().empty());
}

// A run's pages, fed to the index on one processor (all after the run) and on several (batch by
// batch as written): a search made at once after the feed, with no wait for the writer, finds
// every page.
TEST_F(Maintenance, RunIndexFeedIsSearchableAtOnceAfterTheRun) {
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    // Both rounds feed the same index, so each uses a word of its own to keep the other's pages
    // out of its results. Together they leave 2 × 40 = 80 documents.
    for (const bool one_cpu : {true, false}) {
        SCOPED_TRACE(one_cpu ? "one processor" : "every processor");
        const std::string word = one_cpu ? "alonefeed" : "besidefeed";
        std::optional<nuvrel::testing::OneProcessor> one;
        if (one_cpu) EXPECT_TRUE(one.emplace().held());
        // The feed settles how it will work when it is built, so it is built while the thread is
        // held to one processor. The hold is dropped right after, and the choice must outlast it.
        const RunIndexFeed feed(state_);
        one.reset();
        const auto on_written = feed.on_written();
        // An empty callback means the feed takes no batches during the run and leaves everything
        // to finish. That also happens in the second round on a machine with one usable processor.
        EXPECT_EQ(static_cast<bool>(on_written), !one_cpu && platform::usable_cpus() > 1);
        std::vector<pages::Page> run;
        Ids want;
        for (int i = 0; i < 40; ++i) {
            // Padding to two digits makes the sorted order of the ids the order of writing: "-09"
            // comes before "-10". That is why the expected list needs no sorting.
            const std::string id = fmt::format("{}-{:02}", word, i);
            run.push_back(write_page(id + ".md", id, "Entry " + id, word + " entry\n"));
            want.push_back(id);
            // Every tenth page hands over the last ten: at size 20 the span covers pages 10 to 19.
            // It points into the growing vector, whose storage the next push_back may move, so it
            // holds good only for the call.
            if (on_written && run.size() % 10 == 0)
                on_written(std::span<const pages::Page>(run).subspan(run.size() - 10));
        }
        // Called in both modes, with batches already sent or none. The search that follows relies
        // on finish having put the whole run ahead of it.
        feed.finish(run);
        EXPECT_EQ(find(word), want);
    }
    EXPECT_EQ(docs_in_state(), 80u);
    EXPECT_TRUE(log_lines().empty());
}

// On one processor the feed takes the run's pages and their documents are made on the writer's
// thread: a removal queued after the feed still comes after them, and a search made at once finds
// the rest.
TEST_F(Maintenance, RunIndexFeedOnOneProcessorKeepsTheOrderOfLaterChanges) {
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    std::optional<nuvrel::testing::OneProcessor> one;
    ASSERT_TRUE(one.emplace().held());
    const RunIndexFeed feed(state_);
    one.reset();
    std::vector<pages::Page> run;
    Ids want;
    for (int i = 0; i < 12; ++i) {
        const std::string id = fmt::format("orderfeed-{:02}", i);
        run.push_back(write_page(id + ".md", id, "Entry " + id, "orderfeed entry\n"));
        // Page 4 is removed after the feed, so it alone is missing from the expected ids. Were the
        // removal applied before the run's documents, that page would come back.
        if (i != 4) want.push_back(id);
    }
    feed.finish(run);
    // The feed takes the pages out of the vector, so a caller must not count on the run's contents
    // after finish in this mode.
    EXPECT_TRUE(run.empty());
    queue_removal_from_index("orderfeed-04", state_, {});
    state_.wait_applied();
    EXPECT_EQ(find("orderfeed"), want);
    EXPECT_TRUE(log_lines().empty());
}

// A file's last change further back than the stamp's settling time, so that its stamp stands for it.
void age(const fs::path& file, int seconds_ago) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// Covers each way a page file can differ from what the index last saw. The index is closed during
// the changes, so only the files' state can tell the catch-up about them.
TEST_F(Maintenance, CatchUpFollowsThePageFilesChangedWhileClosed) {
    fill_vault();
    write_page("Moved.md", "id-moved", "Moved", "Wandering text.\n");
    write_page("Renumbered.md", "id-old", "Renumbered", "Before its new id.\n");
    // These five files are dated a minute back before the index records them. With fresh stamps
    // the catch-up could not take them as unchanged, and the quiet first pass below would not
    // hold.
    for (const char* f : {"Passwords.md", "work/Standup.md", "work/projects/Roadmap.md", "Moved.md", "Renumbered.md"})
        age(vault_.path() / f, 60);
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    ASSERT_TRUE(rebuild_search_index(vault_.path(), state_));
    // Every stamp settled: a catch-up over them indexes nothing again.
    start_index_catch_up(vault_.path(), state_);
    state_.wait_caught_up();
    EXPECT_TRUE(log_lines().empty()) << log_lines().front().message;
    ASSERT_TRUE(close_search_index(state_));

    // While closed: a line appended, a page written, one deleted, one moved, one given another id.
    std::ofstream(vault_.path() / "work/Standup.md", std::ios::app) << "Appended by another editor.\n";
    write_page("New.md", "id-new", "New", "Written by hand.\n");
    fs::remove(vault_.path() / "work/projects/Roadmap.md");
    fs::create_directories(vault_.path() / "elsewhere");
    fs::rename(vault_.path() / "Moved.md", vault_.path() / "elsewhere/Moved.md");
    // The same path now carries another id, so the catch-up has to add the new document and also
    // drop the one under the old id.
    write_page("Renumbered.md", "id-new-number", "Renumbered", "After its new id.\n");

    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    start_index_catch_up(vault_.path(), state_);
    // The catch-up works apart from the caller, so counts and log lines are looked at only after
    // it has ended.
    state_.wait_caught_up();
    EXPECT_EQ(find("appended"), Ids{"id-standup"});
    EXPECT_EQ(find("daily"), Ids{"id-standup"});
    EXPECT_EQ(find("hand"), Ids{"id-new"});
    EXPECT_TRUE(find("milestones").empty());
    EXPECT_EQ(find("wandering"), Ids{"id-moved"});
    EXPECT_EQ(find("path:\"elsewhere/Moved.md\""), Ids{"id-moved"});
    EXPECT_EQ(find("renumbered"), Ids{"id-new-number"});
    // Five pages were indexed; New.md adds one, Roadmap.md takes one away and the renumbered page
    // swaps one for another, so five remain.
    EXPECT_EQ(docs_in_state(), 5u);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Indexed again are Standup, New, Moved and Renumbered. Removed are id-roadmap and id-old. The
    // moved page keeps its id, so its old path does not count as a removal.
    EXPECT_EQ(lines[0].message, "Search index caught up with the page files: 4 indexed again, 2 removed");
}

TEST_F(Maintenance, FailedWritesAreLoggedNotRaised) {
    fill_vault();
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    auto page = write_page("Garden.md", "id-garden", "Garden", "Tomatoes.\n");
    {
        // Answering false ends the wait for the write lock, so the attempts below fail promptly
        // while the lock is held.
        set_writer_wait_hook([](unsigned) { return false; });
        // A failed ASSERT returns from the test at once, so the hook is restored by a destructor.
        // Left in place, it would reach into later tests.
        struct Restore {
            ~Restore() { set_writer_wait_hook({}); }
        } restore;
        // Xapian lets one writer at a time open a database, so holding this one makes every other
        // writer fail. It is declared after the restorer and is therefore released before the hook
        // is reset.
        Xapian::WritableDatabase holder(search_index_dir(vault_.path()).string(), Xapian::DB_OPEN);
        refresh_page_in_index(page, state_);
        batch_index_pages(std::span<const pages::Page>(&page, 1), state_);
        remove_from_search_index("id-pw", state_);
        // The rebuild was asked for, so its failure goes back to the caller. The three page
        // changes have nobody to answer and log instead, which gives three lines and not four.
        auto n = rebuild_search_index(vault_.path(), state_);
        ASSERT_FALSE(n);
        EXPECT_TRUE(n.error().to_string().starts_with("index error: failed to create writer: "));
    }
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_EQ(l.level, base::log::Level::Error);
    EXPECT_TRUE(
        lines[0].message.starts_with("Search index update failed for 'Garden': index error: failed to create writer: "))
        << lines[0].message;
    EXPECT_TRUE(lines[1].message.starts_with("Search batch index failed: index error: failed to create writer: "))
        << lines[1].message;
    EXPECT_TRUE(lines[2].message.starts_with("Search index remove failed for page id-pw: index error: "))
        << lines[2].message;
    EXPECT_TRUE(find("tomatoes").empty());

    // The failed writes marked the index: the next open rebuilds it and the change is found.
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    EXPECT_EQ(find("tomatoes"), std::vector<std::string>{"id-garden"});
}

// Page changes with no index open are dropped silently and must not create the index folder. A
// rebuild does report it, with the same message whether the vault or the index is missing.
TEST_F(Maintenance, WithoutIndexNothingHappens) {
    fill_vault();
    auto page = write_page("Garden.md", "id-garden", "Garden", "Tomatoes.\n");
    refresh_page_in_index(page, state_);
    batch_index_pages(std::span<const pages::Page>(&page, 1), state_);
    remove_from_search_index("id-garden", state_);
    EXPECT_TRUE(log_lines().empty());
    EXPECT_FALSE(fs::exists(search_index_dir(vault_.path())));

    auto no_vault = rebuild_search_index(std::nullopt, state_);
    ASSERT_FALSE(no_vault);
    EXPECT_EQ(no_vault.error().to_string(), "vault not open");
    auto no_index = rebuild_search_index(vault_.path(), state_);
    ASSERT_FALSE(no_index);
    EXPECT_EQ(no_index.error().to_string(), "vault not open");
}

TEST_F(Maintenance, PoisonedLock) {
    fill_vault();
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    try {
        // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned
        // for everyone after. Page changes then do nothing, while opening and rebuilding return an
        // error.
        auto g = state_.lock();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    auto page = write_page("Garden.md", "id-garden", "Garden", "Tomatoes.\n");
    refresh_page_in_index(page, state_);  // does nothing, logs nothing
    EXPECT_TRUE(log_lines().empty());
    auto init = init_search_index(vault_.path(), state_);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().to_string(), "internal lock error");
    auto n = rebuild_search_index(vault_.path(), state_);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(), "internal lock error");
}

// No close comes between the two opens, so the second has to let go of the first index itself.
// What the rebuild stored must still be found through the new one.
TEST_F(Maintenance, SecondInitReplacesTheOpenIndex) {
    fill_vault();
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    ASSERT_TRUE(rebuild_search_index(vault_.path(), state_));
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    EXPECT_EQ(find("spring"), Ids{"id-roadmap"});
}

TEST_F(Maintenance, ConcurrentChangesAndSearchesQueueOnTheLock) {
    fill_vault();
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    // Failed searches are only counted on the threads and judged after the join.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                pages::Page p;
                // Ids combine thread and step, such as "t2-7", so no page replaces another and 4 ×
                // 10 = 40 documents are expected. The pages exist in memory only.
                p.meta.id = "t" + std::to_string(t) + "-" + std::to_string(i);
                p.meta.title = "Thread page";
                p.content = "concurrent words";
                p.path = p.meta.id + ".md";
                refresh_page_in_index(p, state_);
                if (!search_pages(state_, "concurrent", SearchScope::all(), true, 100)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(find("concurrent").size(), 40u);
    EXPECT_TRUE(log_lines().empty());
}

// A saved page's sender is answered without waiting for the index: a search made after the page
// was queued waits for it, on any thread.
TEST_F(Maintenance, ASearchAfterASavedPageWasQueuedFindsIt) {
    fill_vault();
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    for (int round = 0; round < 20; ++round) {
        const std::string word = "savedword" + std::to_string(round);
        for (int i = 0; i < 25; ++i) {
            pages::Page p;
            p.meta.id = "q" + std::to_string(round) + "-" + std::to_string(i);
            p.meta.title = "Saved page";
            p.content = word;
            p.path = p.meta.id + ".md";
            // These pages have no files behind them, so an empty handle is passed and there is no
            // replaced file to close.
            queue_saved_page_for_index(p, state_, -1, base::FileHandle());
        }
        // Even rounds search on the thread that queued the pages, odd rounds on a new one, so the
        // wait cannot rest on anything remembered per thread.
        if (round % 2 == 0) {
            EXPECT_EQ(find(word).size(), 25u) << round;
        } else {
            std::size_t found = 0;
            std::thread([&] { found = find(word).size(); }).join();
            EXPECT_EQ(found, 25u) << round;
        }
    }
    EXPECT_TRUE(log_lines().empty());
}

// The index's writer, flusher and closers run behind the requests, at the same weight whoever
// sends first: here the catch-up, at the lowest, whose threads would inherit its weight.
TEST_F(Maintenance, TheWritePipelineRunsAtItsOwnWeightWhoeverSendsFirst) {
    fill_vault();
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    start_index_catch_up(vault_.path(), state_);
    state_.wait_caught_up();
    // The open left the index empty, so three documents show that the catch-up really wrote, and
    // thus was the first to use the write threads.
    ASSERT_EQ(docs_in_state(), 3u);
    // A saved page, whose replaced file is closed on a closing thread.
    queue_saved_page_for_index(write_page("Saved.md", "id-saved", "Saved", "Kept.\n"), state_, -1,
                               base::FileHandle(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    state_.wait_applied();
    const int weight = nuvrel::testing::write_behind_nice_from_here();
    for (const char* name : {"index-apply", "write-flusher", "write-closer"}) {
        std::vector<int> seen;
        // A thread may not have started or set its weight yet, so this polls. The check for an
        // empty list matters because all_of is true of no threads at all.
        EXPECT_TRUE(wait_until([&] {
            seen = nice_of_threads_named(name);
            return !seen.empty() && std::all_of(seen.begin(), seen.end(), [&](int n) { return n == weight; });
        })) << name
            << ": " << fmt::format("{}", fmt::join(seen, ","));
    }
}

TEST_F(Maintenance, AnIndexOfAnEarlierFormIsRebuiltAtOpen) {
    fill_vault();
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    ASSERT_TRUE(rebuild_search_index(vault_.path(), state_));
    const fs::path marker = search_index_dir(vault_.path()) / "meta.json";
    // The markers of the earlier forms: the first held the body in the stored record, the second
    // the other fields there and the body in a value of its own, the third had smaller blocks.
    for (int form : {1, 2, 3}) {
        SCOPED_TRACE(form);
        // Closed in every round so that the edited marker is read afresh. The rebuild writes form
        // 4 back, which is where the next round begins.
        ASSERT_TRUE(close_search_index(state_));
        auto meta = nlohmann::json::parse(nuvrel::testing::slurp(marker));
        ASSERT_EQ(meta["format"], 4);
        meta["format"] = form;
        std::ofstream(marker, std::ios::trunc) << meta.dump(2) << "\n";

        // The log keeps growing over the rounds, with 0, 2 and 4 lines before each open, so only
        // the two new ones are looked at.
        const std::size_t before = log_lines().size();
        ASSERT_TRUE(init_search_index(vault_.path(), state_));
        auto lines = log_lines();
        ASSERT_EQ(lines.size(), before + 2);
        EXPECT_EQ(lines[before].message,
                  "Search index corrupted, rebuilding: index error: failed to open index: meta.json names another "
                  "index format");
        EXPECT_EQ(lines[before + 1].message, "Search index rebuilt with 3 pages");
        EXPECT_EQ(nlohmann::json::parse(nuvrel::testing::slurp(marker))["format"], 4);
        EXPECT_EQ(find("bank"), Ids{"id-pw"});
        EXPECT_EQ(find("spring"), Ids{"id-roadmap"});
    }
}

// The rebuild reads the pages for their order, then makes each document as the index's writer asks
// for its run: the same documents, in the same order, as building them from the whole vault loaded
// at once and sorted as the listing is (pinned first, the newest change first, the walk's order
// among equals), with what cannot be read left out; the rebuilt index numbers them in that order.
TEST_F(Maintenance, RebuildDocumentsAreThoseOfTheLoadedVaultInListingOrder) {
    fill_vault();
    // Enough pages for the reading to be shared between threads.
    for (int i = 0; i < 2'100; ++i) {
        auto p = write_page("f" + std::to_string(i % 3) + "/p" + std::to_string(i) + ".md", "id-" + std::to_string(i),
                            "Page " + std::to_string(i), "Words of page " + std::to_string(i) + ".\n",
                            "f" + std::to_string(i % 3));
        // Ties of pinning and time, so that the walk's order decides among them.
        p.meta.pinned = i % 7 == 0;
        p.meta.updated_at = base::UtcDateTime::from_unix(1'700'000'000 + i % 5);
        std::ofstream(vault_.path() / p.path, std::ios::binary | std::ios::trunc)
            << *pages::render_page_text(p.meta, p.content);
    }
    // The byte e9 alone is not valid UTF-8, so this file is left out like broken.md. The total is
    // 2'100 pages plus the 3 readable ones.
    std::ofstream(vault_.path() / "f1" / "latin1.md", std::ios::binary) << "---\ntitle: caf\xe9\n---\nbody\n";

    std::vector<pages::Page> loaded = pages::load_all_pages(vault_.path());
    // Pages arrive in the walk's order, and a stable sort keeps that order among equals. A plain
    // sort could shuffle ties and make the comparison fail at random.
    std::stable_sort(loaded.begin(), loaded.end(), [](const pages::Page& a, const pages::Page& b) {
        if (a.meta.pinned != b.meta.pinned) return a.meta.pinned;
        return a.meta.updated_at > b.meta.updated_at;
    });
    auto docs = rebuild_search_index_blocking(vault_.path());
    ASSERT_TRUE(docs) << docs.error().to_string();
    ASSERT_EQ(docs->size(), loaded.size());
    EXPECT_EQ(docs->size(), 2'103u);
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        SCOPED_TRACE(loaded[i].path);
        const auto want = pages::build_search_document(loaded[i]);
        const auto& got = (*docs)[i];
        EXPECT_EQ(std::tie(got.page_id, got.title, got.content, got.tags, got.secret_labels, got.folder, got.path,
                           got.has_secrets),
                  std::tie(want.page_id, want.title, want.content, want.tags, want.secret_labels, want.folder,
                           want.path, want.has_secrets));
    }
    ASSERT_TRUE(init_search_index(vault_.path(), state_));
    auto n = rebuild_search_index(vault_.path(), state_);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, loaded.size());
    auto indexed = indexed_pages(search_index_dir(vault_.path()));
    ASSERT_TRUE(indexed) << indexed.error().to_string();
    ASSERT_EQ(indexed->size(), loaded.size());
    // Compared position by position, since the numbering in the index and not just the set of
    // pages has to follow the listing.
    for (std::size_t i = 0; i < loaded.size(); ++i) EXPECT_EQ((*indexed)[i].page_id, loaded[i].meta.id) << i;
}

namespace {

// The inodes the flushes saw, in order, and the one whose flush fails.
std::mutex g_flush_mutex;
std::vector<ino_t> g_flushed;
ino_t g_failing = 0;

// Stands in for the system's flush. Files are told apart by inode, since descriptor numbers can be
// reused. The inode is noted before the failure is decided, so a failed flush counts as attempted
// too. Flushes may run side by side, hence the mutex.
int recording_fsync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    std::lock_guard lk(g_flush_mutex);
    g_flushed.push_back(st.st_ino);
    if (st.st_ino == g_failing) {
        errno = EIO;
        return -1;
    }
    return 0;
}

ino_t inode_of(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

}  // namespace

// A sender hears of its change only once the change is in the index and the files it left
// unflushed are flushed, with the first failure of its own files; with no index open the flushes
// are made all the same.
TEST_F(Maintenance, QueuedChangesFlushTheirFilesBeforeTheirSendersHear) {
    fill_vault();
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "index open" : "no index");
        SearchState state;
        if (open) ASSERT_TRUE(init_search_index(vault_.path(), state));
        auto a = write_page("A.md", "id-a", "Alpha", "apricot\n");
        auto b = write_page("sub/B.md", "id-b", "Beta", "blueberry\n");
        // The page objects were built before this, so the index gets "apricot" and "blueberry"
        // although the files now hold one letter each. The result carries open handles for the
        // file and its folder, both still to be flushed.
        auto file_a = base::replace_file_unflushed(vault_.path() / "A.md", base::as_bytes("a"));
        auto file_b = base::replace_file_unflushed(vault_.path() / "sub/B.md", base::as_bytes("b"));
        ASSERT_TRUE(file_a && file_b);
        // Pairs of file and folder: A has places 0 and 1, B has 2 and 3. The folders differ, A's
        // being the vault and B's "sub", so failing B's folder cannot touch A.
        const std::vector<ino_t> expected = {inode_of(file_a->file.fd()), inode_of(file_a->folder.fd()),
                                             inode_of(file_b->file.fd()), inode_of(file_b->folder.fd())};
        {
            std::lock_guard lk(g_flush_mutex);
            g_flushed.clear();
            g_failing = expected[3];  // B's folder
        }
        base::set_fsync_hook(&recording_fsync);
        struct Unhook {
            ~Unhook() { base::set_fsync_hook(nullptr); }
        } unhook;
        std::mutex heard_mutex;
        std::condition_variable heard_cv;
        std::vector<std::pair<std::string, int>> heard;
        // Whether each writer's own file and folder were flushed when it heard; the two writes
        // may share a batch or not.
        std::vector<std::pair<std::string, bool>> own_flushed_when_heard;
        // Builds the callback for one sender. The name is copied in, but the lists and locks are
        // held by reference, so the test has to wait for all three answers before they go out of
        // scope.
        auto told = [&](std::string who) {
            return [&, who](int error) {
                {
                    std::lock_guard lk(heard_mutex);
                    heard.emplace_back(who, error);
                    // Taken while heard_mutex is held. The flush hook takes only this one, so the
                    // two cannot wait on each other.
                    std::lock_guard flk(g_flush_mutex);
                    const auto flushed = [&](ino_t ino) {
                        return std::find(g_flushed.begin(), g_flushed.end(), ino) != g_flushed.end();
                    };
                    // Gives the first place of the writer's own pair, 0 for "a" and 2 for "b"; the
                    // next place is its folder. The removal has no files and is left out.
                    const std::size_t first = who == "a" ? 0 : 2;
                    if (who != "removal")
                        own_flushed_when_heard.emplace_back(who,
                                                            flushed(expected[first]) && flushed(expected[first + 1]));
                }
                heard_cv.notify_all();
            };
        };
        std::vector<base::UnflushedFile> for_a, for_b;
        for_a.push_back(std::move(*file_a));
        for_b.push_back(std::move(*file_b));
        queue_page_for_index(a, state, told("a"), std::move(for_a));
        queue_page_for_index(b, state, told("b"), std::move(for_b));
        // The index was opened empty, so this id is not in it. The removal is still answered, and
        // with 0.
        queue_removal_from_index("id-standup", state, told("removal"));
        // The writes are answered once flushed, the removal once committed: in either order.
        {
            std::unique_lock lk(heard_mutex);
            ASSERT_TRUE(heard_cv.wait_for(lk, std::chrono::seconds(60), [&] { return heard.size() == 3; }));
            std::sort(heard.begin(), heard.end());
        }
        // B's failed folder flush is B's answer alone.
        EXPECT_EQ(heard, (std::vector<std::pair<std::string, int>>{{"a", 0}, {"b", EIO}, {"removal", 0}}));
        std::sort(own_flushed_when_heard.begin(), own_flushed_when_heard.end());
        EXPECT_EQ(own_flushed_when_heard, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}}));
        {
            std::lock_guard lk(g_flush_mutex);
            auto seen = g_flushed;
            std::sort(seen.begin(), seen.end());
            auto want = expected;
            std::sort(want.begin(), want.end());
            // Equality of the sorted lists means each file and folder was flushed exactly once,
            // the failing one included, with nothing else flushed.
            EXPECT_EQ(seen, want);
        }
        if (open) {
            auto r = search_pages(state, "apricot OR blueberry OR daily", SearchScope::all(), true, 50);
            ASSERT_TRUE(r);
            Ids ids;
            for (auto& h : *r) ids.push_back(h.page_id);
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, (Ids{"id-a", "id-b"}));
        }
    }
    EXPECT_TRUE(log_lines().empty());
}

// The system's own flushes, without a hook: one write or many queued at once, flushed side by side
// on the flusher's queue, each sender hearing only its own outcome; the one whose file cannot be
// flushed hears EBADF.
TEST_F(Maintenance, WritesQueuedAtOnceHearTheirOwnFlushes) {
    for (const int writes : {1, 3, 40}) {
        SCOPED_TRACE(writes);
        // No index is opened, since these changes carry only files and callbacks.
        SearchState state;
        // The broken write is number 0 of 1, 1 of 3 and 20 of 40, so with several writes it has
        // good neighbours on both sides whose answers must stay 0.
        const int bad = writes / 2;
        std::mutex heard_mutex;
        std::condition_variable heard_cv;
        // Every place starts at -1, which is neither success nor an error number, so an unanswered
        // write stands out.
        std::vector<int> heard(static_cast<std::size_t>(writes), -1);
        int answered = 0;
        std::vector<IndexChange> changes;
        for (int i = 0; i < writes; ++i) {
            const fs::path file = vault_.path() / fmt::format("w{}-{}.md", writes, i);
            auto written = base::replace_file_unflushed(file, base::as_bytes(fmt::format("write {}\n", i)));
            ASSERT_TRUE(written) << written.error().to_string();
            // Replacing the handle with an empty one leaves no valid descriptor to flush, which
            // the system reports as EBADF. The folder handle stays as it was.
            if (i == bad) written->file = base::FileHandle{};
            IndexChange c;
            c.flush.push_back(std::move(*written));
            c.done = [&, i](int error) {
                {
                    std::lock_guard lk(heard_mutex);
                    heard[static_cast<std::size_t>(i)] = error;
                    ++answered;
                }
                heard_cv.notify_all();
            };
            changes.push_back(std::move(c));
        }
        // All changes go over in one call, so the writes are queued together instead of trickling
        // in one at a time.
        state.submit(std::move(changes));
        {
            std::unique_lock lk(heard_mutex);
            ASSERT_TRUE(heard_cv.wait_for(lk, std::chrono::seconds(60), [&] { return answered == writes; }));
        }
        std::vector<int> want(static_cast<std::size_t>(writes), 0);
        want[static_cast<std::size_t>(bad)] = EBADF;
        EXPECT_EQ(heard, want);
        // The broken write is read back as well: its failed flush does not undo what was already
        // written to the file.
        for (int i = 0; i < writes; ++i)
            EXPECT_EQ(nuvrel::testing::slurp(vault_.path() / fmt::format("w{}-{}.md", writes, i)),
                      fmt::format("write {}\n", i));
    }
    EXPECT_TRUE(log_lines().empty());
}
