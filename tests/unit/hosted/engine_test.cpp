// The sync engine between devices that share one account, here an account in memory that keeps
// the version chain as the service does. Histories are built and judged by git's command line
// (`git bundle verify`, fetches, logs); what the engine records is read back from sync.json.
#include "hosted/engine.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/random.hpp"
#include "base/runtime.hpp"
#include "history/git_state.hpp"
#include "hosted/auto_sync.hpp"
#include "support/wait.hpp"
#include "sync/bundle.hpp"
#include "sync/container.hpp"
#include "unit/sync/repo.hpp"
#include "vault/vault_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuvrel;
using hosted::PullResult;
using hosted::PushResult;
using hosted::SyncEngine;
using nuvrel::testing::shell_quote;
using nuvrel::testing::TempDir;
using sync::SyncError;
using sync::test::page;
using sync::test::Repo;
using Bytes = std::vector<std::uint8_t>;
using Kind = SyncError::Kind;

// A new random key on each call, so two calls stand for two accounts or two passwords. It throws
// because it also runs in member initialisers, where a gtest ASSERT cannot stand.
base::SecretBytes engine_key() {
    auto r = base::random_array<32>();
    if (!r) throw std::runtime_error("no random key");
    return base::SecretBytes(r->begin(), r->end());
}

// The account's copy: the numbered chain with the service's version rule, every call noted.
class MemoryAccount final : public hosted::SyncBackend, public hosted::SyncCoordinator {
public:
    // One stored version. `data` is the sealed container as the engine sent it, so a test needs
    // the key to look inside.
    struct Entry {
        std::uint64_t version;
        std::string type;
        Bytes data;
        std::optional<std::string> head;
        std::string device;
    };
    // In order of arrival. While the chain starts at 1 without gaps, version n sits at index n -
    // 1.
    std::vector<Entry> bundles;
    // The newest version and the newest snapshot; 0 in both stands for an empty account.
    std::uint64_t current = 0, snapshot = 0;
    std::string vault_id;
    std::vector<std::string> calls;  // under `mutex` while a task runs
    mutable std::mutex mutex;
    std::map<std::int64_t, std::int64_t> notify_answers;  // pushed version -> confirmed one
    std::vector<std::int64_t> acked;

    // Accepts a push only if the caller's expected previous version is the current one, unless it
    // resets. Returns the stored version as text.
    std::expected<std::string, SyncError> push(std::span<const std::uint8_t> bundle,
                                               const hosted::PushParams& p) override {
        std::lock_guard g(mutex);
        // Noted before it is judged, so refused pushes show up too. Examples are `push 2
        // incremental after 1` and `push 1 snapshot after 0 reset`; -1 stands for no expected
        // version.
        calls.push_back(fmt::format("push {} {} after {}{}", p.version, p.bundle_type,
                                    p.expected_previous_version.value_or(-1), p.force_reset ? " reset" : ""));
        // A reset empties the chain first and skips the version check, so it goes through whatever
        // the account holds.
        if (p.force_reset) {
            bundles.clear();
            current = snapshot = 0;
        } else if (p.expected_previous_version && static_cast<std::uint64_t>(*p.expected_previous_version) != current) {
            // The error carries the account's state next to the caller's belief. With the account
            // at 2 and a push after 1 it holds current 2 and expected 1, and the chain stays as it
            // was.
            return std::unexpected(SyncError::version_mismatch(
                static_cast<std::int64_t>(current), static_cast<std::int64_t>(snapshot), *p.expected_previous_version));
        }
        // The version is taken from the caller as it stands; a test that looks at the numbers is
        // judging the engine's own count.
        bundles.push_back({p.version, p.bundle_type, Bytes(bundle.begin(), bundle.end()), p.head_oid, p.device_id});
        current = p.version;
        // An incremental push leaves this alone: after snapshot 1 and incremental 2, current is 2
        // and snapshot still 1.
        if (p.bundle_type == "snapshot") snapshot = p.version;
        return std::to_string(p.version);
    }
    std::expected<Bytes, SyncError> pull(std::uint64_t version) override {
        std::lock_guard g(mutex);
        calls.push_back(fmt::format("pull {}", version));
        for (const auto& b : bundles)
            if (b.version == version) return b.data;
        return std::unexpected(SyncError::other("no such version"));
    }
    // Leaves no entry in `calls`, so a comparison of the log would not show it.
    std::expected<hosted::PulledBundles, SyncError> pull_after(std::uint64_t after) override {
        hosted::PulledBundles out;
        for (const auto& b : bundles)
            if (b.version > after) out.emplace_back(b.version, b.data);
        return out;
    }
    // Lists what is stored next to the separate counter. A test that erases an entry thus gets a
    // manifest with a gap below an unchanged `current_version`.
    std::expected<hosted::SyncManifest, SyncError> manifest() override {
        std::lock_guard g(mutex);
        calls.push_back("manifest");
        hosted::SyncManifest m;
        m.vault_id = vault_id;
        m.current_version = current;
        m.latest_snapshot_version = snapshot;
        for (const auto& b : bundles) {
            hosted::BundleEntry e;
            e.version = b.version;
            e.bundle_type = b.type == "snapshot" ? hosted::BundleType::Snapshot : hosted::BundleType::Incremental;
            e.device_id = b.device;
            m.bundles.push_back(e);
        }
        return m;
    }
    std::expected<hosted::StorageUsage, SyncError> usage() override { return hosted::StorageUsage{}; }
    // Logged as `reset`, apart from a push that carries the reset flag, which is logged as a push.
    std::expected<void, SyncError> reset() override {
        std::lock_guard g(mutex);
        calls.push_back("reset");
        bundles.clear();
        current = snapshot = 0;
        return {};
    }
    // Confirms the pushed version unless the test has set another answer for it.
    std::expected<std::int64_t, SyncError> notify(std::int64_t version, std::string_view) override {
        std::lock_guard g(mutex);
        calls.push_back(fmt::format("notify {}", version));
        auto it = notify_answers.find(version);
        return it != notify_answers.end() ? it->second : version;
    }
    std::expected<void, SyncError> ack(std::int64_t version) override {
        std::lock_guard g(mutex);
        calls.push_back(fmt::format("ack {}", version));
        acked.push_back(version);
        return {};
    }
    // Gives a status in every case, so the engine does not meet the answer for an unregistered
    // device here.
    std::expected<std::optional<hosted::SyncStatusResponse>, SyncError> status() override {
        std::lock_guard g(mutex);
        calls.push_back("status");
        hosted::SyncStatusResponse s;
        s.current_version = static_cast<std::int64_t>(current);
        s.latest_snapshot_version = static_cast<std::int64_t>(snapshot);
        return std::optional(s);
    }

    // A copy taken under the lock, for tests in which the auto-sync task may still be adding
    // calls.
    std::vector<std::string> copy_calls() const {
        std::lock_guard g(mutex);
        return calls;
    }
    // Matches by prefix: `push` finds a push of any version, and `notify 1` would also match
    // `notify 10`.
    bool sent(std::string_view prefix) const {
        std::lock_guard g(mutex);
        return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
    }
};

// One device: its vault folder (a git repository) and its engine on the shared account.
struct SyncDevice {
    // In the initialisers `account`, `key` and `id` inside the parentheses are the parameters, not
    // the members. `init` is false where the repository comes from a clone or already exists.
    SyncDevice(const fs::path& dir, std::shared_ptr<MemoryAccount> account, const base::SecretBytes& key,
               std::string id, bool init = true)
        : repo(dir, init), account(std::move(account)), key(key), id(std::move(id)) {}

    Repo repo;
    std::shared_ptr<MemoryAccount> account;
    base::SecretBytes key;
    std::string id;
    // Null until `start` has run.
    std::shared_ptr<SyncEngine> engine;
    history::GitState* git = nullptr;
    std::function<bool()> keys_present;
    bool key_unproven = false;
    int pages_changed = 0;

    // Builds an engine from the given state, replacing an earlier one together with what it
    // remembered. `git`, `keys_present` and `key_unproven` are read here, so a test sets them
    // first. The state is handed over in memory and not written to disk, which is why a later
    // sync.json proves that the engine recorded something.
    void start(sync::SyncStateV2 state = {}) {
        fs::create_directories(repo.path() / ".securenotes");
        state.backend = "hosted";
        state.group_id = "g";
        state.device_id = id;
        state.server_url = "http://127.0.0.1:1";
        hosted::EngineParts parts;
        parts.vault_path = repo.path();
        parts.group_key = key;
        // One object serves as both store and coordinator, so the calls of both sides land in one
        // log in their true order.
        parts.backend = account;
        parts.coordinator = account;
        parts.state = std::move(state);
        parts.git = git;
        // The callback holds `this`, so the device must stay at its address for as long as its
        // engine is used.
        parts.pages_changed = [this](const fs::path&) { ++pages_changed; };
        parts.keys_present = keys_present;
        parts.key_unproven = key_unproven;
        engine = std::make_shared<SyncEngine>(std::move(parts));
    }
    // A missing or unreadable record marks the test as failed and gives a default state; ASSERT is
    // not possible in a function that returns a value.
    sync::SyncStateV2 on_disk() const {
        auto s = sync::read_sync_state(repo.path());
        EXPECT_TRUE(s && *s);
        return s && *s ? **s : sync::SyncStateV2{};
    }
    // Runs a whole cycle and not a bare push, so a version conflict may lead to a pull in between.
    PushResult push() {
        auto r = engine->cycle();
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : PushResult{};
    }
    PullResult pull() {
        auto r = engine->pull();
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : PullResult{};
    }
};

class EngineTest : public ::testing::Test {
protected:
    // The ignore rule keeps `.securenotes`, where sync.json lives, out of the history; otherwise
    // each device's own record could travel to the others. A starts with no synced position, so
    // its first push is a snapshot.
    void SetUp() override {
        a.repo.write(".gitignore", ".securenotes/\n");
        a.repo.write("general/a.md", page("A", "2024-05-01T10:00:00Z", "alpha\n"));
        a.repo.write("general/b.md", page("B", "2024-05-01T10:00:00Z", "beta\n"));
        base_ = a.repo.commit("base", "2024-05-01T10:00:00Z");
        a.start();
    }

    // B: a copy of A's folder at the base commit, its engine at version `at`, synced at base.
    void copy_to_b(std::uint64_t at) {
        auto r = nuvrel::testing::run_command("git clone -q " + shell_quote(a.repo.path().string()) + " " +
                                              shell_quote(b.repo.path().string()) + " 2>&1");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        // With the remote gone, A's later commits can reach B through the engine alone.
        b.repo.git("remote remove origin");
        // Puts B at the base commit even if A has moved on by the time of the clone.
        b.repo.git("reset -q --hard " + base_);
        sync::SyncStateV2 st;
        st.last_synced_version = at;
        st.last_synced_commit = base_;
        b.start(st);
    }

    // The plaintext bundle of a stored version, judged by git in a scratch repository.
    std::string verify_stored(std::uint64_t version) {
        // Relies on the index being version - 1; `at` throws if the entry is missing, and the line
        // below catches a chain that starts elsewhere.
        const auto& e = account->bundles.at(version - 1);
        EXPECT_EQ(e.version, version);
        auto opened = sync::open_bundle_container(key, e.data);
        EXPECT_TRUE(opened);
        if (!opened) return "";
        // The scratch repository has no commits, so `git bundle verify` accepts a bundle there
        // only if it needs no earlier ones. That holds for a full snapshot and not for an
        // incremental bundle.
        Repo scratch(tmp / ("scratch" + std::to_string(version)));
        const auto file = scratch.path() / "v.bundle";
        sync::test::write_bytes(file, Bytes(opened->bundle.begin(), opened->bundle.end()));
        return scratch.run("bundle verify " + shell_quote(file.string())).out;
    }

    // The order of these members matters: both devices are built from the folder, the account and
    // the key, which must exist by then, and the folder is removed after the devices are gone.
    TempDir tmp{"nuvrel-engine"};
    std::shared_ptr<MemoryAccount> account = std::make_shared<MemoryAccount>();
    base::SecretBytes key = engine_key();
    SyncDevice a{tmp / "a", account, key, "dev-a"};
    SyncDevice b{tmp / "b", account, key, "dev-b", false};
    std::string base_;
};

TEST_F(EngineTest, FirstPushSendsAVerifiableSnapshotAsVersionOne) {
    const PushResult r = a.push();
    EXPECT_EQ(r.bundle_type, "snapshot");
    EXPECT_EQ(r.version, 1u);
    ASSERT_EQ(account->bundles.size(), 1u);
    EXPECT_EQ(r.bytes_uploaded, account->bundles[0].data.size());
    // With no synced position the engine asks for the status before it pushes; the notify follows
    // the stored bundle.
    EXPECT_EQ(account->calls, (std::vector<std::string>{"status", "push 1 snapshot after 0", "notify 1"}));
    EXPECT_EQ(account->bundles[0].head, base_);
    auto opened = sync::open_bundle_container(key, account->bundles[0].data);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, sync::BundleType::Snapshot);
    EXPECT_NE(verify_stored(1).find("okay"), std::string::npos);

    const auto st = a.on_disk();
    EXPECT_EQ(st.last_synced_version, 1u);
    EXPECT_EQ(st.last_synced_commit, base_);

    // Nothing new: no request at all.
    account->calls.clear();
    // The head is still the recorded commit, so the cycle ends without a single call, not even a
    // status check.
    const PushResult again = a.push();
    EXPECT_EQ(again.bundle_type, "none");
    EXPECT_EQ(again.version, 1u);
    EXPECT_EQ(again.bytes_uploaded, 0u);
    EXPECT_TRUE(account->calls.empty());

    // The next commit goes as an incremental bundle on top.
    a.repo.write("general/a.md", page("A", "2024-05-02T10:00:00Z", "alpha two\n"));
    const std::string second = a.repo.commit("second");
    const PushResult inc = a.push();
    EXPECT_EQ(inc.bundle_type, "incremental");
    EXPECT_EQ(inc.version, 2u);
    EXPECT_EQ(account->calls.back(), "notify 2");
    EXPECT_EQ(sync::open_bundle_container(key, account->bundles[1].data)->kind, sync::BundleType::Incremental);
    EXPECT_EQ(a.on_disk().last_synced_commit, second);
}

TEST_F(EngineTest, FirstPushToAnAccountWithDataIsRefused) {
    // The counter alone is raised, with no bundle behind it, so the refusal has to rest on the
    // status answer.
    account->current = 7;
    auto r = a.engine->cycle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "server already has data (v7). Pull the existing vault, or use Force Push if you want to overwrite the "
              "server with the current local vault.");
    EXPECT_FALSE(account->sent("push"));
    // A refused first push must leave no record, or the next cycle would take the device for one
    // that has synced.
    EXPECT_FALSE(fs::exists(sync::sync_state_path(a.repo.path())));
}

TEST_F(EngineTest, PullFastForwardsRecordsTheTipAndReindexes) {
    a.push();
    // Copied before A's next commit, so B is at version 1 and has exactly version 2 to take.
    copy_to_b(1);
    a.repo.write("general/b.md", page("B", "2024-05-03T10:00:00Z", "beta from a\n"));
    const std::string tip = a.repo.commit("a edits b");
    a.push();

    account->calls.clear();
    const PullResult r = b.pull();
    EXPECT_EQ(r.versions_applied, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(r.commits_applied, 1u);
    EXPECT_TRUE(r.conflicts.empty());
    EXPECT_TRUE(r.messages.empty());
    // The ack comes last, once the version is in B's repository; version 1 is not fetched again.
    EXPECT_EQ(account->calls, (std::vector<std::string>{"manifest", "pull 2", "ack 2"}));
    EXPECT_EQ(b.repo.head(), tip);
    EXPECT_EQ(b.repo.read("general/b.md"), page("B", "2024-05-03T10:00:00Z", "beta from a\n"));
    EXPECT_EQ(b.pages_changed, 1);
    const auto st = b.on_disk();
    EXPECT_EQ(st.last_synced_version, 2u);
    EXPECT_EQ(st.last_synced_commit, tip);

    // Nothing new: an empty result, the record untouched.
    const PullResult none = b.pull();
    EXPECT_TRUE(none.versions_applied.empty());
    // Still 1 from the first pull: a pull that brings nothing must not trigger another reindex.
    EXPECT_EQ(b.pages_changed, 1);
    b.repo.expect_fsck_clean();
}

TEST_F(EngineTest, BothEditOnePageTheLaterEditWinsOnBothWithNotices) {
    a.push();
    copy_to_b(1);
    a.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "alpha by a\n"));
    const std::string a_tip = a.repo.commit("a edits", "2024-05-03T10:00:00Z");
    a.push();
    // Both devices change the same page from the same base, and B's edit is dated a day later than
    // A's.
    b.repo.write("general/a.md", page("A", "2024-05-04T10:00:00Z", "alpha by b, later\n"));
    b.repo.commit("b edits", "2024-05-04T10:00:00Z");

    // B merges: its own later edit stays, the notice says B lost nothing.
    const PullResult pulled = b.pull();
    ASSERT_EQ(pulled.conflicts.size(), 1u);
    EXPECT_EQ(pulled.conflicts[0].path, "general/a.md");
    EXPECT_FALSE(pulled.conflicts[0].mine_lost);
    EXPECT_EQ(b.repo.read("general/a.md"), page("A", "2024-05-04T10:00:00Z", "alpha by b, later\n"));
    auto st = b.on_disk();
    EXPECT_EQ(st.last_synced_version, 2u);
    // The account holds A's tip, not B's merge: the merge is still to be pushed.
    EXPECT_EQ(st.last_synced_commit, a_tip);
    ASSERT_EQ(st.merge_notices.size(), 1u);
    EXPECT_EQ(st.merge_notices[0].id, 1u);
    EXPECT_EQ(st.merge_notices[0].version, 2u);
    EXPECT_FALSE(st.merge_notices[0].mine_lost);

    const PushResult pushed = b.push();
    EXPECT_EQ(pushed.bundle_type, "incremental");
    // Version 2 is A's edit, so B's merge goes on top as 3.
    EXPECT_EQ(pushed.version, 3u);
    EXPECT_EQ(b.on_disk().last_synced_commit, b.repo.head());

    // A fast-forwards to B's text and learns that its edit was lost.
    const PullResult back = a.pull();
    EXPECT_EQ(back.versions_applied, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(a.repo.head(), b.repo.head());
    EXPECT_EQ(a.repo.read("general/a.md"), page("A", "2024-05-04T10:00:00Z", "alpha by b, later\n"));
    // A has nothing of its own to merge and fast-forwards, yet it must still be told that its text
    // gave way.
    ASSERT_EQ(back.conflicts.size(), 1u);
    EXPECT_TRUE(back.conflicts[0].mine_lost);
    auto notices = a.engine->merge_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].mine_lost);
    EXPECT_FALSE(notices[0].dismissed);

    ASSERT_TRUE(a.engine->dismiss_merge_notices());
    // Dismissing sets a flag in the record and keeps the notice.
    EXPECT_TRUE(a.on_disk().merge_notices.at(0).dismissed);
    a.repo.expect_fsck_clean();
}

TEST_F(EngineTest, PullRefusesToSkipAnIncrementalVersion) {
    a.push();
    copy_to_b(1);
    a.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "two\n"));
    a.repo.commit("two");
    a.push();
    a.repo.write("general/a.md", page("A", "2024-05-04T10:00:00Z", "three\n"));
    a.repo.commit("three");
    a.push();
    // Index 1 holds version 2. The manifest still names 3 as current, so B, at 1, sees a gap. An
    // incremental bundle builds on the commits before it and cannot be applied across one.
    account->bundles.erase(account->bundles.begin() + 1);  // version 2 is gone

    auto r = b.engine->pull();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "server sent version 3 where 2 was expected; refusing to skip");
    EXPECT_TRUE(account->acked.empty());
    // B was started from memory, so the missing file shows that the failed pull recorded no
    // position.
    EXPECT_FALSE(fs::exists(sync::sync_state_path(b.repo.path())));
}

TEST_F(EngineTest, BlockedPullKeepsThePositionAndTriesAgain) {
    a.push();
    copy_to_b(1);
    a.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "from a\n"));
    a.repo.commit("a edits");
    a.push();
    // An edit B has not committed, in the file the bundle changes.
    b.repo.write("general/a.md", page("A", "2024-05-03T11:00:00Z", "uncommitted on b\n"));

    // A blocked pull is a success with a message and no error. This device has no GitState, so the
    // engine does not commit the edit for it.
    const PullResult r = b.pull();
    EXPECT_TRUE(r.versions_applied.empty());
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], std::string(sync::kBlockedPrefix) + "general/a.md");
    EXPECT_TRUE(account->acked.empty());
    // With nothing acked or recorded, B is still at 1 and the next pull will ask for version 2
    // again.
    EXPECT_FALSE(fs::exists(sync::sync_state_path(b.repo.path())));
    EXPECT_EQ(b.repo.read("general/a.md"), page("A", "2024-05-03T11:00:00Z", "uncommitted on b\n"));
}

// The owner's git at work in B's vault: nothing is pulled into it and nothing of it is pushed;
// both go on once the owner is done.
TEST_F(EngineTest, NeitherPulledIntoNorPushedWhileTheOwnersGitIsAtWork) {
    a.push();
    copy_to_b(1);
    a.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "from a\n"));
    a.repo.commit("a edits");
    a.push();
    b.repo.write("general/b.md", page("B", "2024-05-03T11:00:00Z", "from b\n"));
    const std::string mine = b.repo.commit("b edits");
    // HEAD keeps its commit but leaves the branch, which the engine takes as a sign that the owner
    // is in the middle of something.
    b.repo.git("checkout -q --detach");

    account->calls.clear();
    const PullResult r = b.pull();
    EXPECT_TRUE(r.versions_applied.empty());
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_TRUE(r.messages[0].starts_with("a git of the owner holds the repository: HEAD is detached"))
        << r.messages[0];
    EXPECT_TRUE(account->acked.empty());
    // The pull reports the hold as a message, while the cycle returns it as an error.
    auto cycled = b.engine->cycle();
    ASSERT_FALSE(cycled);
    EXPECT_TRUE(cycled.error().to_string().find("HEAD is detached") != std::string::npos) << cycled.error().to_string();
    EXPECT_FALSE(account->sent("push"));
    EXPECT_EQ(b.repo.head(), mine);

    // `-` goes back to the branch that was checked out before.
    b.repo.git("checkout -q -");
    const PushResult pushed = b.push();
    // The account already holds A's version 2, so this one cycle has to take that in, merge it and
    // push the result as 3.
    EXPECT_EQ(pushed.version, 3u);
    EXPECT_EQ(b.repo.read("general/a.md"), page("A", "2024-05-03T10:00:00Z", "from a\n"));
    // The first parent of the merge is B's own commit, so the merge was made on B's branch and did
    // not rewrite it.
    EXPECT_EQ(b.repo.rev("HEAD^1"), mine);
}

TEST_F(EngineTest, WithTheHistoryAnUncoveredChangeIsCommittedBeforeThePull) {
    a.push();
    copy_to_b(1);
    // No background worker, so any commit seen below was made by the engine's pull and not by a
    // timer.
    history::GitState git(history::GitStateOptions{.start_worker = false});
    history::set_git_vault_path(git, b.repo.path());
    b.git = &git;
    // The restart needs the position again; B has nothing on disk to read it from.
    sync::SyncStateV2 st;
    st.last_synced_version = 1;
    st.last_synced_commit = base_;
    b.start(st);
    a.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "from a\n"));
    a.repo.commit("a edits");
    a.push();
    // A tracked file changed with no page record behind it.
    b.repo.write("general/b.md", page("B", "2024-05-03T11:00:00Z", "touched on b\n"));

    // Unlike the blocked pull, this edit sits in another file than the incoming one, and the
    // history is there to commit it.
    const PullResult r = b.pull();
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(r.versions_applied, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(b.repo.read("general/a.md"), page("A", "2024-05-03T10:00:00Z", "from a\n"));
    EXPECT_EQ(b.repo.read("general/b.md"), page("B", "2024-05-03T11:00:00Z", "touched on b\n"));
    // Empty output means that no tracked file differs from the last commit, so the edit really was
    // committed.
    EXPECT_EQ(b.repo.run("status --porcelain --untracked-files=no").out, "");
    // Its commit goes out with the next push.
    const PushResult pushed = b.push();
    EXPECT_EQ(pushed.bundle_type, "incremental");
    EXPECT_EQ(pushed.version, 3u);
}

TEST_F(EngineTest, CycleRecoversOnceFromAVersionConflict) {
    a.push();
    copy_to_b(1);
    a.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "from a\n"));
    a.repo.commit("a edits");
    a.push();
    b.repo.write("general/b.md", page("B", "2024-05-03T11:00:00Z", "from b\n"));
    b.repo.commit("b edits");

    account->calls.clear();
    const PushResult r = b.push();
    EXPECT_EQ(r.version, 3u);
    EXPECT_EQ(r.bundle_type, "incremental");
    // B believes the account is at 1, so its push of 2 is refused. It pulls and acks version 2,
    // merges, and the second push goes out as 3 after 2. The exact list also rules out further
    // retries.
    EXPECT_EQ(account->calls, (std::vector<std::string>{"push 2 incremental after 1", "manifest", "pull 2", "ack 2",
                                                        "push 3 incremental after 2", "notify 3"}));
    EXPECT_EQ(b.repo.read("general/a.md"), page("A", "2024-05-03T10:00:00Z", "from a\n"));
}

TEST_F(EngineTest, CycleSendsAFreshSnapshotWhenTheAccountWasEmptied) {
    a.push();
    a.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "two\n"));
    a.repo.commit("two");
    a.push();
    // Emptied behind A's back: A still counts from 2 while the account is at 0. An incremental
    // bundle would have no base there, so the answer has to be a full snapshot at version 1.
    account->bundles.clear();
    account->current = account->snapshot = 0;
    a.repo.write("general/a.md", page("A", "2024-05-04T10:00:00Z", "three\n"));
    a.repo.commit("three");

    const PushResult r = a.push();
    EXPECT_EQ(r.bundle_type, "snapshot");
    EXPECT_EQ(r.version, 1u);
    ASSERT_EQ(account->bundles.size(), 1u);
    EXPECT_NE(verify_stored(1).find("okay"), std::string::npos);
    EXPECT_EQ(a.on_disk().last_synced_version, 1u);
}

TEST_F(EngineTest, ForcePushReportsItsStagesAndLeavesOnlyVersionOne) {
    a.push();
    a.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "two\n"));
    a.repo.commit("two");
    a.push();
    account->notify_answers[1] = 3;  // the service's own count wins for a snapshot

    std::vector<hosted::SyncProgress> stages;
    auto r = a.engine->force_push_snapshot([&](const hosted::SyncProgress& p) { stages.push_back(p); });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->bundle_type, "snapshot");
    // Version 1 was pushed, but the notify answer for it is 3, and that is what the result and
    // sync.json must hold.
    EXPECT_EQ(r->version, 3u);
    ASSERT_EQ(stages.size(), 4u);
    const std::vector<std::string> names = {"clearing", "packing", "uploading", "recording"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(stages[i].stage, names[i]);
    // The size is unknown until the bundle is packed, so the first two stages carry none and the
    // last two carry the uploaded size.
    EXPECT_FALSE(stages[0].bytes);
    EXPECT_FALSE(stages[1].bytes);
    EXPECT_EQ(stages[2].bytes, r->bytes_uploaded);
    EXPECT_EQ(stages[3].bytes, r->bytes_uploaded);
    ASSERT_EQ(account->bundles.size(), 1u);
    EXPECT_EQ(account->bundles[0].version, 1u);
    EXPECT_EQ(account->calls.back(), "notify 1");
    // The upload itself carries the reset flag, with 0 as the expected previous version.
    EXPECT_NE(std::find(account->calls.begin(), account->calls.end(), "push 1 snapshot after 0 reset"),
              account->calls.end());
    EXPECT_EQ(a.on_disk().last_synced_version, 3u);
    EXPECT_NE(verify_stored(1).find("okay"), std::string::npos);
}

TEST_F(EngineTest, ForcePushThatCannotPackLeavesTheAccountAlone) {
    a.push();
    // A new repository without a commit, so there is nothing to bundle.
    SyncDevice empty(tmp / "empty", account, key, "dev-e");
    empty.start();
    account->calls.clear();
    std::vector<std::string> stages;
    auto r = empty.engine->force_push_snapshot([&](const hosted::SyncProgress& p) { stages.push_back(p.stage); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot create bundle: repository has no commits");
    EXPECT_FALSE(account->sent("reset"));
    EXPECT_FALSE(account->sent("push"));
    // Not even the clearing stage is reported, so the failure comes before the first step that
    // would touch the account.
    EXPECT_TRUE(stages.empty());
    EXPECT_EQ(account->bundles.size(), 1u);
}

TEST_F(EngineTest, AReplacedChainIsPulledFromItsNewestSnapshot) {
    a.push();
    copy_to_b(1);
    // i = 2 writes `v2` dated 2024-05-03 and becomes version 2, and so on up to version 4.
    for (int i = 2; i <= 4; ++i) {
        a.repo.write("general/a.md", page("A", fmt::format("2024-05-0{}T10:00:00Z", i + 1), fmt::format("v{}\n", i)));
        a.repo.commit(fmt::format("v{}", i));
        a.push();
    }
    ASSERT_TRUE(b.pull().versions_applied.size() == 3);
    EXPECT_EQ(b.on_disk().last_synced_version, 4u);

    // A replaces the chain: the account is at 1 again, below B's 4.
    a.repo.write("general/b.md", page("B", "2024-05-09T10:00:00Z", "after the reset\n"));
    a.repo.commit("after reset");
    // An empty progress callback is allowed.
    ASSERT_TRUE(a.engine->force_push_snapshot({}));
    ASSERT_EQ(account->current, 1u);

    const PullResult r = b.pull();
    // An account below the recorded position means that the chain was replaced. B starts again
    // from snapshot 1 instead of waiting for a version 5.
    EXPECT_EQ(r.versions_applied, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(b.repo.head(), a.repo.head());
    // The recorded position may go down; keeping 4 would make B miss the new versions 2 to 4.
    EXPECT_EQ(b.on_disk().last_synced_version, 1u);
}

TEST_F(EngineTest, AChainSealedUnderAnotherKeyAsksForReauthAndSendsNothing) {
    a.push();
    // Same account, different key: none of the stored containers opens for this device.
    SyncDevice other(tmp / "other", account, engine_key(), "dev-o", false);
    auto r0 = nuvrel::testing::run_command("git clone -q " + shell_quote(a.repo.path().string()) + " " +
                                           shell_quote(other.repo.path().string()) + " 2>&1");
    ASSERT_EQ(r0.exit_code, 0) << r0.out;
    sync::SyncStateV2 st;
    // Just the commit is set. The version keeps its default, so version 1 still counts as untaken
    // and the pull has to open it.
    st.last_synced_commit = base_;
    other.start(st);
    other.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "edited on a device with an old key\n"));
    other.repo.commit("edit");

    account->calls.clear();
    auto pulled = other.engine->pull();
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind, Kind::ReauthRequired);
    EXPECT_FALSE(account->sent("ack"));

    // From now on nothing at all is sent.
    account->calls.clear();
    // The refusal sticks to the engine: the cycle and the forced push fail on what the pull found,
    // without any call.
    auto pushed = other.engine->cycle();
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().kind, Kind::ReauthRequired);
    auto forced = other.engine->force_push_snapshot({});
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error().kind, Kind::ReauthRequired);
    EXPECT_TRUE(account->calls.empty());
    EXPECT_EQ(account->bundles.size(), 1u);
}

TEST_F(EngineTest, ForcePushOverAChainItCannotOpenIsRefusedBeforeTheReset) {
    a.push();
    SyncDevice other(tmp / "other", account, engine_key(), "dev-o", false);
    auto r0 = nuvrel::testing::run_command("git clone -q " + shell_quote(a.repo.path().string()) + " " +
                                           shell_quote(other.repo.path().string()) + " 2>&1");
    ASSERT_EQ(r0.exit_code, 0) << r0.out;
    other.start();
    account->calls.clear();
    // No pull has failed before this, so the engine has to find out for itself that the chain does
    // not open, and must do so before the reset destroys data it could not restore.
    auto forced = other.engine->force_push_snapshot({});
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error().to_string(), "reauth required \u2014 password changed on another device");
    EXPECT_FALSE(account->sent("reset"));
    EXPECT_FALSE(account->sent("push"));
}

// After a password change on this device: the chain under the old key is replaced, but only when
// this device took every version of it.
TEST_F(EngineTest, RekeyReplacesTheOldKeysChainOnlyWhenNothingOfItIsMissingHere) {
    a.push();
    copy_to_b(1);
    b.repo.write("general/b.md", page("B", "2024-05-04T10:00:00Z", "beta from B\n"));
    b.repo.commit("edit on B");
    b.push();  // v2, which A has not taken

    const base::SecretBytes new_key = engine_key();
    // A second engine on A's own folder plays the same device after the password change; `init` is
    // false because the repository is there.
    SyncDevice rekeyed(a.repo.path(), account, new_key, "dev-a", false);
    rekeyed.start(a.on_disk());
    account->calls.clear();
    // The first argument is the old key, with which the existing chain is checked. The account is
    // at 2 and the recorded position at 1, so replacing the chain would lose B's edit.
    auto refused = rekeyed.engine->rekey_snapshot(key, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "the account holds v2, newer than v1 this device took; nothing was replaced");
    EXPECT_FALSE(account->sent("reset"));
    EXPECT_FALSE(account->sent("push"));
    EXPECT_EQ(account->bundles.size(), 2u);

    // A device whose old key is not the chain's (the copy was re-keyed elsewhere) replaces nothing.
    ASSERT_TRUE(a.pull().versions_applied == std::vector<std::uint64_t>{2});
    // The engine works on the state it was given, so it is started again to learn that A has now
    // taken version 2.
    rekeyed.start(a.on_disk());
    // A random key in place of the old one cannot open the chain. The position is up to date this
    // time, so the key alone causes the refusal.
    auto stale = rekeyed.engine->rekey_snapshot(engine_key(), {});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, Kind::ReauthRequired);
    EXPECT_FALSE(account->sent("reset"));
    EXPECT_EQ(account->bundles.size(), 2u);

    rekeyed.start(a.on_disk());
    std::vector<std::string> stages;
    auto replaced =
        rekeyed.engine->rekey_snapshot(key, [&](const hosted::SyncProgress& p) { stages.push_back(p.stage); });
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    EXPECT_EQ(replaced->version, 1u);
    EXPECT_EQ(replaced->bundle_type, "snapshot");
    EXPECT_EQ(stages, (std::vector<std::string>{"clearing", "packing", "uploading", "recording"}));
    ASSERT_EQ(account->bundles.size(), 1u);
    // The stored container must open under the new key and no longer under the old one.
    EXPECT_TRUE(sync::open_bundle_container(new_key, account->bundles[0].data));
    EXPECT_FALSE(sync::open_bundle_container(key, account->bundles[0].data));
    EXPECT_EQ(account->bundles[0].head, a.repo.head());
    EXPECT_EQ(rekeyed.on_disk().last_synced_version, 1u);
}

// A re-key that stopped before the account was emptied leaves this device's own chain under its old
// key; the forced push may replace it, but not a chain whose newest version came from elsewhere.
TEST_F(EngineTest, ForcePushReplacesItsOwnChainUnderTheKeyItHadBefore) {
    a.push();
    a.repo.write("general/a.md", page("A", "2024-05-05T10:00:00Z", "alpha again\n"));
    a.repo.commit("second");
    a.push();  // v2, from A

    SyncDevice other_key(a.repo.path(), account, engine_key(), "dev-a", false);
    sync::SyncStateV2 behind = a.on_disk();
    // Version 2 was pushed under this very device id, but the record says 1. The newest version
    // therefore does not count as this device's own, and the id alone does not permit the
    // replacement.
    behind.last_synced_version = 1;
    other_key.start(behind);
    auto refused = other_key.engine->force_push_snapshot({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::ReauthRequired);
    EXPECT_FALSE(account->sent("reset"));

    SyncDevice rekeyed(a.repo.path(), account, engine_key(), "dev-a", false);
    // Now the recorded position is 2, the same as the account's, so the chain may be replaced
    // although its containers do not open under the current key.
    rekeyed.start(a.on_disk());
    auto replaced = rekeyed.engine->force_push_snapshot({});
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    ASSERT_EQ(account->bundles.size(), 1u);
    EXPECT_TRUE(sync::open_bundle_container(rekeyed.key, account->bundles[0].data));
}

// A restore's first pull never proved its key: a container that does not open is a wrong
// password there, not a chain re-keyed elsewhere.
TEST_F(EngineTest, AFirstPullUnderAnUnprovenKeyReportsTheDecryptionFailure) {
    a.push();
    SyncDevice restored(tmp / "restored", account, engine_key(), "dev-r");
    // Set before `start`, which passes it to the engine.
    restored.key_unproven = true;
    restored.start();
    auto pulled = restored.engine->pull();
    ASSERT_FALSE(pulled);
    // The same failure with a proven key gives ReauthRequired; here it has to stay a plain error,
    // so that the user is asked to check the password.
    EXPECT_EQ(pulled.error().kind, Kind::Other);
    EXPECT_EQ(pulled.error().to_string(),
              "decryption failed: decryption failed \u2014 wrong password or corrupted data");
    EXPECT_FALSE(account->sent("ack"));
    // Exit code 1 means that HEAD still names no commit, so the failed pull left the history
    // unborn.
    EXPECT_EQ(restored.repo.run("rev-parse -q --verify HEAD").exit_code, 1);

    // Under the account's key the same engine initialises the unborn history from the snapshot.
    SyncDevice right(tmp / "restored", account, key, "dev-r", false);
    right.key_unproven = true;
    right.start();
    EXPECT_EQ(right.pull().versions_applied, std::vector<std::uint64_t>{1});
    EXPECT_EQ(right.repo.head(), a.repo.head());
}

TEST_F(EngineTest, ARetiredEngineSendsNothingAndWritesNothing) {
    a.push();
    // The raw text of the record, so even a rewrite with other spacing would show.
    const auto before = a.repo.read(".securenotes/sync.json");
    a.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "two\n"));
    a.repo.commit("two");
    a.engine->retire();
    account->calls.clear();
    // A braced list is evaluated from left to right, so all four calls run in this order on the
    // retired engine.
    for (auto r : {a.engine->pull().has_value(), a.engine->cycle().has_value(),
                   a.engine->force_push_snapshot({}).has_value(), a.engine->dismiss_merge_notices().has_value()})
        EXPECT_FALSE(r);
    EXPECT_EQ(a.engine->pull().error().kind, Kind::NotConfigured);
    EXPECT_TRUE(account->calls.empty());
    EXPECT_EQ(a.repo.read(".securenotes/sync.json"), before);
}

TEST_F(EngineTest, AnEngineWhoseVaultLostItsKeysRetiresItself) {
    // Atomic because the engine may ask from another thread than the one that changes it. The
    // lambda keeps a reference, so it can be switched while the engine runs.
    std::atomic<bool> held{true};
    a.keys_present = [&held] { return held.load(); };
    // The fixture's engine was built without this callback, so a new one is started to take it in.
    a.start();
    a.push();
    a.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "two\n"));
    a.repo.commit("two");
    held = false;  // the inactivity timer wiped the keys
    account->calls.clear();
    auto r = a.engine->cycle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::NotConfigured);
    EXPECT_TRUE(a.engine->retired());
    held = true;  // an unlock brings keys back; this engine stays retired
    EXPECT_FALSE(a.engine->pull());
    EXPECT_TRUE(account->calls.empty());
    // The record still says 1: the second commit was neither pushed nor noted as synced.
    EXPECT_EQ(a.on_disk().last_synced_version, 1u);
}

TEST_F(EngineTest, AnotherVaultsSetupIsRefusedWithoutContactingTheStore) {
    vault::VaultConfig cfg;
    cfg.vault_id = "vault-here";
    // The vault's own id goes into its config, the other one into the sync state; the engine
    // compares the two before any call.
    ASSERT_TRUE(vault::write_config(a.repo.path(), cfg));
    sync::SyncStateV2 st;
    st.vault_id = "vault-elsewhere";
    a.start(st);

    // Turns an unexpected success into an error of another kind, so the comparison below fails
    // instead of reading an error that does not exist.
    auto failure = [](const auto& r) { return r ? SyncError::other("succeeded") : r.error(); };
    for (const SyncError& e :
         {failure(a.engine->pull()), failure(a.engine->cycle()), failure(a.engine->force_push_snapshot({}))}) {
        EXPECT_EQ(e.kind, Kind::WrongVault) << e.to_string();
        // For this kind of error `text` holds the local id and `server_vault` the foreign one.
        EXPECT_EQ(e.text, "vault-here");
        EXPECT_EQ(e.server_vault, "vault-elsewhere");
    }
    EXPECT_TRUE(account->calls.empty());
    auto m = a.engine->vault_mismatch();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->local, "vault-here");
    EXPECT_EQ(m->remote, "vault-elsewhere");

    // The account's own record of the vault counts too; a match is written into sync.json.
    account->vault_id = "vault-of-the-account";
    // This state names no vault, so the engine has to ask the account for its id.
    a.start();
    auto r = a.engine->check_vault_identity();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().server_vault, "vault-of-the-account");
    account->vault_id = "vault-here";
    // A new engine again, so that the mismatch found before does not carry over.
    a.start();
    ASSERT_TRUE(a.engine->check_vault_identity());
    EXPECT_EQ(a.on_disk().vault_id, "vault-here");
    EXPECT_FALSE(a.engine->vault_mismatch());
}

TEST_F(EngineTest, AutoSyncPullsThenPushesEachIntervalUntilCancelled) {
    // One loop thread and one thread for blocking work are enough; the test thread only watches
    // the account's log.
    auto runtime = base::make_runtime({.loop_threads = 1, .blocking_threads = 1});
    auto task = hosted::start_auto_sync(*runtime, a.engine, std::chrono::milliseconds{20});
    ASSERT_TRUE(task);
    ASSERT_TRUE(nuvrel::testing::wait_until([&] { return account->sent("notify 1"); }));
    // Made while the task is running. A later pass has to pick the commit up by itself, as the
    // test does not call the engine.
    a.repo.write("general/a.md", page("A", "2024-05-03T10:00:00Z", "two\n"));
    a.repo.commit("two");
    ASSERT_TRUE(nuvrel::testing::wait_until([&] { return account->sent("notify 2"); }));
    const auto calls = account->copy_calls();
    // The first pass of a device that has not synced gives at least the manifest, the status and
    // the push.
    ASSERT_GE(calls.size(), 3u);
    // Each pass pulls first: the manifest comes before the first push's status check.
    EXPECT_EQ(calls[0], "manifest");
    EXPECT_EQ(calls[1], "status");

    task->cancel();
    // Cancelling does not wait for a pass under way. The count is taken after the task has
    // finished, so a last call of that pass cannot upset the comparison.
    ASSERT_TRUE(nuvrel::testing::wait_until([&] { return task->finished(); }));
    const auto after = account->copy_calls().size();
    // Nothing holds the loop open any more.
    runtime->shutdown();
    EXPECT_EQ(account->copy_calls().size(), after);
}

TEST_F(EngineTest, CancellingAutoSyncEndsItsWaitAtOnce) {
    auto runtime = base::make_runtime({.loop_threads = 1, .blocking_threads = 1});
    // The first pass comes after the interval and not at the start. With an hour to wait,
    // finishing in time shows that cancelling broke the wait, and the empty log that no pass ran
    // on the way out.
    auto task = hosted::start_auto_sync(*runtime, a.engine, std::chrono::hours{1});
    ASSERT_TRUE(task);
    task->cancel();
    ASSERT_TRUE(nuvrel::testing::wait_until([&] { return task->finished(); }));
    runtime->shutdown();
    EXPECT_TRUE(account->copy_calls().empty());
}

}  // namespace
