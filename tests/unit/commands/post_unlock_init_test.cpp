// The post-unlock follow-up: which legacy memories move and which stay, the device's id and
// name, and the 20-hour bound of the statistics snapshot.
#include "commands/post_unlock_init.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "records/device_registry.hpp"
#include "records/vault_stats.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
namespace nt = nuvrel::testing;
using namespace std::chrono_literals;

namespace {

// Runs the follow-up on real temporary vault folders and then reads the disk to see what it did.
// The tests lay out pages and links, call the migration or the whole follow-up, and check the
// moved files, the statistics and the device list it leaves behind. Events are kept as name and
// payload in one string, so a test can compare the full sequence. Time comes from a test clock,
// which lets the 20-hour bound be hit to the nanosecond.
struct Events final : base::EventSink {
    std::vector<std::string> seen;
    void emit(std::string_view event, std::string_view payload) override {
        seen.push_back(std::string(event) + " " + std::string(payload));
    }
};

std::string memory(std::string_view id) {
    return "---\nid: " + std::string(id) + "\ntitle: " + std::string(id) +
           "\ncreated_at: 2025-01-01T00:00:00Z\nupdated_at: 2025-01-01T00:00:00Z\n---\nremember\n";
}

// Restores an environment variable at the end of a test.
struct EnvVar {
    // An empty `old` means the variable was not set, which is kept apart from a variable set to an
    // empty string.
    std::string name;
    std::optional<std::string> old;
    explicit EnvVar(std::string n) : name(std::move(n)) {
        // The value is copied, since the pointer from getenv may no longer hold it once the
        // variable is changed.
        if (const char* v = std::getenv(name.c_str())) old = v;
    }
    // A null pointer removes the variable; an empty string leaves it set. The device name test
    // needs both.
    void set(const char* v) { v ? ::setenv(name.c_str(), v, 1) : ::unsetenv(name.c_str()); }
    ~EnvVar() { set(old ? old->c_str() : nullptr); }
};

TEST(LegacyMemories, OnlyNamedMemoryFilesOfValidNamespacesMoveAndNoLinkIsEntered) {
    nt::TempDir vault("nuvrel-legacy");
    nt::TestClock clock;
    const fs::path legacy = vault.path() / ".agent";
    // Each page from here on breaks one rule: a space in the namespace, a file that is not .md, a
    // name with nothing before .md. Only ok/m.md meets them all.
    nt::spit(legacy / "bad name" / "x.md", memory("x"));
    nt::spit(legacy / "odd" / "notes.txt", "not a page");
    nt::spit(legacy / "odd" / ".md", memory("dot"));
    nt::spit(legacy / "ok" / "m.md", memory("m"));
    nt::spit(vault.path() / "elsewhere" / "e.md", memory("e"));
    // Both links have acceptable names and lead to a valid memory, so only their being links can
    // keep them from moving.
    fs::create_directory_symlink(vault.path() / "elsewhere", legacy / "linked");
    fs::create_symlink(vault.path() / "elsewhere" / "e.md", legacy / "ok" / "l.md");

    auto moved = commands::migrate_legacy_memories(vault.path(), clock);
    ASSERT_TRUE(moved) << moved.error();
    // The namespace folder is kept under ai/memory, and the result lists paths relative to the
    // vault.
    EXPECT_EQ(*moved, std::vector<std::string>{"ai/memory/ok/m.md"});
    EXPECT_TRUE(fs::exists(legacy / "bad name" / "x.md"));
    EXPECT_TRUE(fs::exists(legacy / "odd" / "notes.txt"));
    EXPECT_TRUE(fs::exists(legacy / "odd" / ".md"));
    EXPECT_TRUE(fs::is_symlink(legacy / "ok" / "l.md"));
    EXPECT_TRUE(fs::exists(vault.path() / "elsewhere" / "e.md"));
    EXPECT_FALSE(fs::exists(vault.path() / "ai" / "memory" / "linked"));
    EXPECT_TRUE(fs::exists(legacy));  // not empty
}

TEST(LegacyMemories, ALinkedLegacyFolderIsNotEntered) {
    nt::TempDir vault("nuvrel-legacy");
    nt::TestClock clock;
    nt::spit(vault.path() / "outside" / "ns" / "a.md", memory("a"));
    fs::create_directory_symlink(vault.path() / "outside", vault.path() / ".agent");
    auto moved = commands::migrate_legacy_memories(vault.path(), clock);
    ASSERT_TRUE(moved);
    // A linked .agent counts as nothing to move, not as an error.
    EXPECT_TRUE(moved->empty());
    EXPECT_TRUE(fs::exists(vault.path() / "outside" / "ns" / "a.md"));
}

TEST(CurrentDevice, IdIsStablePerFolderAndNameFollowsTheVariables) {
    const std::regex shape("desktop-[0-9a-f]+");
    const std::string a = commands::current_device_id("/home/u/Vault");
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_EQ(a, commands::current_device_id("/home/u/Vault"));
    EXPECT_NE(a, commands::current_device_id("/home/u/Vault2"));
    // "desktop-" is 8 characters long, so this is the first hex digit; the number is not padded
    // with zeros.
    EXPECT_NE(a.substr(8, 1), "0");

    EnvVar computer("COMPUTERNAME"), host("HOSTNAME");
    computer.set("WORKSTATION");
    host.set("other");
    // Both variables are set, so this fixes their order: COMPUTERNAME wins over HOSTNAME.
    EXPECT_EQ(commands::current_device_name(), "WORKSTATION");
    computer.set(nullptr);
    EXPECT_EQ(commands::current_device_name(), "other");
    host.set("");
    EXPECT_EQ(commands::current_device_name(), "");  // set but empty still counts
}

TEST(PostUnlockInit, ClosedVaultFailsAndTheSnapshotWaitsMoreThan20Hours) {
    nt::TempDir vault("nuvrel-init");
    nt::TestClock clock;
    vault::VaultState state{clock};
    Events events;
    auto closed = commands::post_unlock_init_body(state, nullptr, events);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Vault not open");
    // The refusal comes before any event is sent.
    EXPECT_TRUE(events.seen.empty());

    ASSERT_TRUE(state.set_vault_path(vault.path()));
    // One page with one secret block and the tag a listed twice. The tag counts below are a 2 and
    // b 1, so a repeated tag counts each time it is listed, not once per page.
    nt::spit(vault.path() / "notes" / "one.md",
             "---\nid: one\ntitle: One\ncreated_at: 2025-01-01T00:00:00Z\nupdated_at: 2025-01-01T00:00:00Z\n"
             "folder: notes\ntags: [a, a, b]\n---\n:::secret[s]\nenc:v1:AAAA\n:::\n");
    ASSERT_TRUE(commands::post_unlock_init_body(state, nullptr, events));
    EXPECT_EQ(events.seen, std::vector<std::string>{"pages-changed null"});
    auto history = records::load_vault_stats(vault.path());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].total_pages, 1u);
    EXPECT_EQ(history[0].total_secrets, 1u);
    EXPECT_EQ(history[0].tag_counts, (std::vector<records::TagCount>{{"a", 2}, {"b", 1}}));
    EXPECT_EQ(history[0].folder_counts, (std::vector<records::FolderCount>{{"notes", 1}}));

    clock.advance(72000s);  // exactly 20 hours: not more
    ASSERT_TRUE(commands::post_unlock_init_body(state, nullptr, events));
    EXPECT_EQ(records::load_vault_stats(vault.path()).size(), 1u);
    // The smallest step past the bound. The age is now 20 hours and 1 ns, and the next call adds
    // the second snapshot.
    clock.advance(1ns);
    ASSERT_TRUE(commands::post_unlock_init_body(state, nullptr, events));
    EXPECT_EQ(records::load_vault_stats(vault.path()).size(), 2u);
    EXPECT_EQ(events.seen.size(), 1u);  // the memory folder existed from the first call on

    auto devices = records::load_device_registry(vault.path());
    // Three successful calls leave one entry, because the device is found again by its id; only
    // its last_seen moves on.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_id, commands::current_device_id(vault.path()));
    EXPECT_NE(devices[0].first_seen, devices[0].last_seen);
}

}  // namespace
