// The frame every record store shares: a file it cannot use is kept aside byte for byte before
// anything is written, a missing one is created, and read-change-write cycles never interleave.
#include "records/store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "records/device_registry.hpp"
#include "records/secret_templates.hpp"
#include "records/share_log.hpp"
#include "records/vault_stats.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace fs = std::filesystem;
namespace rec = nuvrel::records;
namespace nt = nuvrel::testing;

namespace {

// A failed read becomes the text "<missing>", so it shows up as an ordinary mismatch in a
// comparison instead of throwing or ending the test.
std::string get(const fs::path& p) {
    return nuvrel::base::read_file(p).value_or("<missing>");
}

// Matches on the prefix alone, since what follows ".unreadable-" differs from copy to copy. `dir`
// must exist, because the iterator throws otherwise. The order is whatever the directory yields,
// so callers check the size before they use the first element.
std::vector<fs::path> set_aside_copies(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path());
    return out;
}

// Sets just the two fields the tests tell snapshots apart by; the others keep their defaults.
rec::StatsSnapshot snap(std::string ts, std::uint32_t pages = 1) {
    rec::StatsSnapshot s;
    s.timestamp = std::move(ts);
    s.total_pages = pages;
    return s;
}

// A complete, valid registry entry. Placed before a broken one, it shows that a single bad entry
// makes the whole file unusable, because the good entry is not carried over into the rewritten
// registry.
const std::string kEntry =
    R"({"device_id":"a","device_name":"A","os":"linux","device_type":"desktop","first_seen":"t","last_seen":"t","biometric_enrolled":false,"last_synced":null,"is_current":true})";

TEST(RecordStore, AFileThatCannotBeUsedIsKeptAsideBeforeTheWrite) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not JSON", "{\"devices\": ["},
        {"one invalid entry", "{\"devices\": [" + kEntry + ", {\"device_id\": 7}]}"},
        {"biometric flag as text",
         "{\"devices\": [{\"device_id\":\"a\",\"device_name\":\"A\",\"os\":\"l\",\"device_type\":\"d\","
         "\"first_seen\":\"t\",\"last_seen\":\"t\",\"biometric_enrolled\":\"no\",\"is_current\":true}]}"},
        {"a key twice", "{\"devices\": [], \"devices\": []}"},
        {"sealed content in a plain store", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"not UTF-8", std::string("{\"devices\": [], \"x\": \"\xff\"}")},
        {"text after the root", "{\"devices\": []} x"},
    };
    // A new vault for each case, so that the one copy counted below can only come from this case's
    // bytes.
    for (const auto& c : cases) {
        nt::TempDir vault("nuvrel-store");
        const fs::path file = rec::store_file(vault.path(), "device-registry.json");
        nt::spit(file, c.bytes);
        // Reading alone yields an empty list for damaged content; it is the write that follows
        // which has to tell this from a store that is really empty.
        EXPECT_TRUE(rec::load_device_registry(vault.path()).empty()) << c.what;

        ASSERT_TRUE(rec::upsert_current_device(vault.path(), "desktop-1", "Here", "linux", "desktop")) << c.what;
        // One copy, neither none nor two: the write went through even though the old content was
        // unusable, and it left that content behind under the new name.
        auto kept = set_aside_copies(file.parent_path(), "device-registry.json");
        ASSERT_EQ(kept.size(), 1u) << c.what;
        // Compared as raw bytes, so the case with the stray \xff also proves that nothing was
        // decoded or repaired on the way to the copy.
        EXPECT_EQ(get(kept[0]), c.bytes) << c.what;
        auto now = rec::load_device_registry(vault.path());
        // The rewritten registry starts from nothing. In the "one invalid entry" case device "a"
        // is gone from it and survives only in the copy.
        ASSERT_EQ(now.size(), 1u) << c.what;
        EXPECT_EQ(now[0].device_id, "desktop-1");
    }
}

TEST(RecordStore, AMissingFileIsCreatedAndAUsableOneIsNotSetAside) {
    nt::TempDir vault("nuvrel-store");
    ASSERT_TRUE(rec::append_stats_snapshot(vault.path(), snap("one")));
    // The second append has to read back what the first one wrote. Were that file judged unusable,
    // a copy would appear and the list would hold one snapshot instead of two.
    ASSERT_TRUE(rec::append_stats_snapshot(vault.path(), snap("two")));
    // "x" is never created; the name only serves to reach the folder that holds the stores.
    const fs::path dir = rec::store_file(vault.path(), "x").parent_path();
    EXPECT_TRUE(set_aside_copies(dir, "vault-stats.json").empty());
    // The mask takes in the set-id and sticky bits as well as the nine permission bits, so the
    // folder must be exactly 0700 and any access for group or others fails the check.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    auto list = rec::load_vault_stats(vault.path());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].timestamp, "two");
    // No temporary file is left beside the store.
    for (const auto& e : fs::directory_iterator(dir)) {
        // The lock file may stay after the write, so it is allowed here beside the store itself.
        const auto n = e.path().filename().string();
        EXPECT_TRUE(n == "vault-stats.json" || n == "vault-stats.json.lock") << n;
    }
}

TEST(RecordStore, ConcurrentAppendsFromThreadsAndProcessesAreAllKept) {
    nt::TempDir vault("nuvrel-store");
    constexpr int kEach = 20;
    // Other processes first (before this process starts threads), then threads beside them.
    std::vector<pid_t> children;
    for (int p = 0; p < 3; ++p) {
        // Forking comes before any thread is started because a child gets only the calling thread,
        // and a lock held by another thread at that moment would stay locked in the child for
        // good.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A gtest failure recorded in the child would not reach the parent, so the result
            // travels as the exit status. The child leaves through _exit, which skips destructors
            // and exit handlers: its copy of `vault` is not destroyed under the others, and it
            // does not run on into the remaining tests.
            bool ok = true;
            for (int i = 0; i < kEach; ++i)
                ok = ok && rec::append_stats_snapshot(vault.path(), snap("proc")).has_value();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The results are dropped here; an append that failed shows up as a missing entry in
            // the total below.
            for (int i = 0; i < kEach; ++i) (void)rec::append_stats_snapshot(vault.path(), snap("thread"));
        });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first; a child
        // killed by a signal fails here too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 3 processes and 4 threads with 20 appends each make 140. Two cycles that read the same state
    // would lose an entry and leave fewer.
    EXPECT_EQ(rec::load_vault_stats(vault.path()).size(), 7u * kEach);
    // No writer may have met a half-written file and taken it for a damaged one.
    EXPECT_TRUE(set_aside_copies(rec::store_file(vault.path(), "x").parent_path(), "vault-stats.json").empty());
}

TEST(RecordStore, TheEncryptedFormSealsWhatItWritesAndReadsAPlainFilePutThereByHand) {
    nt::TempDir vault("nuvrel-store");
    std::vector<std::uint8_t> key(32, 7);
    // The form is built from a span over `key`, so `key` has to outlive `sealed` and stay
    // unchanged while it is used.
    const rec::StoreForm sealed{std::span<const std::uint8_t>(key)};
    const fs::path file = rec::store_file(vault.path(), "sealed.json");
    nt::spit(file, "[1]");
    EXPECT_EQ(rec::read_store_text(vault.path(), "sealed.json", sealed), "[1]");
    // The callback gets the current text, or null when there is none to use, and returns the new
    // text. Ending up with "[1]+" proves it was handed the plain "[1]"; a null would have produced
    // "new".
    ASSERT_TRUE(rec::rewrite_store(
        vault.path(), "sealed.json",
        [](const std::string* cur) -> std::optional<std::string> { return cur ? *cur + "+" : std::string("new"); },
        sealed));
    EXPECT_TRUE(get(file).starts_with("enc:v1:"));
    EXPECT_EQ(rec::read_store_text(vault.path(), "sealed.json", sealed), "[1]+");
    // The plain reading never decrypts.
    EXPECT_TRUE(rec::read_store_text(vault.path(), "sealed.json")->starts_with("enc:v1:"));
    // Under another key the content cannot be used: it is kept aside, not overwritten.
    std::vector<std::uint8_t> other(32, 9);
    ASSERT_TRUE(rec::rewrite_store(
        vault.path(), "sealed.json",
        [](const std::string* cur) -> std::optional<std::string> { return cur ? *cur : "fresh"; },
        rec::StoreForm{std::span<const std::uint8_t>(other)}));
    // The first rewrite could use the plain file and had no reason to set it aside, so the one
    // copy belongs to the rewrite under the other key.
    EXPECT_EQ(set_aside_copies(file.parent_path(), "sealed.json").size(), 1u);
}

// A FIFO where a record file belongs is never opened for a read that waits on a writer: the
// reading finds no records, and the next write keeps the FIFO aside as it keeps a damaged file.
TEST(RecordStore, AFifoInPlaceOfTheFileIsNotWaitedOnAndIsKeptAsideBeforeTheWrite) {
    // The share log and template lambdas capture this key by reference, so it is declared before
    // the table and outlives it.
    const std::vector<std::uint8_t> key(32, 7);
    struct Case {
        std::string file;
        std::function<std::size_t(const fs::path&)> count;  // the records a reading finds
        std::function<bool(const fs::path&)> add;           // one record written
    } cases[] = {
        {"device-registry.json", [](const fs::path& v) { return rec::load_device_registry(v).size(); },
         [](const fs::path& v) {
             return rec::upsert_current_device(v, "desktop-1", "Here", "linux", "desktop").has_value();
         }},
        {"share-log.json", [&](const fs::path& v) { return rec::load_share_log(v, key).size(); },
         [&](const fs::path& v) {
             rec::ShareLogEntry e;
             e.timestamp = "t";
             e.item_title = "Bank";
             e.page_path = "bank.md";
             e.share_type = "link";
             e.share_id = "s1";
             return rec::append_share_log_entry(v, key, e).has_value();
         }},
        {"templates.json", [&](const fs::path& v) { return rec::load_template_library(v, key).size(); },
         [&](const fs::path& v) {
             rec::SecretTemplate t;
             t.id = "t1";
             t.name = "Login";
             return rec::save_secret_template(v, t, key).has_value();
         }},
    };
    for (const auto& c : cases) {
        nt::TempDir vault("nuvrel-store");
        const fs::path file = rec::store_file(vault.path(), c.file);
        ASSERT_TRUE(nt::make_fifo(file)) << c.file;
        // 99 is a count no reading here can give, so a reading that never ran cannot pass as one
        // that found 0 records.
        std::size_t before = 99;
        EXPECT_TRUE(nt::returns_beside_fifo(file, [&] { before = c.count(vault.path()); })) << c.file << ": read waits";
        EXPECT_EQ(before, 0u) << c.file;
        bool added = false;
        // The write has to read the old content first, so it could block on the FIFO just as the
        // plain reading could.
        EXPECT_TRUE(nt::returns_beside_fifo(file, [&] { added = c.add(vault.path()); })) << c.file << ": write waits";
        EXPECT_TRUE(added) << c.file;
        const auto kept = set_aside_copies(file.parent_path(), c.file);
        ASSERT_EQ(kept.size(), 1u) << c.file;
        // symlink_status examines the entry itself without opening it, so the check cannot block
        // on the FIFO either.
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(kept[0]))) << c.file;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.file;
        // Counting through the same reader as before shows that the regular file now under this
        // name is a usable store with the one new record.
        EXPECT_EQ(c.count(vault.path()), 1u) << c.file;
    }
}

}  // namespace
