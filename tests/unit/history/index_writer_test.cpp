// Our index writer against the library's own: the same bytes for the same in-memory index,
// whatever the library's tree cache holds and whichever entries the work tree must confirm,
// also when the library writes over a file of ours; git reads what we write.
#include "history/index_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "history/git_raii.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

using namespace detail;
using test::VaultRepo;

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets a file's modification time, `seconds` from now.
void set_mtime(const std::filesystem::path& p, int seconds) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Keeps the modification time while the content changes at the same size: only a look at the
// content can tell.
void rewrite_keeping_mtime(const std::filesystem::path& p, std::string_view text) {
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    const struct timespec times[2] = {before.st_mtim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The kernel's file times move in ticks: a pause puts the next write on a later one.
void next_tick() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

class IndexWriterTest : public ::testing::Test {
public:
    void SetUp() override {
        v.write("a.md", "a");
        v.write("dir/b.md", "b");
        v.write("dir/sub/c.md", "c");
        v.write("e/f.md", "f");
        ensure_libgit2();
        auto r = open_vault_repo(v.path());
        ASSERT_TRUE(r.has_value());
        repo = std::move(*r);
        git_index* raw = nullptr;
        ASSERT_EQ(git_repository_index(&raw, repo.get()), 0);
        index.reset(raw);
        for (const char* p : {"a.md", "dir/b.md", "dir/sub/c.md", "e/f.md"}) add(p);
        // A full tree cache, as after a commit built from the whole index.
        git_oid tree;
        ASSERT_EQ(git_index_write_tree(&tree, index.get()), 0);
        ASSERT_EQ(git_index_write(index.get()), 0);
        writer.after_library_write(index.get());
        ASSERT_TRUE(writer.can_write(index.get()));
    }

    void add(const std::string& path) {
        ASSERT_EQ(git_index_add_bypath(index.get(), path.c_str()), 0) << path;
        writer.entry_changed(path);
    }
    void remove(const std::string& path) {
        ASSERT_EQ(git_index_remove_bypath(index.get(), path.c_str()), 0) << path;
        writer.entry_changed(path);
    }
    std::filesystem::path index_file() const { return v.path() / ".git/index"; }

    // The library writes, as the reference; ours must have planned the same bytes.
    void expect_library_agrees(const std::string& when) {
        auto planned = writer.planned_bytes(repo.get(), index.get());
        ASSERT_TRUE(planned.has_value()) << when << ": " << planned.error().display();
        writer.before_library_write(repo.get(), index.get());
        ASSERT_EQ(git_index_write(index.get()), 0) << when;
        // Compared as a flag: a mismatch of a whole index file is no help printed.
        EXPECT_TRUE(file_bytes(index_file()) == *planned) << when;
        writer.after_library_write(index.get());
        EXPECT_TRUE(writer.can_write(index.get())) << when;
    }
    void write_own(const std::string& when) {
        auto r = writer.write(repo.get(), index.get());
        ASSERT_TRUE(r.has_value()) << when << ": " << r.error().display();
    }
    std::string debug_listing(const std::string& path) const { return v.git_ok("ls-files --debug -- " + path); }

    VaultRepo v;
    Repo repo;
    Index index;
    IndexWriter writer;
};

TEST_F(IndexWriterTest, FollowsTheLibrarysTreeCache) {
    v.write("dir/b.md", "b, changed");
    add("dir/b.md");
    expect_library_agrees("an entry two folders down changed");
    v.remove("e/f.md");
    remove("e/f.md");
    v.write("g/h/i.md", "new folders");
    add("g/h/i.md");
    expect_library_agrees("a folder emptied, new folders");
    v.write("dir/sub/c.md", "c, changed");
    add("dir/sub/c.md");
    write_own("ours over the library's");
    v.write("a.md", "a, changed");
    add("a.md");
    expect_library_agrees("the library over ours");
    // The tree cache built afresh from the whole index, learnt from the library's file.
    git_oid tree;
    ASSERT_EQ(git_index_write_tree(&tree, index.get()), 0);
    writer.tree_cache_unknown();
    EXPECT_FALSE(writer.can_write(index.get()));
    ASSERT_EQ(git_index_write(index.get()), 0);
    writer.after_library_write(index.get());
    v.write("dir/sub/c.md", "c, again");
    add("dir/sub/c.md");
    expect_library_agrees("after a rebuilt tree cache");
    write_own("ours, last");
    EXPECT_EQ(v.git_ok("ls-files"), "a.md\ndir/b.md\ndir/sub/c.md\ng/h/i.md\n");
    EXPECT_EQ(v.git_ok("diff --name-only"), "") << "the index stands for the work tree";
    v.expect_fsck_clean();
}

TEST_F(IndexWriterTest, EntriesTheWorkTreeMustConfirmAreCheckedAsTheLibraryChecksThem) {
    // Entries changed after the index file's stamp (a clock ahead) stay in doubt at each write.
    v.write("racy.md", "same size 1");
    v.write("steady.md", "unchanged");
    set_mtime(v.path() / "racy.md", 3600);
    set_mtime(v.path() / "steady.md", 3600);
    add("racy.md");
    add("steady.md");
    expect_library_agrees("in doubt, not yet looked at");
    rewrite_keeping_mtime(v.path() / "racy.md", "same size 2");
    expect_library_agrees("one of them changed behind the index");
    EXPECT_NE(debug_listing("racy.md").find("size: 0\t"), std::string::npos) << debug_listing("racy.md");
    EXPECT_NE(debug_listing("steady.md").find("size: 9\t"), std::string::npos) << debug_listing("steady.md");

    v.write("late.md", "late 1");
    set_mtime(v.path() / "late.md", 3600);
    add("late.md");
    write_own("ours");
    rewrite_keeping_mtime(v.path() / "late.md", "late 2");
    write_own("ours again, late.md in doubt against our stamp");
    EXPECT_NE(debug_listing("late.md").find("size: 0\t"), std::string::npos) << debug_listing("late.md");

    // Staged after the library's last write and before ours, then changed behind the index:
    // against the library's older stamp it would be in doubt, against the file's it is not.
    next_tick();
    v.write("between.md", "between 1");
    add("between.md");
    next_tick();
    write_own("ours, with between.md staged");
    next_tick();
    rewrite_keeping_mtime(v.path() / "between.md", "between 2");
    expect_library_agrees("the library after ours");
    EXPECT_NE(debug_listing("between.md").find("size: 9\t"), std::string::npos) << debug_listing("between.md");
    v.expect_fsck_clean();
}

// An index of many steps of the kept checksum states: each write of ours, hashing again only
// from where its bytes leave the last ones, gives the bytes of a checksum taken whole.
TEST_F(IndexWriterTest, KeptChecksumStatesGiveTheWholeChecksum) {
    const auto name = [](int n) { return "many/" + std::to_string(n / 100) + "/page-" + std::to_string(n) + ".md"; };
    for (int n = 1000; n < 4000; ++n) {
        v.write(name(n), "page " + std::to_string(n));
        add(name(n));
    }
    const auto own_as_planned = [&](const std::string& when) {
        auto planned = writer.planned_bytes(repo.get(), index.get());
        ASSERT_TRUE(planned.has_value()) << when << ": " << planned.error().display();
        ASSERT_GT(planned->size(), 200'000u);
        write_own(when);
        EXPECT_TRUE(file_bytes(index_file()) == *planned) << when;
    };
    own_as_planned("first, hashed whole");
    own_as_planned("the same bytes again");
    for (const int n : {3999, 1000, 2500, 1001}) {
        v.write(name(n), "changed " + std::to_string(n));
        add(name(n));
        own_as_planned("changed " + name(n));
    }
    v.write("many/25/page-2500-b.md", "new in the middle");
    add("many/25/page-2500-b.md");
    v.remove(name(3000));
    remove(name(3000));
    own_as_planned("an entry in, another out");
    v.remove(name(3999));
    remove(name(3999));
    own_as_planned("the last entry out");
    EXPECT_EQ(v.git_ok("diff --name-only"), "") << "the index stands for the work tree";
    v.expect_fsck_clean();
}

// A write that changes the last bytes in place at the entries changed gives the bytes made
// whole: also with an entry in doubt (a clock ahead) that is not among them, with the checksum
// made on the writer's thread while the bytes are written, and after an entry of a new name.
TEST_F(IndexWriterTest, BytesChangedInPlaceAreTheBytesMadeWhole) {
    const auto name = [](int n) { return "many/" + std::to_string(n / 100) + "/page-" + std::to_string(n) + ".md"; };
    for (int n = 1000; n < 3000; ++n) {
        v.write(name(n), "page " + std::to_string(n));
        add(name(n));
    }
    v.write("ahead.md", "ahead 1");
    set_mtime(v.path() / "ahead.md", 3600);
    add("ahead.md");
    const auto own_as_planned = [&](const std::string& when, bool in_background) {
        auto planned = writer.planned_bytes(repo.get(), index.get());
        ASSERT_TRUE(planned.has_value()) << when << ": " << planned.error().display();
        writer.start_write(repo.get(), index.get(), in_background);
        auto r = writer.finish_write();
        ASSERT_TRUE(r.has_value()) << when << ": " << r.error().display();
        EXPECT_TRUE(file_bytes(index_file()) == *planned) << when;
    };
    own_as_planned("made whole", true);
    for (const int n : {2999, 1000, 2000, 1001}) {
        v.write(name(n), "changed " + std::to_string(n));
        add(name(n));
        own_as_planned("changed " + name(n), n % 2 == 0);
    }
    own_as_planned("nothing changed", true);
    rewrite_keeping_mtime(v.path() / "ahead.md", "ahead 2");
    v.write(name(1500), "changed again");
    add(name(1500));
    own_as_planned("one changed, and one in doubt changed behind the index", true);
    EXPECT_NE(debug_listing("ahead.md").find("size: 0\t"), std::string::npos) << debug_listing("ahead.md");
    add("ahead.md");
    own_as_planned("the one in doubt staged again", true);
    v.write("many/15/page-1500-b.md", "a new name");
    add("many/15/page-1500-b.md");
    own_as_planned("an entry in", true);
    v.write(name(1700), "in place again");
    add(name(1700));
    own_as_planned("in place after the entry in", false);
    EXPECT_EQ(v.git_ok("diff --name-only"), "") << "the index stands for the work tree";
    v.expect_fsck_clean();
}

// The files of the repository folder that are spares of an index file.
std::vector<std::string> spares(const std::filesystem::path& git_dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(git_dir))
        if (e.path().filename().string().starts_with("nuvrel-index-")) out.push_back(e.path().filename().string());
    return out;
}

ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A large index is written into the file the write before replaced, changed only where it
// differs: the bytes are those made whole through every kind of change, the file in place
// alternates between two, and the spare is left alone while anyone else still holds it open,
// after the library wrote the file, and when its process ended; the writer's end removes it.
TEST_F(IndexWriterTest, ALargeIndexWrittenIntoTheFileReplacedIsTheBytesMadeWhole) {
    const auto name = [](int n) { return "many/" + std::to_string(n / 100) + "/page-" + std::to_string(n) + ".md"; };
    for (int n = 1000; n < 5000; ++n) {
        v.write(name(n), "page " + std::to_string(n));
        add(name(n));
    }
    const std::filesystem::path git_dir = v.path() / ".git";
    // A spare left by a process that ended goes; one another process holds stays.
    std::ofstream(git_dir / "nuvrel-index-0000000000000000") << "left by a crash";
    std::ofstream(git_dir / "nuvrel-index-1111111111111111") << "held elsewhere";
    const int held = ::open((git_dir / "nuvrel-index-1111111111111111").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto own_as_planned = [&](const std::string& when, bool in_background) {
        auto planned = writer.planned_bytes(repo.get(), index.get());
        ASSERT_TRUE(planned.has_value()) << when << ": " << planned.error().display();
        ASSERT_GT(planned->size(), 300'000u);
        writer.start_write(repo.get(), index.get(), in_background);
        auto r = writer.finish_write();
        ASSERT_TRUE(r.has_value()) << when << ": " << r.error().display();
        EXPECT_TRUE(file_bytes(index_file()) == *planned) << when;
    };
    const auto change = [&](int n, const std::string& text) {
        v.write(name(n), text);
        add(name(n));
    };
    own_as_planned("made whole", true);
    own_as_planned("the file before kept", true);
    ASSERT_EQ(spares(git_dir).size(), 2u) << "one spare of ours and the one held elsewhere";
    EXPECT_FALSE(std::filesystem::exists(git_dir / "nuvrel-index-0000000000000000"));
    std::vector<ino_t> in_place;
    for (const int n : {4999, 1000, 3000, 1001, 1002}) {
        change(n, "changed " + std::to_string(n));
        own_as_planned("changed " + name(n), n % 2 == 0);
        in_place.push_back(inode_of(index_file()));
    }
    EXPECT_EQ(in_place[0], in_place[2]) << "two files take turns";
    EXPECT_EQ(in_place[1], in_place[3]);
    EXPECT_NE(in_place[0], in_place[1]);
    own_as_planned("nothing changed", true);
    change(2000, "a few at once");
    change(2001, "a few at once");
    change(4000, "a few at once");
    own_as_planned("three changed", true);

    // A reader of the file in place holds it over the next write and the one after: the file it
    // reads is not written to.
    const int reader = ::open(index_file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string read_before = file_bytes(index_file());
    change(1500, "changed while read");
    own_as_planned("read meanwhile", true);
    change(1501, "changed while read");
    own_as_planned("read meanwhile, the one after", false);
    std::string read_after(read_before.size(), '\0');
    ASSERT_EQ(::pread(reader, read_after.data(), read_after.size(), 0), static_cast<ssize_t>(read_after.size()));
    EXPECT_TRUE(read_after == read_before) << "the reader's file kept its bytes";
    ::close(reader);
    change(1502, "after the reader");
    own_as_planned("after the reader", true);

    // The library writes the file, and we again.
    change(1600, "by the library");
    expect_library_agrees("the library's write");
    change(1601, "ours after the library's");
    own_as_planned("ours after the library's", true);
    own_as_planned("and the next", true);

    // Entries in and out change the bytes past them.
    change(2500, "before a new name");
    v.write("many/25/page-2500-b.md", "new in the middle");
    add("many/25/page-2500-b.md");
    own_as_planned("an entry in", true);
    change(2600, "in place after the entry in");
    own_as_planned("in place after the entry in", false);
    v.remove(name(4999));
    remove(name(4999));
    own_as_planned("the last entry out", true);
    change(4998, "in place at the end");
    own_as_planned("in place at the end", true);
    EXPECT_EQ(v.git_ok("diff --name-only"), "") << "the index stands for the work tree";
    v.expect_fsck_clean();

    ::close(held);
    writer.~IndexWriter();
    new (&writer) IndexWriter();
    EXPECT_EQ(spares(git_dir), std::vector<std::string>{"nuvrel-index-1111111111111111"})
        << "ours went with the writer";
}

TEST_F(IndexWriterTest, ALockedIndexIsLeftAlone) {
    std::ofstream(v.path() / ".git/index.lock") << "someone else's";
    const std::string before = file_bytes(index_file());
    for (const bool in_background : {false, true}) {
        add("a.md");
        writer.start_write(repo.get(), index.get(), in_background);
        auto r = writer.finish_write();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(),
                  "git error: the index is locked; this might be due to a concurrent or crashed process");
        EXPECT_EQ(writer.written_file(), nullptr);
        EXPECT_EQ(file_bytes(v.path() / ".git/index.lock"), "someone else's");
        EXPECT_TRUE(file_bytes(index_file()) == before);
    }
}

// What the library alone writes: an index our writer has not learnt, or one of a form it
// leaves to the library.
struct Refusal {
    const char* name;
    std::function<void(IndexWriterTest&)> make;
};

class IndexWriterRefusal : public IndexWriterTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(IndexWriterRefusal, LeavesTheWriteToTheLibrary) {
    GetParam().make(*this);
    EXPECT_FALSE(writer.can_write(index.get()));
    EXPECT_FALSE(writer.planned_bytes(repo.get(), index.get()).has_value());
}

void rewrite_by_library(IndexWriterTest& t) {
    ASSERT_EQ(git_index_write(t.index.get()), 0);
    t.writer.after_library_write(t.index.get());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexWriterRefusal,
    ::testing::Values(Refusal{"ReadAgain", [](IndexWriterTest& t) { t.writer.library_read(); }},
                      Refusal{"TreeCacheUnknown", [](IndexWriterTest& t) { t.writer.tree_cache_unknown(); }},
                      Refusal{"Conflicts",
                              [](IndexWriterTest& t) {
                                  const git_index_entry* e = git_index_get_bypath(t.index.get(), "a.md", 0);
                                  ASSERT_NE(e, nullptr);
                                  git_index_entry ours = *e;
                                  git_index_entry theirs = *e;
                                  ASSERT_EQ(git_index_conflict_add(t.index.get(), nullptr, &ours, &theirs), 0);
                              }},
                      Refusal{"PathCompressedForm",
                              [](IndexWriterTest& t) {
                                  ASSERT_EQ(git_index_set_version(t.index.get(), 4), 0);
                                  rewrite_by_library(t);
                              }},
                      Refusal{"ExtendedEntries",
                              [](IndexWriterTest& t) {
                                  git_index_entry e = *git_index_get_bypath(t.index.get(), "a.md", 0);
                                  e.flags_extended = GIT_INDEX_ENTRY_INTENT_TO_ADD;
                                  ASSERT_EQ(git_index_add(t.index.get(), &e), 0);
                                  rewrite_by_library(t);
                              }},
                      Refusal{"WrittenOverByAnotherProgram",
                              [](IndexWriterTest& t) {
                                  // A changed file, so that git surely writes the index (an
                                  // unchanged one it may leave alone, by the clock).
                                  t.v.write("a.md", "changed elsewhere");
                                  t.v.git_ok("add a.md");
                                  t.writer.after_library_write(t.index.get());
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

// Index files as git itself writes them: the tree cache read and spelled again byte for byte;
// the path-compressed form is not taken.
TEST(IndexFileShape, ReadsWhatGitWrites) {
    VaultRepo v;
    v.write("a.md", "a");
    v.write("dir/b.md", "b");
    v.write("dir/sub/c.md", "c");
    const auto shape = [&] { return read_index_file_shape(file_bytes(v.path() / ".git/index")); };
    v.git_ok("add -A");
    ASSERT_TRUE(shape().has_value());
    EXPECT_FALSE(shape()->tree_cache.has_value()) << "none before a tree was written";
    v.git_ok("commit -q -m one");
    auto committed = shape();
    ASSERT_TRUE(committed && committed->tree_cache);
    EXPECT_EQ(committed->version, 2u);
    // Root: 3 entries, 1 folder ("dir": 2 entries, 1 folder "sub": 1 entry).
    EXPECT_EQ(committed->tree_cache->substr(0, 5), std::string("\0"
                                                               "3 1\n",
                                                               5));
    EXPECT_NE(committed->tree_cache->find(std::string("dir\0"
                                                      "2 1\n",
                                                      8)),
              std::string::npos);
    v.write("dir/b.md", "b2");
    v.git_ok("add dir/b.md");
    auto invalidated = shape();
    ASSERT_TRUE(invalidated && invalidated->tree_cache);
    EXPECT_EQ(invalidated->tree_cache->substr(0, 6), std::string("\0"
                                                                 "-1 1\n",
                                                                 6));
    EXPECT_NE(invalidated->tree_cache->find(std::string("dir\0"
                                                        "-1 1\nsub\0"
                                                        "1 0\n",
                                                        17)),
              std::string::npos);
    v.git_ok("update-index --index-version 4");
    EXPECT_FALSE(shape().has_value());
}

}  // namespace
}  // namespace nuvrel::history
