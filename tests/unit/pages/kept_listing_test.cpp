// The kept listing against the one-page-at-a-time reference after every kind of edit a stamp has
// to catch, also while other threads list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "pages/listing.hpp"
#include "pages/listing_file.hpp"
#include "pages/page_json.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace nuvrel::pages;
namespace fs = std::filesystem;
using nuvrel::testing::TempDir;

namespace {

// A page whose title and body have the given text: equal lengths give equal sizes. Its title is
// one of its tags, so an edit of the title changes the vault's tags too.
std::string page_text(std::string_view title, int updated, std::string_view body, bool pinned = false) {
    return "---\nid: x\ntitle: '" + std::string(title) + "'\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-" +
           std::to_string(10 + updated % 20) + "T00:00:00Z\npinned: " + (pinned ? "true" : "false") +
           "\narchived: false\nfolder: ''\nencrypted: false\ntags:\n- all\n- '" + std::string(title) + "'\n---\n" +
           std::string(body);
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(nuvrel::testing::spit(p, text));
}

// Past the coarsest granularity the stamps allow for on a file system with nanoseconds.
void settle() {
    const auto from = std::chrono::steady_clock::now();
    nuvrel::testing::wait_until(
        [&] { return std::chrono::steady_clock::now() - from > std::chrono::milliseconds(150); },
        std::chrono::seconds(5), std::chrono::milliseconds(10));
}

// The tags of the reference listing, each once, in byte order.
std::vector<std::string> tags_of(const std::vector<PageListEntry>& listing) {
    std::set<std::string> tags;
    for (const auto& e : listing) tags.insert(e.meta.tags.begin(), e.meta.tags.end());
    return {tags.begin(), tags.end()};
}

// The reply as a transport that sends it as it comes receives it: its pieces, in order.
std::vector<std::string> written_pieces(const fs::path& v) {
    std::vector<std::string> pieces;
    write_vault_pages_json(v, [&](std::string_view piece) { pieces.emplace_back(piece); });
    return pieces;
}
std::string written_reply(const fs::path& v) {
    std::string whole;
    for (const auto& piece : written_pieces(v)) whole += piece;
    return whole;
}

// Twice: the second listing finds what the first one kept. The tags after each kind of pass.
void expect_fresh(const fs::path& v, const std::string& step) {
    for (int i = 0; i < 2; ++i) {
        const auto reference = list_vault_pages_reference(v);
        EXPECT_EQ(list_vault_pages(v), reference) << step;
        EXPECT_EQ(list_vault_tags(v), tags_of(reference)) << step;
        EXPECT_EQ(list_vault_pages_json(v), page_list_json(reference)) << step;
        EXPECT_EQ(written_reply(v), page_list_json(reference)) << step;
        EXPECT_EQ(list_vault_tags(v), tags_of(reference)) << step;
    }
}

void set_mtime(const fs::path& p, const timespec& t) {
    const timespec both[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, 0), 0);
}
timespec mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
}

TEST(KeptListing, EqualsAFreshOneThroughEveryEdit) {
    TempDir dir("nuvrel-kept");
    const fs::path v = dir.path();
    write(v / "a.md", page_text("AAAA", 1, "first body\n"));
    write(v / "b.md", page_text("BBBB", 2, "second body\n", true));
    write(v / "sub" / "c.md", page_text("CCCC", 3, "third body\n"));
    write(v / "broken.md", "---\ntitle: [\n---\nnot a page\n");
    settle();
    expect_fresh(v, "settled");
    EXPECT_EQ(kept_listing_size(v), 4u);

    // Same size, within the same tick, the old mtime put back: only ctime and the settle rule tell.
    const timespec was = mtime_of(v / "a.md");
    write(v / "a.md", page_text("AAAB", 1, "first body\n"));
    write(v / "a.md", page_text("AAAC", 1, "first body\n"));
    set_mtime(v / "a.md", was);
    expect_fresh(v, "rewritten with the same size");
    // Listed between two writes that may fall in one tick of the file system's clock.
    for (int i = 0; i < 20; ++i) {
        write(v / "a.md", page_text("AAA" + std::string(1, static_cast<char>('E' + i % 2)), 1, "first body\n"));
        const timespec between = mtime_of(v / "a.md");
        (void)list_vault_pages(v);
        write(v / "a.md", page_text("AAA" + std::string(1, static_cast<char>('F' - i % 2)), 1, "first body\n"));
        set_mtime(v / "a.md", between);
        expect_fresh(v, "rewritten right after a listing " + std::to_string(i));
    }
    settle();
    expect_fresh(v, "rewritten, settled");
    write(v / "a.md", page_text("AAAD", 1, "first body\n"));
    set_mtime(v / "a.md", was);
    expect_fresh(v, "rewritten after settling, old mtime");

    settle();
    fs::rename(v / "b.md", v / "d.md");
    expect_fresh(v, "renamed");
    fs::remove(v / "sub" / "c.md");
    expect_fresh(v, "deleted");
    // The deleted file is let go (the renamed one is read until its changed ctime settles).
    EXPECT_LE(kept_listing_size(v), 3u);
    write(v / "e" / "f" / "g.md", page_text("GGGG", 4, "deep\n"));
    expect_fresh(v, "folders added");

    settle();
    set_mtime(v / "a.md", timespec{1'000'000, 0});
    expect_fresh(v, "touched");
    fs::permissions(v / "d.md", fs::perms::none);
    expect_fresh(v, "unreadable");
    fs::permissions(v / "d.md", fs::perms::owner_read | fs::perms::owner_write);
    expect_fresh(v, "readable again");

    // Another inode put in its place, of the same size and mtime.
    settle();
    const timespec d_was = mtime_of(v / "d.md");
    write(v / "tmp.txt", page_text("DDDD", 2, "second body\n", true));
    set_mtime(v / "tmp.txt", d_was);
    settle();
    fs::rename(v / "tmp.txt", v / "d.md");
    expect_fresh(v, "replaced by rename");
    fs::rename(v / "e", v / "h");
    expect_fresh(v, "folder renamed");
    write(v / "broken.md", page_text("XXXX", 5, "fixed\n"));
    expect_fresh(v, "a damaged file mended");
    settle();
    expect_fresh(v, "all settled");
    EXPECT_EQ(kept_listing_size(v), 4u);

    drop_kept_listings();
    EXPECT_EQ(kept_listing_size(v), 0u);
    expect_fresh(v, "after a drop");
}

// Each edit made right after a listing, within the same tick of the file system's clock where
// it can be: the next listing takes it from the watch, which names it, with no stat of the others.
TEST(KeptListing, TheWatchNamesEveryEditMadeRightAfterAListing) {
    struct Edit {
        const char* what;
        std::function<void(const fs::path&)> apply;
        ListingCheck next;  // how the next listing finds its files
    };
    const Edit edits[] = {
        {"changed in place, same size, old mtime",
         [](const fs::path& v) {
             const timespec was = mtime_of(v / "a" / "1.md");
             write(v / "a" / "1.md", page_text("ZZZZ", 1, "first body\n"));
             set_mtime(v / "a" / "1.md", was);
         },
         ListingCheck::watched},
        {"added", [](const fs::path& v) { write(v / "a" / "9.md", page_text("NEW!", 9, "new\n")); },
         ListingCheck::watched},
        {"removed", [](const fs::path& v) { fs::remove(v / "b" / "2.md"); }, ListingCheck::watched},
        {"renamed in its folder", [](const fs::path& v) { fs::rename(v / "a" / "1.md", v / "a" / "7.md"); },
         ListingCheck::watched},
        {"renamed into another folder", [](const fs::path& v) { fs::rename(v / "a" / "1.md", v / "b" / "1.md"); },
         ListingCheck::watched},
        {"replaced through a rename",
         [](const fs::path& v) {
             write(v / "a" / "1.md.new", page_text("REPL", 1, "first body\n"));
             fs::rename(v / "a" / "1.md.new", v / "a" / "1.md");
         },
         ListingCheck::watched},
        {"made unreadable", [](const fs::path& v) { fs::permissions(v / "root.md", fs::perms::none); },
         ListingCheck::watched},
        {"a folder renamed", [](const fs::path& v) { fs::rename(v / "b", v / "c"); }, ListingCheck::walked},
        {"a folder added", [](const fs::path& v) { write(v / "d" / "e.md", page_text("DEEP", 4, "deep\n")); },
         ListingCheck::walked},
    };
    for (const Edit& edit : edits) {
        for (const bool json : {true, false}) {
            TempDir dir("nuvrel-kept-watch");
            const fs::path v = dir.path();
            write(v / "root.md", page_text("ROOT", 0, "root\n", true));
            write(v / "a" / "1.md", page_text("AAAA", 1, "first body\n"));
            write(v / "a" / "3.md", page_text("CCCC", 1, "third body\n"));
            write(v / "b" / "2.md", page_text("BBBB", 2, "second body\n"));
            expect_fresh(v, "before");
            EXPECT_EQ(last_listing_check(v), ListingCheck::watched) << edit.what;
            if (json)
                (void)list_vault_pages_json(v);
            else
                (void)list_vault_pages(v);
            edit.apply(v);
            const auto reference = list_vault_pages_reference(v);
            if (json)
                EXPECT_EQ(list_vault_pages_json(v), page_list_json(reference)) << edit.what;
            else
                EXPECT_EQ(list_vault_pages(v), reference) << edit.what;
            EXPECT_EQ(last_listing_check(v), edit.next) << edit.what;
            EXPECT_EQ(list_vault_tags(v), tags_of(reference)) << edit.what;
            expect_fresh(v, edit.what);
            EXPECT_EQ(last_listing_check(v), ListingCheck::watched) << edit.what;
            std::error_code ec;
            fs::permissions(v / "root.md", fs::perms::owner_all, ec);
        }
    }
}

// Events lost while the watch's queue overflowed: the next listing stats every file and catches
// the edits the lost events would have named, one of them to a file kept on the watch's word alone.
TEST(KeptListing, AnOverflowedWatchFallsBackToEveryStamp) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (!(limit_file >> limit) || limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "no usable queue limit";
    TempDir dir("nuvrel-kept-overflow");
    const fs::path v = dir.path();
    write(v / "a.md", page_text("AAAA", 1, "first body\n"));
    write(v / "sub" / "b.md", page_text("BBBB", 2, "second body\n"));
    write(v / "one.txt", "x");
    write(v / "two.txt", "y");
    settle();
    expect_fresh(v, "settled");
    // Written and listed at once: kept on the watch's word alone.
    write(v / "sub" / "b.md", page_text("BBB1", 2, "second body\n"));
    (void)list_vault_pages_json(v);
    ASSERT_EQ(last_listing_check(v), ListingCheck::watched);
    // Two files touched in turn, so that no event merges with the one before.
    const timespec t{1'000'000, 0};
    for (long i = 0; i <= limit; ++i) set_mtime(v / (i % 2 ? "one.txt" : "two.txt"), t);
    const timespec a_was = mtime_of(v / "a.md"), b_was = mtime_of(v / "sub" / "b.md");
    write(v / "a.md", page_text("AAA2", 1, "first body\n"));
    set_mtime(v / "a.md", a_was);
    write(v / "sub" / "b.md", page_text("BBB2", 2, "second body\n"));
    set_mtime(v / "sub" / "b.md", b_was);
    EXPECT_EQ(list_vault_pages_json(v), page_list_json(list_vault_pages_reference(v)));
    EXPECT_EQ(last_listing_check(v), ListingCheck::walked);
    expect_fresh(v, "after the overflow");
    EXPECT_EQ(last_listing_check(v), ListingCheck::watched);
}

// Random edits of a few pages, some settled before the next, each followed by a comparison.
TEST(KeptListing, EqualsAFreshOneThroughRandomEdits) {
    TempDir dir("nuvrel-kept");
    const fs::path v = dir.path();
    std::mt19937 rng(7);
    const auto name = [&] {
        const char* folders[] = {"", "x/", "x/y/", "z/"};
        return v / (std::string(folders[rng() % 4]) + std::to_string(rng() % 6) + ".md");
    };
    const auto some_page = [&] {
        return page_text(std::string(4, static_cast<char>('a' + rng() % 3)), static_cast<int>(rng() % 4),
                         std::string(1 + rng() % 3, 'w') + "\n", rng() % 5 == 0);
    };
    for (int step = 0; step < 120; ++step) {
        const fs::path p = name();
        std::error_code ec;
        switch (rng() % 7) {
            case 0:
            case 1:
                write(p, some_page());
                break;
            case 2:
                if (fs::exists(p)) {
                    const timespec was = mtime_of(p);
                    write(p, some_page());
                    set_mtime(p, was);
                }
                break;
            case 3:
                fs::create_directories(name().parent_path());
                fs::rename(p, name(), ec);
                break;
            case 4:
                fs::remove(p, ec);
                break;
            case 5:
                write(p.string() + ".new", some_page());
                fs::rename(p.string() + ".new", p);
                break;
            case 6:
                settle();
                break;
        }
        expect_fresh(v, "step " + std::to_string(step));
    }
}

TEST(KeptListing, ListingsWhileAnotherThreadEdits) {
    TempDir dir("nuvrel-kept");
    const fs::path v = dir.path();
    for (int i = 0; i < 40; ++i)
        write(v / std::to_string(i % 4) / (std::to_string(i) + ".md"), page_text("T", i, "b\n"));
    settle();
    std::atomic<bool> editing{true};
    std::atomic<int> listings{0};
    const auto lister = [&](bool json) {
        while (editing.load()) {
            if (json) {
                EXPECT_FALSE(list_vault_pages_json(v).empty());
            } else {
                (void)list_vault_pages(v);
            }
            ++listings;
        }
    };
    std::jthread a(lister, false), b(lister, true);
    std::mt19937 rng(11);
    for (int step = 0; step < 400; ++step) {
        const fs::path p = v / std::to_string(rng() % 4) / (std::to_string(rng() % 50) + ".md");
        std::error_code ec;
        if (rng() % 3 == 0) {
            fs::remove(p, ec);
        } else {
            write(p, page_text(std::string(1 + rng() % 3, 'T'), static_cast<int>(rng() % 9), "b\n"));
        }
        if (step % 100 == 99) settle();
    }
    EXPECT_TRUE(nuvrel::testing::wait_until([&] { return listings.load() > 20; }, std::chrono::seconds(60)));
    editing = false;
    a.join();
    b.join();
    expect_fresh(v, "after the edits");
    settle();
    expect_fresh(v, "settled");
}

// Listings of one folder asked for together (the list read ahead of an unlock, the page's own
// call): the later ones wait for the first and use what it read, each reply the reference's.
TEST(KeptListing, ListingsAskedTogetherReadThePagesOnce) {
    TempDir dir("nuvrel-kept");
    const fs::path v = dir.path();
    for (int i = 0; i < 3000; ++i)
        write(v / std::to_string(i % 7) / (std::to_string(i) + ".md"), page_text("T" + std::to_string(i), i, "b\n"));
    settle();
    const std::string want = page_list_json(list_vault_pages_reference(v));
    std::vector<std::string> got(3);
    {
        std::jthread ahead([&] { read_listing_ahead(v); });
        std::jthread a([&] { got[0] = list_vault_pages_json(v); });
        std::jthread b([&] { got[1] = list_vault_pages_json(v); });
        std::jthread c([&] { got[2] = list_vault_pages_json(v); });
    }
    for (const auto& g : got) EXPECT_EQ(g, want);
    // Only one of them walked the folder; the last one found everything through the watch.
    EXPECT_EQ(last_listing_check(v), ListingCheck::watched);
    EXPECT_EQ(kept_listing_size(v), 3000u);
}

TEST(KeptListing, WrittenInBoundedPiecesThatJoinToTheWholeReply) {
    TempDir dir("nuvrel-kept");
    const fs::path v = dir.path();
    EXPECT_EQ(written_pieces(v), std::vector<std::string>{"[]"});
    for (int i = 0; i < 3000; ++i)
        write(v / std::to_string(i % 7) / (std::to_string(i) + ".md"),
              page_text("T" + std::to_string(i), i, std::string(200, 'x') + "\n"));
    settle();
    const std::string want = page_list_json(list_vault_pages_reference(v));
    ASSERT_GT(want.size(), 1'000'000u);
    // Walked with nothing kept, through the watch, then while other threads list the folder.
    for (const char* step : {"walked", "watched"}) {
        const auto pieces = written_pieces(v);
        EXPECT_GT(pieces.size(), 3u) << step;
        std::string joined;
        for (const auto& piece : pieces) {
            EXPECT_LE(piece.size(), 256u * 1024) << step;
            joined += piece;
        }
        EXPECT_EQ(joined, want) << step;
    }
    EXPECT_EQ(last_listing_check(v), ListingCheck::watched);
    std::vector<std::string> got(3);
    {
        std::jthread a([&] { got[0] = written_reply(v); });
        std::jthread b([&] { got[1] = list_vault_pages_json(v); });
        std::jthread c([&] {
            drop_kept_listings();
            got[2] = written_reply(v);
        });
    }
    for (const auto& g : got) EXPECT_EQ(g, want);
}

// The listing kept between runs: each run is a listing after drop_kept_listings, as the first one
// after the program starts. Past the two seconds before its writing that a listing file trusts.
void settle_for_the_listing_file() {
    const auto from = std::chrono::steady_clock::now();
    nuvrel::testing::wait_until(
        [&] { return std::chrono::steady_clock::now() - from > std::chrono::milliseconds(2200); },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
}

// A run of the program: the first listing, checked against one that reads every page, then the
// lock that ends it, which writes the listing file if it changed.
void expect_run_fresh(const fs::path& v, const std::string& step) {
    drop_kept_listings();
    wait_for_listing_files();
    EXPECT_EQ(list_vault_pages_json(v), list_vault_pages_json_unkept(v)) << step;
    EXPECT_EQ(list_vault_tags(v), tags_of(list_vault_pages_reference(v))) << step;
    EXPECT_EQ(list_vault_pages(v), list_vault_pages_reference(v)) << step;
    wait_for_listing_files();
    // The run's first listing as the dev host sends it, in pieces.
    drop_kept_listings();
    wait_for_listing_files();
    EXPECT_EQ(written_reply(v), list_vault_pages_json_unkept(v)) << step;
    wait_for_listing_files();
}

// Listings kept in the vaults' private folders; earlier versions' files looked for in `old_dir`.
struct KeptInFiles {
    explicit KeptInFiles(const fs::path& old_dir) { keep_listings_in_vaults(old_dir); }
    ~KeptInFiles() {
        wait_for_listing_files();
        keep_no_listings();
        drop_kept_listings();
    }
};

// A vault folder as the listing file needs it: with its private folder.
fs::path private_folder_in(const fs::path& vault) {
    fs::create_directories(vault / ".securenotes");
    return vault;
}

TEST(ListingFile, EveryRunEqualsAListingThatReadsEveryPage) {
    TempDir dir("nuvrel-listing-file");
    TempDir cache("nuvrel-listing-cache");
    const fs::path v = private_folder_in(dir.path());
    const KeptInFiles kept(cache.path() / "nuvrel");
    write(v / "a.md", page_text("AAAA", 1, "first body\n"));
    write(v / "b.md", page_text("BBBB", 2, "second body\n", true));
    write(v / "sub" / "c.md", page_text("CCCC", 3, "third body\n"));
    write(v / "broken.md", "---\ntitle: [\n---\nnot a page\n");
    // An encrypted page: its title from the front matter, its body never shown.
    write(v / "sealed.md",
          "---\nid: s\ntitle: 'Sealed'\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-05T00:00:00Z\n"
          "pinned: false\narchived: false\nfolder: ''\nencrypted: true\ntags:\n- hidden\n---\nenc:v1:AAAAAAAA\n");
    settle_for_the_listing_file();
    expect_run_fresh(v, "no listing file yet");
    const fs::path file = listing_file_path(v);
    EXPECT_EQ(file, v / ".securenotes" / "page-listing");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(cache.path() / "nuvrel"));  // nothing outside the vault
    EXPECT_NE(list_vault_pages_json(v).find("[Encrypted page]"), std::string::npos);
    expect_run_fresh(v, "from the listing file");
    // Every page but the damaged one, which is no page.
    EXPECT_EQ(listing_file_pages(v), 4u);

    struct Edit {
        const char* what;
        std::function<void(const fs::path&)> apply;
    };
    const Edit edits[] = {
        {"changed in place, same size, old mtime",
         [](const fs::path& v) {
             const timespec was = mtime_of(v / "a.md");
             write(v / "a.md", page_text("AAAZ", 1, "first body\n"));
             set_mtime(v / "a.md", was);
         }},
        {"same size twice in one second, old mtime",
         [](const fs::path& v) {
             const timespec was = mtime_of(v / "a.md");
             write(v / "a.md", page_text("AAAY", 1, "first body\n"));
             write(v / "a.md", page_text("AAAX", 1, "first body\n"));
             set_mtime(v / "a.md", was);
         }},
        {"added", [](const fs::path& v) { write(v / "sub" / "new.md", page_text("NEWW", 9, "new\n")); }},
        {"removed", [](const fs::path& v) { fs::remove(v / "sub" / "c.md"); }},
        {"renamed", [](const fs::path& v) { fs::rename(v / "b.md", v / "d.md"); }},
        {"renamed into another folder", [](const fs::path& v) { fs::rename(v / "d.md", v / "sub" / "d.md"); }},
        {"replaced through a rename by one of the same size and mtime",
         [](const fs::path& v) {
             const timespec was = mtime_of(v / "a.md");
             write(v / "a.tmp", page_text("AAAW", 1, "first body\n"));
             set_mtime(v / "a.tmp", was);
             fs::rename(v / "a.tmp", v / "a.md");
         }},
        {"a folder renamed", [](const fs::path& v) { fs::rename(v / "sub", v / "moved"); }},
        {"a damaged page mended", [](const fs::path& v) { write(v / "broken.md", page_text("MEND", 5, "ok\n")); }},
    };
    char mark = 'A';
    for (const Edit& edit : edits) {
        // Between runs, on a listing file that holds every page settled.
        settle_for_the_listing_file();
        expect_run_fresh(v, std::string("before: ") + edit.what);
        drop_kept_listings();
        wait_for_listing_files();
        edit.apply(v);
        expect_run_fresh(v, edit.what);
        // Rewritten right after the file was written, same size and mtime: read again, never taken.
        drop_kept_listings();
        wait_for_listing_files();
        const timespec was = mtime_of(v / "a.md");
        write(v / "a.md", page_text(std::string("AA") + mark++ + "V", 1, "first body\n"));
        set_mtime(v / "a.md", was);
        expect_run_fresh(v, std::string("then a.md rewritten: ") + edit.what);
    }

    // A page changed within two seconds of the file's writing is read, not taken from it.
    settle_for_the_listing_file();
    expect_run_fresh(v, "all settled");
    expect_run_fresh(v, "all settled, from the file");
    const std::size_t all = listing_file_pages(v);
    EXPECT_EQ(all, kept_listing_size(v));  // every file, the damaged one mended
    write(v / "late.md", page_text("LATE", 7, "late\n"));
    settle();
    expect_run_fresh(v, "a late page");
    expect_run_fresh(v, "a late page, from the file");
    EXPECT_EQ(listing_file_pages(v), all);
    settle_for_the_listing_file();
    expect_run_fresh(v, "the late page settled");
    expect_run_fresh(v, "the late page settled, from the file");
    EXPECT_EQ(listing_file_pages(v), all + 1);
}

// The first rows after a start come from the run before's listing file as it was read, no file
// of the vault looked at; the whole list asked next proves every page, and the first rows after
// it are its own. With the file gone, the first rows are proven too.
TEST(ListingFile, FirstRowsFromTheRunBeforeThenTheWholeListProven) {
    TempDir dir("nuvrel-listing-file");
    TempDir cache("nuvrel-listing-cache");
    const fs::path v = private_folder_in(dir.path());
    const KeptInFiles kept(cache.path());
    constexpr std::size_t kRows = 100;
    struct Case {
        const char* what;
        bool read_ahead;  // as after an unlock, before the window asks
        bool file_removed;
    };
    for (const Case& c : {Case{"asked at once", false, false}, Case{"after the read ahead", true, false},
                          Case{"the listing file removed", true, true}}) {
        SCOPED_TRACE(c.what);
        write(v / "a.md", page_text("AAAA", 1, "first body\n"));
        write(v / "b.md", page_text("BBBB", 2, "second body\n", true));
        write(v / "sub" / "gone.md", page_text("GONE", 3, "to be removed\n"));
        settle_for_the_listing_file();
        expect_run_fresh(v, "the run before");
        const std::string was = list_vault_pages_first_json(v, kRows);
        ASSERT_NE(was.find("sub/gone.md"), std::string::npos);
        drop_kept_listings();
        wait_for_listing_files();
        // While closed: one page removed by hand, one changed.
        fs::remove(v / "sub" / "gone.md");
        write(v / "a.md", page_text("AAAZ", 4, "first body, changed\n"));
        if (c.file_removed) fs::remove(listing_file_path(v));

        if (c.read_ahead) read_listing_ahead(v);
        const std::string first = list_vault_pages_first_json(v, kRows);
        if (c.file_removed) {
            EXPECT_EQ(first.find("sub/gone.md"), std::string::npos);
            EXPECT_NE(first.find("AAAZ"), std::string::npos);
            EXPECT_NE(last_listing_check(v), ListingCheck::none);
        } else {
            // Byte for byte the run before's, the removed page in it: no listing pass ran.
            EXPECT_EQ(first, was);
            EXPECT_EQ(last_listing_check(v), ListingCheck::none);
            EXPECT_EQ(listing_file_pages(v), 3u);
        }
        const std::string whole = list_vault_pages_json(v);
        EXPECT_EQ(whole, list_vault_pages_json_unkept(v));
        EXPECT_EQ(whole.find("sub/gone.md"), std::string::npos);
        EXPECT_NE(whole.find("AAAZ"), std::string::npos);
        const auto after = nlohmann::json::parse(list_vault_pages_first_json(v, kRows));
        EXPECT_EQ(after["pages"], nlohmann::json::parse(whole));
        EXPECT_EQ(after["folders"], (nlohmann::json{{"", 2}}));
        wait_for_listing_files();
    }
}

TEST(ListingFile, ADamagedOrForeignFileIsIgnored) {
    TempDir dir("nuvrel-listing-file");
    TempDir other("nuvrel-listing-other");
    TempDir cache("nuvrel-listing-cache");
    const fs::path v = private_folder_in(dir.path());
    const KeptInFiles kept(cache.path());
    for (const fs::path& vault : {v, private_folder_in(other.path())}) {
        write(vault / "a.md", page_text("AAAA", 1, "first body\n"));
        write(vault / "b.md", page_text("BBBB", 2, "second body\n"));
    }
    write(other.path() / "c.md", page_text("CCCC", 3, "only there\n"));
    settle_for_the_listing_file();
    expect_run_fresh(v, "written");
    expect_run_fresh(other.path(), "the other written");
    expect_run_fresh(v, "taken");
    ASSERT_EQ(listing_file_pages(v), 2u);
    const fs::path file = listing_file_path(v);
    const std::string good = nuvrel::testing::slurp(file);
    ASSERT_FALSE(good.empty());

    const auto damaged = [&](const std::string& bytes, fs::perms perms, std::size_t taken, const char* what) {
        drop_kept_listings();
        wait_for_listing_files();
        fs::remove(file);
        ASSERT_TRUE(nuvrel::testing::spit(file, bytes));
        fs::permissions(file, perms);
        EXPECT_EQ(list_vault_pages_json(v), list_vault_pages_json_unkept(v)) << what;
        EXPECT_EQ(list_vault_tags(v), tags_of(list_vault_pages_reference(v))) << what;
        EXPECT_EQ(listing_file_pages(v), taken) << what;
    };
    const auto own = fs::perms::owner_read | fs::perms::owner_write;
    damaged(good, own, 2, "the file as written");
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x20;
    damaged(flipped, own, 0, "a byte changed");
    damaged(good.substr(0, good.size() - 9), own, 0, "cut short");
    damaged(good + "x", own, 0, "a byte more");
    damaged("", own, 0, "empty");
    damaged(nuvrel::testing::slurp(listing_file_path(other.path())), own, 0,
            "the other vault's file under this one's name");
    damaged(good, own | fs::perms::group_read, 0, "readable by others: not one this program wrote");
}

TEST(ListingFile, NoneOutsideAVaultAndAnEarlierVersionsFileOfTheVaultGoes) {
    TempDir dir("nuvrel-listing-file");
    TempDir other("nuvrel-listing-other");
    TempDir plain("nuvrel-listing-plain");
    TempDir cache("nuvrel-listing-cache");
    const fs::path v = private_folder_in(dir.path());
    const fs::path old = cache.path() / "nuvrel";
    const KeptInFiles kept(old);
    for (const fs::path& f : {v, private_folder_in(other.path()), plain.path()})
        write(f / "a.md", page_text("AAAA", 1, "first body\n"));
    settle_for_the_listing_file();
    expect_run_fresh(v, "written");
    expect_run_fresh(other.path(), "the other written");
    // A folder that is no vault keeps nothing, and gets no private folder.
    expect_run_fresh(plain.path(), "no vault");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(plain.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.md"});
    EXPECT_FALSE(fs::exists(old));
    const std::string ours = nuvrel::testing::slurp(listing_file_path(v));
    const std::string others = nuvrel::testing::slurp(listing_file_path(other.path()));
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(others.empty());

    // What lies under the vault's old name in the old folder, and whether its first listing
    // removes it (and then the folder, left empty).
    const fs::path mine = old_listing_file_path(old, v);
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool removed;
    };
    const auto file = [&](const fs::path& at, const std::string& bytes) {
        fs::create_directories(old);
        ASSERT_TRUE(nuvrel::testing::spit(at, bytes));
        fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write);
    };
    const Case cases[] = {
        {"the vault's file an earlier version wrote", [&] { file(mine, ours); }, true},
        // The format's name, the time and the folder's path: all that names it.
        {"the same, cut to its head", [&] { file(mine, ours.substr(0, 16 + 8 + 4 + v.native().size())); }, true},
        {"another vault folder's file under this one's name", [&] { file(mine, others); }, false},
        {"a file of the user's", [&] { file(mine, "my notes\n"); }, false},
        {"a link to the vault's file",
         [&] {
             file(old / "elsewhere", ours);
             fs::create_symlink(old / "elsewhere", mine);
         },
         false},
    };
    for (const Case& c : cases) {
        fs::remove_all(old);
        c.plant();
        const std::string before = nuvrel::testing::slurp(mine);
        expect_run_fresh(v, c.what);
        EXPECT_EQ(listing_file_pages(v), 1u) << c.what;  // the vault's own file read as always
        if (c.removed) {
            EXPECT_FALSE(fs::exists(old)) << c.what;
        } else {
            EXPECT_EQ(nuvrel::testing::slurp(mine), before) << c.what;
            EXPECT_TRUE(fs::exists(fs::symlink_status(mine))) << c.what;
        }
    }
    // Another vault's file under its own name stays; so does the folder holding it.
    fs::remove_all(old);
    file(old_listing_file_path(old, other.path()), others);
    file(mine, ours);
    expect_run_fresh(v, "beside another vault's file");
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_EQ(nuvrel::testing::slurp(old_listing_file_path(old, other.path())), others);
}

}  // namespace
