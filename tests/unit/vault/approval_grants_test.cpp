// The standing-grants file: its exact written form, what reads as no grants, and the changes
// that run under its lock.
#include "vault/approval_grants.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace nuvrel::vault {
namespace {

namespace fs = std::filesystem;

// The time has a fixed default so that two calls with the same arguments give equal grants, which
// the list comparisons below rely on. client is used twice, so it is copied while the other
// strings are moved.
Grant grant(std::string client, std::string target, std::string action, std::int64_t at = 1'700'000'000,
            std::uint32_t nanos = 0) {
    return Grant{client, "Name of " + client, std::move(target), std::move(action),
                 base::UtcDateTime::from_unix(at, nanos)};
}

// A file that cannot be read gives a marker text in place of an error, so a before and after
// comparison also notices a file that vanished.
std::string file_text(const fs::path& vault) {
    return base::read_file(approval_grants_path(vault)).value_or("<none>");
}

TEST(ApprovalGrants, WrittenFormIsExact) {
    EXPECT_EQ(approval_grants_to_json({}), "{\n  \"grants\": []\n}");
    // The 120'000'000 nanoseconds come out as .120, with three digits and not nine, and reading
    // the text back gives the same grant.
    const auto text = approval_grants_to_json({grant("c1", "a.md", "page.read", 1'700'000'000, 120'000'000)});
    EXPECT_EQ(text,
              "{\n  \"grants\": [\n    {\n      \"client_id\": \"c1\",\n      \"client_name\": \"Name of c1\",\n"
              "      \"target\": \"a.md\",\n      \"action\": \"page.read\",\n"
              "      \"granted_at\": \"2023-11-14T22:13:20.120Z\"\n    }\n  ]\n}");
    EXPECT_EQ(parse_approval_grants(text),
              std::vector<Grant>{grant("c1", "a.md", "page.read", 1'700'000'000, 120'000'000)});
}

TEST(ApprovalGrants, WhatReadsAsNoGrants) {
    const std::string good =
        R"({"client_id":"c","client_name":"n","target":"t","action":"page.read","granted_at":"2026-01-01T00:00:00Z"})";
    // Unknown members are passed over, both beside the list and inside a grant. In the next line
    // substr(1) cuts the opening brace of the good grant so that the extra member can stand before
    // the others; blank space after the end is accepted too.
    EXPECT_EQ(parse_approval_grants(R"({"grants":[)" + good + R"(],"other":1})").size(), 1u);
    EXPECT_EQ(parse_approval_grants(R"({"grants":[{"extra":true,)" + good.substr(1) + "]} \n").size(), 1u);
    // One flaw empties the whole list, even when a good grant stands beside it. The cases are, in
    // order: no time, no action, a repeated member, a number for a string, an unreadable time,
    // text after the end, a repeated list, an object for the list, no list, an array as root, and
    // a byte that is not UTF-8.
    for (
        std::string text : {
            std::string(R"({"grants":[)") + good +
                R"(,{"client_id":"c","client_name":"n","target":"t","action":"x"}]})",
            std::string(
                R"({"grants":[{"client_id":"c","client_name":"n","target":"t","granted_at":"2026-01-01T00:00:00Z"}]})"),
            std::string(
                R"({"grants":[{"client_id":"c","client_id":"d","client_name":"n","target":"t","action":"a","granted_at":"2026-01-01T00:00:00Z"}]})"),
            std::string(
                R"({"grants":[{"client_id":1,"client_name":"n","target":"t","action":"a","granted_at":"2026-01-01T00:00:00Z"}]})"),
            std::string(
                R"({"grants":[{"client_id":"c","client_name":"n","target":"t","action":"a","granted_at":"yesterday"}]})"),
            std::string(R"({"grants":[)") + good + "]} x",
            std::string(R"({"grants":[)") + good + R"(],"grants":[]})",
            std::string(R"({"grants":{}})"),
            std::string("{}"),
            std::string("[]"),
            std::string("\xff"),
        })
        EXPECT_TRUE(parse_approval_grants(text).empty()) << text;
}

TEST(ApprovalGrants, RenewalMovesToTheEndAndActionsStaySeparate) {
    testing::TempDir dir;
    ASSERT_TRUE(add_approval_grant(dir.path(), grant("c1", "a.md", "page.read", 100)));
    ASSERT_TRUE(add_approval_grant(dir.path(), grant("c1", "b.md", "page.read", 200)));
    ASSERT_TRUE(add_approval_grant(dir.path(), grant("c1", "a.md", "secret.delete", 250)));
    // Client, target and action together identify a grant. This one replaces the grant made at 100
    // and goes to the end, while secret.delete on the same target stays as a grant of its own.
    ASSERT_TRUE(add_approval_grant(dir.path(), grant("c1", "a.md", "page.read", 300)));
    const auto grants = load_approval_grants(dir.path());
    EXPECT_EQ(grants,
              (std::vector<Grant>{grant("c1", "b.md", "page.read", 200), grant("c1", "a.md", "secret.delete", 250),
                                  grant("c1", "a.md", "page.read", 300)}));
    EXPECT_TRUE(has_approval_grant(grants, "c1", "a.md", "page.read"));
    // A grant covers its own action alone: secret.delete does not allow secret.write. The target
    // is compared with its letter case, so A.md is another page.
    EXPECT_FALSE(has_approval_grant(grants, "c1", "a.md", "secret.write"));
    EXPECT_FALSE(has_approval_grant(grants, "c1", "A.md", "page.read"));
    EXPECT_FALSE(has_approval_grant(grants, "c2", "a.md", "page.read"));
    EXPECT_EQ(fs::status(approval_grants_path(dir.path())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ApprovalGrants, RevokeMatchesClientAndTargetExactly) {
    testing::TempDir dir;
    ASSERT_TRUE(add_approval_grant(dir.path(), grant("c1", "a.md", "page.read")));
    ASSERT_TRUE(add_approval_grant(dir.path(), grant("c1", "a.md", "secret.write")));
    ASSERT_TRUE(add_approval_grant(dir.path(), grant("c2", "a.md", "page.read")));
    const auto before = file_text(dir.path());
    // Nothing matched is a successful call that answers false, not an error, and the file keeps
    // its bytes.
    EXPECT_EQ(revoke_approval_grant(dir.path(), "c1", "A.md"), false);
    EXPECT_EQ(file_text(dir.path()), before);
    // The action plays no part in revoking: both grants of c1 on a.md go at once, and the one of
    // c2 on the same target stays.
    EXPECT_EQ(revoke_approval_grant(dir.path(), "c1", "a.md"), true);
    EXPECT_EQ(load_approval_grants(dir.path()), std::vector<Grant>{grant("c2", "a.md", "page.read")});
}

TEST(ApprovalGrants, ClientRemovalKeepsTheOthersInOrder) {
    testing::TempDir dir;
    // Removing from a vault without a grants file gives 0 and does not even create the folder.
    EXPECT_EQ(remove_client_grants(dir.path(), "c1"), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / ".securenotes"));
    // The grants of c1 stand between those of the others, so the result shows that the remaining
    // ones close up without changing places.
    for (auto [c, t] : {std::pair{"c2", "x"}, {"c1", "a"}, {"c3", "y"}, {"c1", "b"}, {"c2", "z"}})
        ASSERT_TRUE(add_approval_grant(dir.path(), grant(c, t, "page.read")));
    EXPECT_EQ(remove_client_grants(dir.path(), "c1"), 2u);
    EXPECT_EQ(load_approval_grants(dir.path()),
              (std::vector<Grant>{grant("c2", "x", "page.read"), grant("c3", "y", "page.read"),
                                  grant("c2", "z", "page.read")}));
}

TEST(ApprovalGrants, ADamagedFileIsReplacedByTheNextSave) {
    testing::TempDir dir;
    ASSERT_TRUE(add_approval_grant(dir.path(), grant("c1", "a", "page.read")));
    // The JSON is well formed but its grant lacks all members except client_id, so the file reads
    // as empty. The next add starts from that empty list and writes a whole new file holding its
    // own grant.
    ASSERT_TRUE(base::atomic_write(approval_grants_path(dir.path()),
                                   std::string_view("{\"grants\":[{\"client_id\":\"c1\"}]}")));
    EXPECT_TRUE(load_approval_grants(dir.path()).empty());
    ASSERT_TRUE(add_approval_grant(dir.path(), grant("c9", "n", "page.read")));
    EXPECT_EQ(load_approval_grants(dir.path()), std::vector<Grant>{grant("c9", "n", "page.read")});
}

TEST(ApprovalGrants, ChangesWaitForTheLockHolder) {
    testing::TempDir dir;
    ASSERT_TRUE(add_approval_grant(dir.path(), grant("c1", "a", "page.read")));
    auto taken = acquire_grants_lock(dir.path());
    ASSERT_TRUE(taken);
    // The optional allows the lock to be released by reset() at a chosen point, before the end of
    // the scope.
    std::optional<base::FileLock> held(std::move(*taken));
    std::atomic<pid_t> tid{0};
    std::atomic<bool> finished{false};
    std::thread t([&] {
        // The kernel's thread id is needed here, since the wait below asks about this one thread.
        // It is atomic because the main thread reads it while this one starts.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        (void)revoke_approval_grant(dir.path(), "c1", "a");
        finished = true;
    });
    // Waiting until the thread is really blocked makes the order certain. With a mere pause the
    // revoke might not have started yet, and the test would pass without showing that it waits.
    ASSERT_TRUE(testing::wait_until([&] { return tid != 0 && testing::thread_waits_on_lock(tid); }));
    // The holder's read-change-write lands whole before the waiting revoke reads the file.
    auto grants = load_approval_grants(dir.path());
    grants.push_back(grant("c2", "b", "page.read"));
    // Loading and saving happen with the lock already held, so neither may take it itself; the
    // functions that change the list in one call do.
    ASSERT_TRUE(save_approval_grants(dir.path(), grants));
    EXPECT_FALSE(finished);
    held.reset();
    t.join();
    // Both changes survive: c2 was added and c1 revoked. Had the revoke read the file before it
    // got the lock, it would have written back a list without c2.
    EXPECT_EQ(load_approval_grants(dir.path()), std::vector<Grant>{grant("c2", "b", "page.read")});
}

}  // namespace
}  // namespace nuvrel::vault
