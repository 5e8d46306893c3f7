// The record file beside the index: after every kind of write it holds exactly the engine's
// record of each document, the engine being the judge; a file that is damaged, of another
// revision or missing is not used, searches then give what the engine's values give, and the next
// write or open makes it again.
#include "search/record_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "search/query.hpp"
#include "search/xapian_index.hpp"
#include "search_fixture.hpp"
#include "support/files.hpp"

using namespace nuvrel::search;
using namespace nuvrel::search::testing;
using nuvrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<SearchDocument> documents(int n, std::size_t body_words, std::string_view tag = "") {
    static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    std::vector<SearchDocument> docs;
    for (int i = 0; i < n; ++i) {
        std::string body;
        for (std::size_t w = 0; w < body_words; ++w) (body += words[(i + w * 7) % 8]) += w % 9 == 8 ? ".\n" : " ";
        docs.push_back(doc("page-" + std::to_string(i), std::string(words[i % 8]) + " " + std::to_string(i),
                           body + std::string(tag), i % 3 ? "work" : "home", i % 5 ? "" : "bank pin",
                           i % 2 ? "notes" : "notes/old"));
    }
    return docs;
}

std::size_t log_files(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("records-")) ++n;
    return n;
}

fs::path log_of(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("records-")) return e.path();
    return {};
}

std::optional<std::string> read_record(const RecordFile& file, Xapian::docid id) {
    std::string out;
    if (!file.read(id, out)) return std::nullopt;
    return out;
}

// Every document of the committed index has its record in the file, byte for byte.
void expect_file_holds_the_engines_records(const fs::path& dir, const std::string& when) {
    Xapian::Database db(dir.string());
    const auto file = RecordFile::open(dir, db.get_uuid(), db.get_revision());
    ASSERT_TRUE(file) << when;
    std::size_t n = 0;
    for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it, ++n) {
        const auto got = read_record(*file, *it);
        ASSERT_TRUE(got) << when << ": document " << *it;
        ASSERT_EQ(*got, db.get_document(*it).get_value(kRecordValueSlot)) << when << ": document " << *it;
    }
    EXPECT_EQ(n, db.get_doccount());
}

void expect_hits_equal_the_reference(SearchIndex& index, const std::string& when) {
    for (const char* q : {"alpha", "ech", "bank", "hotel 7", "tags:work", "-golf", "changed"}) {
        for (const auto& scope : {SearchScope::all(), SearchScope::in_folder("notes/old")}) {
            auto fast = execute_search(index, q, scope, 40);
            auto reference = execute_search_reference(index, q, scope, 40);
            ASSERT_TRUE(fast && reference) << when << ": " << q;
            ASSERT_EQ(*fast, *reference) << when << ": " << q;
        }
    }
}

// A commit made without the file, as an older build of the program makes it.
void commit_without_the_file(const fs::path& dir, const SearchDocument& d) {
    Xapian::WritableDatabase w(dir.string(), Xapian::DB_OPEN);
    Xapian::Document x;
    x.add_boolean_term(raw_term(Field::PageId, d.page_id));
    x.add_value(kRecordValueSlot, "not the record this program writes");
    w.replace_document(raw_term(Field::PageId, d.page_id), x);
    w.commit();
}

}  // namespace

TEST(RecordFile, HoldsTheEnginesRecordsAfterEveryKindOfWrite) {
    TempDir vault;
    const fs::path dir = index_dir(vault);
    auto index = open_or_die(dir);
    expect_file_holds_the_engines_records(dir, "empty");

    const auto docs = documents(300, 40);
    ASSERT_TRUE(index_page_documents(index, docs));
    expect_file_holds_the_engines_records(dir, "added");
    for (int i = 0; i < 300; i += 7) {
        SearchDocument d = docs[static_cast<std::size_t>(i)];
        d.content = "changed " + d.content;
        ASSERT_TRUE(index_page_document(index, d));
    }
    for (int i = 1; i < 300; i += 13)
        ASSERT_TRUE(remove_page_from_index(index, docs[static_cast<std::size_t>(i)].page_id));
    expect_file_holds_the_engines_records(dir, "replaced and removed");
    expect_hits_equal_the_reference(index, "replaced and removed");

    // Large pages saved again and again: the log outgrows its live records and is written anew.
    const auto large = documents(20, 3000);
    for (int round = 0; round < 12; ++round) {
        auto batch = large;
        for (auto& d : batch) d.content += " round " + std::to_string(round);
        ASSERT_TRUE(index_page_documents(index, batch));
    }
    expect_file_holds_the_engines_records(dir, "rewritten");
    // Twelve rounds of some 400 kB each, and never much more than twice that in the one log left.
    EXPECT_EQ(log_files(dir), 1u);
    EXPECT_LT(fs::file_size(log_of(dir)), 2'500'000u);

    ASSERT_TRUE(replace_all_search_documents(index, documents(120, 30, " changed")));
    expect_file_holds_the_engines_records(dir, "replaced all");
    expect_hits_equal_the_reference(index, "replaced all");
}

TEST(RecordFile, IsUsedOnlyForTheRevisionItHoldsAndMadeAgain) {
    TempDir vault;
    const fs::path dir = index_dir(vault);
    auto index = open_or_die(dir);
    const auto docs = documents(200, 30);
    ASSERT_TRUE(index_page_documents(index, docs));

    // Another writer commits without bringing the file along: the file no longer serves.
    commit_without_the_file(dir, docs[5]);
    {
        Xapian::Database db(dir.string());
        EXPECT_FALSE(RecordFile::open(dir, db.get_uuid(), db.get_revision()));
    }
    expect_hits_equal_the_reference(index, "after a commit without the file");
    // The next write of ours makes it again.
    ASSERT_TRUE(index_page_document(index, docs[6]));
    expect_file_holds_the_engines_records(dir, "after our next write");

    // An index without the file gets it at open.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("records")) fs::remove(e.path());
    auto reopened = open_or_die(dir);
    expect_file_holds_the_engines_records(dir, "after open");
    expect_hits_equal_the_reference(reopened, "after open");
}

TEST(RecordFile, DamagedFilesGiveTheEnginesRecords) {
    using Damage = std::function<void(const fs::path& map, const fs::path& log)>;
    auto flip = [](const fs::path& p, std::uintmax_t at) {
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        char c = 0;
        f.get(c);
        f.seekp(static_cast<std::streamoff>(at));
        f.put(static_cast<char>(c ^ 0x20));
    };
    const std::vector<std::pair<std::string, Damage>> damages = {
        {"a record's byte changed", [&](auto&, auto& log) { flip(log, fs::file_size(log) / 2); }},
        {"every record's first byte changed",
         [&](auto&, auto& log) {
             for (std::uintmax_t at = 16; at < fs::file_size(log); at += 997) flip(log, at);
         }},
        {"a map byte changed", [&](auto& map, auto&) { flip(map, 100); }},
        {"the log cut short", [](auto&, auto& log) { fs::resize_file(log, fs::file_size(log) / 3); }},
        {"the log zeroed",
         [](auto&, auto& log) {
             const auto n = fs::file_size(log);
             std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(n, '\0');
         }},
        {"the map cut short", [](auto& map, auto&) { fs::resize_file(map, 50); }},
        {"the log gone", [](auto&, auto& log) { fs::remove(log); }},
        {"the map a folder",
         [](auto& map, auto&) {
             fs::remove(map);
             fs::create_directory(map);
         }},
    };
    for (const auto& [what, damage] : damages) {
        TempDir vault;
        const fs::path dir = index_dir(vault);
        auto index = open_or_die(dir);
        ASSERT_TRUE(index_page_documents(index, documents(150, 60)));
        damage(dir / "records.map", log_of(dir));
        // A fresh handle reads the damaged file; the one that wrote it may hold the log open.
        auto reader = open_or_die(dir);
        expect_hits_equal_the_reference(reader, what);
    }
}

TEST(RecordFile, SearchesReadTheirRecordsFromTheFile) {
    // A record changed in the file with its check made to fit shows in the hits: the file, not the
    // engine, gave it.
    TempDir vault;
    const fs::path dir = index_dir(vault);
    auto index = open_or_die(dir);
    ASSERT_TRUE(index_page_document(index, doc("p1", "Alpha", "the body text")));
    const fs::path log = log_of(dir);
    std::string bytes = nuvrel::testing::slurp(log);
    const auto at = bytes.find("the body text");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 3, "THE");
    const std::uint64_t check = record_check(std::string_view(bytes).substr(16));
    for (int i = 0; i < 8; ++i) bytes[8 + static_cast<std::size_t>(i)] = static_cast<char>(check >> (8 * i));
    std::ofstream(log, std::ios::binary | std::ios::trunc) << bytes;

    auto reader = open_or_die(dir);
    auto hits = execute_search(reader, "alpha", SearchScope::all(), 5);
    ASSERT_TRUE(hits && hits->size() == 1u);
    EXPECT_EQ(hits->front().snippet, "THE body text");
    EXPECT_EQ(execute_search_reference(reader, "alpha", SearchScope::all(), 5)->front().snippet, "the body text");
}

// A rebuild builds its documents in runs on another thread: every page comes in once, in the
// given order, with the record and terms the serial write gives it.
TEST(RecordFile, RebuildInRunsGivesTheSerialWritesDocuments) {
    TempDir rebuilt_vault, serial_vault;
    const fs::path rebuilt_dir = index_dir(rebuilt_vault), serial_dir = index_dir(serial_vault);
    auto rebuilt = open_or_die(rebuilt_dir);
    auto serial = open_or_die(serial_dir);
    const auto docs = documents(700, 20);
    ASSERT_TRUE(index_page_documents(rebuilt, documents(50, 5, " old")));
    ASSERT_TRUE(replace_all_search_documents(rebuilt, docs));
    ASSERT_TRUE(index_page_documents(serial, docs));
    expect_file_holds_the_engines_records(rebuilt_dir, "rebuilt in runs");

    Xapian::Database a(rebuilt_dir.string()), b(serial_dir.string());
    ASSERT_EQ(a.get_doccount(), docs.size());
    ASSERT_EQ(b.get_doccount(), docs.size());
    auto ia = a.postlist_begin(""), ib = b.postlist_begin("");
    for (; ia != a.postlist_end("") && ib != b.postlist_end(""); ++ia, ++ib) {
        const Xapian::Document da = a.get_document(*ia), db = b.get_document(*ib);
        ASSERT_EQ(da.get_value(kRecordValueSlot), db.get_value(kRecordValueSlot)) << *ia;
        ASSERT_EQ(da.get_data(), db.get_data()) << *ia;
        std::vector<std::pair<std::string, std::vector<Xapian::termpos>>> ta, tb;
        for (auto t = da.termlist_begin(); t != da.termlist_end(); ++t)
            ta.emplace_back(*t, std::vector<Xapian::termpos>(t.positionlist_begin(), t.positionlist_end()));
        for (auto t = db.termlist_begin(); t != db.termlist_end(); ++t)
            tb.emplace_back(*t, std::vector<Xapian::termpos>(t.positionlist_begin(), t.positionlist_end()));
        ASSERT_EQ(ta, tb) << *ia;
    }
    EXPECT_TRUE(ia == a.postlist_end("") && ib == b.postlist_end(""));
    expect_hits_equal_the_reference(rebuilt, "rebuilt in runs");
}

namespace {

// The engine's committed record of every document, by id.
std::map<Xapian::docid, std::string> engine_records(const fs::path& dir) {
    Xapian::Database db(dir.string());
    std::map<Xapian::docid, std::string> out;
    for (auto it = db.valuestream_begin(kRecordValueSlot); it != db.valuestream_end(kRecordValueSlot); ++it)
        out.emplace(it.get_docid(), *it);
    return out;
}

// What a reader of the file as of `before` may be given while later writes go on or after one was
// cut short: for every document the record it had then, or for one those writes changed, nothing.
void expect_reads_as_of(const RecordFile& file, const std::map<Xapian::docid, std::string>& before,
                        const std::set<Xapian::docid>& changing, const std::string& when) {
    for (const auto& [id, record] : before) {
        const auto got = read_record(file, id);
        if (!changing.contains(id)) {
            ASSERT_TRUE(got) << when << ": document " << id;
        }
        if (got) {
            ASSERT_EQ(*got, record) << when << ": document " << id;
        }
    }
}

}  // namespace

TEST(RecordFile, ReadersOfAnEarlierRevisionSeeItsRecordsWhileWritesPatchTheMap) {
    TempDir vault;
    const fs::path dir = index_dir(vault);
    auto index = open_or_die(dir);
    const auto docs = documents(400, 30);
    ASSERT_TRUE(index_page_documents(index, docs));
    const auto before = engine_records(dir);
    Xapian::Database db(dir.string());
    const auto file = RecordFile::open(dir, db.get_uuid(), db.get_revision());
    ASSERT_TRUE(file);

    // The writes change the first hundred pages and add others; the rest stay as they were.
    std::set<Xapian::docid> changing;
    for (Xapian::docid id = 1; id <= 100; ++id) changing.insert(id);
    const auto write_round = [&](int round) {
        auto batch =
            std::vector<SearchDocument>(docs.begin() + (round % 10) * 10, docs.begin() + (round % 10) * 10 + 10);
        for (auto& d : batch) d.content += " round " + std::to_string(round);
        batch.push_back(doc("new-" + std::to_string(round), "New", "added later"));
        return index_page_documents(index, batch).has_value();
    };
    // A reader behind the file: opened for the earlier revision once the file holds a later one,
    // its mapping takes in the later records too.
    ASSERT_TRUE(write_round(0));
    const auto behind = RecordFile::open(dir, db.get_uuid(), db.get_revision());
    ASSERT_TRUE(behind);
    std::atomic<bool> writing{true};
    std::atomic<int> passes{0};
    std::thread reader([&] {
        while (writing.load()) {
            expect_reads_as_of(*file, before, changing, "while writing");
            expect_reads_as_of(*behind, before, changing, "behind, while writing");
            if (::testing::Test::HasFatalFailure()) return;
            ++passes;
        }
    });
    for (int round = 1; round < 40; ++round) ASSERT_TRUE(write_round(round));
    // At least one whole pass after the last write.
    const int seen = passes.load();
    while (passes.load() < seen + 2 && !::testing::Test::HasFatalFailure()) std::this_thread::yield();
    writing = false;
    reader.join();
    expect_reads_as_of(*file, before, changing, "after the writes");
    expect_reads_as_of(*behind, before, changing, "behind, after the writes");
    expect_file_holds_the_engines_records(dir, "after the writes");
    expect_hits_equal_the_reference(index, "after the writes");
}

// A write of the record file ended by SIGKILL before any one of its writes into the files: a
// reader that had the file mapped, and one that opens it now, read the records as they were, the
// searches give the engine's records, and the next write makes the file whole for the new revision.
TEST(RecordFile, AWriteKilledAtAnyPointLeavesAFileThatReadsBackConsistent) {
    struct Case {
        std::string what;
        std::function<void(SearchIndex&)> prepare;
        std::function<bool(SearchIndex&)> write;
        std::set<Xapian::docid> changing;  // documents the write gives another record
        bool new_log = false;              // whether the write, left to finish, writes a new log
    };
    const auto small = documents(200, 20);
    const auto large = documents(40, 3000);
    std::set<Xapian::docid> all_small, all_large;
    for (Xapian::docid id = 1; id <= 200; ++id) all_small.insert(id);
    for (Xapian::docid id = 1; id <= 40; ++id) all_large.insert(id);
    const std::vector<Case> cases = {
        {"pages changed, removed and added",
         [&](SearchIndex& index) { ASSERT_TRUE(index_page_documents(index, small)); },
         [&](SearchIndex& index) {
             auto batch = std::vector<SearchDocument>{small[2], small[3], small[150]};
             for (auto& d : batch) d.content += " changed";
             batch.push_back(doc("added-1", "Added", "one more"));
             batch.push_back(doc("added-2", "Added", "and another"));
             return index_page_documents(index, batch) && remove_page_from_index(index, small[76].page_id);
         },
         {3, 4, 77, 151},
         false},
        {"the log written anew", [&](SearchIndex& index) { ASSERT_TRUE(index_page_documents(index, large)); },
         [&](SearchIndex& index) {
             // Shorter records: the log then holds more than twice the live ones.
             auto batch = large;
             for (auto& d : batch) d.content.resize(d.content.size() - 40);
             return index_page_documents(index, batch).has_value();
         },
         all_large, true},
        {"every page replaced", [&](SearchIndex& index) { ASSERT_TRUE(index_page_documents(index, small)); },
         [&](SearchIndex& index) {
             return replace_all_search_documents(index, documents(150, 25, " new")).has_value();
         },
         all_small, true},
    };
    for (const auto& c : cases) {
        TempDir prepared;
        const fs::path source = index_dir(prepared);
        {
            auto index = open_or_die(source);
            c.prepare(index);
        }
        bool finished = false;
        for (int stop_at = 0; !finished && stop_at < 100; ++stop_at) {
            const std::string when = c.what + ", stopped before write " + std::to_string(stop_at);
            TempDir vault;
            const fs::path dir = index_dir(vault);
            fs::create_directories(dir.parent_path());
            fs::copy(source, dir, fs::copy_options::recursive);
            const auto before = engine_records(dir);
            const fs::path old_log = log_of(dir);
            std::optional<RecordFile> mapped;
            {
                Xapian::Database db(dir.string());
                mapped = RecordFile::open(dir, db.get_uuid(), db.get_revision());
            }
            ASSERT_TRUE(mapped) << when;

            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto index = open_search_index(dir);
                if (!index) ::_exit(3);
                int writes = 0;
                set_record_write_hook([&] {
                    if (writes++ == stop_at) ::raise(SIGKILL);
                });
                ::_exit(c.write(*index) ? 0 : 4);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            finished = WIFEXITED(status);
            if (finished) {
                ASSERT_EQ(WEXITSTATUS(status), 0) << when;
                expect_file_holds_the_engines_records(dir, when + ", finished");
                EXPECT_EQ(log_of(dir) != old_log, c.new_log) << when;
            } else {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << when;
            }
            expect_reads_as_of(*mapped, before, c.changing, when + ", read through the old mapping");
            {
                Xapian::Database db(dir.string());
                if (auto now = RecordFile::open(dir, db.get_uuid(), db.get_revision())) {
                    for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it)
                        ASSERT_EQ(read_record(*now, *it), db.get_document(*it).get_value(kRecordValueSlot))
                            << when << ", opened now: document " << *it;
                }
            }
            auto index = open_or_die(dir);
            expect_hits_equal_the_reference(index, when);
            ASSERT_TRUE(index_page_document(index, doc("after", "After", "the next write")));
            expect_file_holds_the_engines_records(dir, when + ", after the next write");
        }
        EXPECT_TRUE(finished) << c.what << ": the write never finished";
    }
}
