/*
 * Checks how wrong password attempts are counted and slowed down. The gate either refuses with a
 * number of seconds or admits the attempt with a ticket, which is then closed by failed() or
 * succeeded(). The guard cell holds the shared state: the failure count, the last attempt and the
 * attempts in flight. After load_brute_force has tied the guard to a vault folder, its changes go
 * to brute_force.json, from which a new process takes up the count and the wait. Time comes from a
 * test clock that stands still until advanced, so waits can be checked exactly. The last tests
 * cover the vault state and the error texts.
 */
#include "vault/brute_force.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "vault/vault_state.hpp"

using nuvrel::testing::slurp;

namespace fs = std::filesystem;
using namespace nuvrel;
namespace nt = nuvrel::testing;
using namespace std::chrono_literals;

namespace {

// Brings the guard to n failures without moving the clock. Clearing the last attempt before each
// round lifts the wait that would refuse the call from the sixth on; the final failed() leaves a
// last attempt at the current time, from which the callers count. It returns void because
// ASSERT_TRUE needs that.
void fail_n(vault::GuardCell& g, nt::TestClock& clock, int n) {
    for (int i = 0; i < n; ++i) {
        g.with([](vault::BruteForceGuard& b) { b.last_attempt.reset(); });
        auto t = vault::password_attempt_gate(g, clock);
        ASSERT_TRUE(t);
        t->failed();
    }
}
}  // namespace

TEST(BruteForceGate, WaitsDoubleAfterFiveFailures) {
    struct Case {
        int failures;
        std::chrono::milliseconds elapsed;
        std::uint64_t refused_for;  // 0: admitted
    };
    // From five failures on the wait is 2^(failures - 5) seconds, held at 1024 from fifteen up.
    // The refusal names the whole seconds left plus one. Seven failures wait 4 s: after 2000 ms 2
    // s are left, giving 3, and after 2500 ms 1.5 s are left, giving 1 + 1 = 2. Once the wait has
    // fully passed, the attempt is admitted.
    const Case cases[] = {
        {0, 0ms, 0},    {4, 0ms, 0},    {5, 300ms, 1},   {5, 1000ms, 0}, {6, 1999ms, 1}, {7, 2000ms, 3},
        {7, 2500ms, 2}, {7, 4000ms, 0}, {15, 0ms, 1025}, {20, 1023s, 2}, {20, 1024s, 0},
    };
    for (const auto& c : cases) {
        nt::TestClock clock;
        vault::GuardCell g;
        fail_n(g, clock, c.failures);
        clock.advance(c.elapsed);
        auto before = g.with([](vault::BruteForceGuard& b) { return b.failed_attempts; });
        auto t = vault::password_attempt_gate(g, clock);
        if (c.refused_for == 0) {
            EXPECT_TRUE(t) << c.failures << " failures, " << c.elapsed.count() << " ms";
        } else {
            ASSERT_FALSE(t) << c.failures << " failures, " << c.elapsed.count() << " ms";
            EXPECT_EQ(t.error().to_string(),
                      "too many failed attempts \u2014 wait " + std::to_string(c.refused_for) + " seconds");
            // A refused call is not counted as a failure; otherwise asking again during the wait
            // would make the wait longer.
            EXPECT_EQ(g.with([](vault::BruteForceGuard& b) { return b.failed_attempts; }), before);
        }
    }
}

TEST(BruteForceGate, AttemptsInFlightCountAsFailures) {
    nt::TestClock clock;
    vault::GuardCell g;
    fail_n(g, clock, 4);
    // This ticket stays open, so the gate counts 4 failures + 1 in flight = 5 and the next call
    // already meets the 1 s wait. Without that, many attempts started at once would all pass
    // before the first one failed.
    auto first = vault::password_attempt_gate(g, clock);
    ASSERT_TRUE(first);
    auto second = vault::password_attempt_gate(g, clock);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().seconds, 2u);  // a full second left: 1 + 1
    clock.advance(1s);
    EXPECT_TRUE(vault::password_attempt_gate(g, clock));
}

TEST(BruteForceGate, SuccessResetsAndPersistsTheExactRecord) {
    nt::TempDir dir;
    fs::create_directories(dir / ".securenotes");
    nt::TestClock clock;
    vault::GuardCell g;
    // There is no file yet, so the counters stay at zero, but from here on the guard knows the
    // folder it writes to.
    vault::load_brute_force(g, dir.path(), clock);
    fail_n(g, clock, 2);
    // The stored time is wall-clock seconds, here the test clock's starting second, because a
    // monotonic time would mean nothing to another process.
    EXPECT_EQ(slurp(dir / ".securenotes/brute_force.json"),
              "{\n  \"failed_attempts\": 2,\n  \"last_attempt_epoch_secs\": 1800000000\n}");
    {
        auto t = vault::password_attempt_gate(g, clock);
        ASSERT_TRUE(t);
        t->succeeded();
    }
    // Success sets the count to zero and clears the last attempt, which is written as null and not
    // left out.
    EXPECT_EQ(slurp(dir / ".securenotes/brute_force.json"),
              "{\n  \"failed_attempts\": 0,\n  \"last_attempt_epoch_secs\": null\n}");
    // Each closed ticket must give back its place, whether it failed or succeeded; one left over
    // would count as a failure from then on.
    EXPECT_EQ(g.with([](vault::BruteForceGuard& b) { return b.in_flight; }), 0u);
}

TEST(BruteForceGate, FiveWrongThenTheSixthWithinASecondIsRefusedAndNothingChanges) {
    nt::TempDir dir;
    fs::create_directories(dir / ".securenotes");
    nt::TestClock clock;
    vault::GuardCell g;
    vault::load_brute_force(g, dir.path(), clock);
    // The clock stands still, yet all five calls are admitted, since the wait starts only once
    // five failures are counted.
    for (int i = 0; i < 5; ++i) {
        auto t = vault::password_attempt_gate(g, clock);
        ASSERT_TRUE(t) << i;
        t->failed();
    }
    clock.advance(500ms);
    std::string before = slurp(dir / ".securenotes/brute_force.json");
    EXPECT_EQ(before, "{\n  \"failed_attempts\": 5,\n  \"last_attempt_epoch_secs\": 1800000000\n}");
    // Half of the 1 s wait is left: no whole second plus one gives 1. The refusal must leave the
    // file as it was, both count and time.
    auto sixth = vault::password_attempt_gate(g, clock);
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error().to_string(), "too many failed attempts \u2014 wait 1 seconds");
    EXPECT_EQ(slurp(dir / ".securenotes/brute_force.json"), before);
}

TEST(BruteForceRecord, LoadRules) {
    struct Case {
        std::string text;
        bool usable;
        std::uint32_t count;
        std::optional<std::uint64_t> last;
    };
    // The count is required, while the time may be missing or null. Unknown members are skipped,
    // and an array is taken as the fields in order. Refused are a negative or fractional count,
    // 4294967296, which is one more than 32 bits hold, a repeated member, text after the end and a
    // byte that is not UTF-8.
    const Case cases[] = {
        {R"({"failed_attempts": 3, "last_attempt_epoch_secs": 17})", true, 3, 17},
        {R"({"failed_attempts": 3})", true, 3, std::nullopt},
        {R"({"failed_attempts": 3, "other": [1], "last_attempt_epoch_secs": null})", true, 3, std::nullopt},
        {R"([4, 9])", true, 4, 9},
        {R"({"last_attempt_epoch_secs": 5})", false, 0, {}},
        {R"({"failed_attempts": -1})", false, 0, {}},
        {R"({"failed_attempts": 1.5})", false, 0, {}},
        {R"({"failed_attempts": 4294967296})", false, 0, {}},
        {R"({"failed_attempts": 1, "failed_attempts": 2})", false, 0, {}},
        {R"({"failed_attempts": 1} x)", false, 0, {}},
        {"{\"failed_attempts\": 1, \"x\": \"\xff\"}", false, 0, {}},
    };
    for (const auto& c : cases) {
        auto r = vault::parse_brute_force(c.text);
        ASSERT_EQ(r.has_value(), c.usable) << c.text;
        if (r) {
            EXPECT_EQ(r->failed_attempts, c.count);
            EXPECT_EQ(r->last_attempt_epoch_secs, c.last);
        }
    }
}

TEST(BruteForceRecord, LoadPlacesTheLastAttemptOnTheMonotonicClock) {
    nt::TempDir dir;
    fs::create_directories(dir / ".securenotes");
    auto write = [&](std::string_view s) { std::ofstream(dir / ".securenotes/brute_force.json") << s; };
    {
        // The stored second stands for its latest moment: a failure in the second before now
        // leaves the whole 2 s wait.
        nt::TestClock clock;
        clock.advance(10s);
        // Now is second 1800000010, and the stored second 1800000009 ends just there. Six failures
        // wait 2 s, all of it still left, so the answer is 2 + 1 = 3.
        write(R"({"failed_attempts": 6, "last_attempt_epoch_secs": 1800000009})");
        vault::GuardCell g;
        vault::load_brute_force(g, dir.path(), clock);
        auto t = vault::password_attempt_gate(g, clock);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().seconds, 3u);
        clock.advance(2100ms);
        EXPECT_TRUE(vault::password_attempt_gate(g, clock));
    }
    {
        // A failure within the current second: a fresh process still waits.
        nt::TestClock clock;
        clock.advance(10s + 400ms);
        // The stored second ends 600 ms after now, so the last attempt is held to now. Five
        // failures wait 1 s, which gives 1 + 1 = 2; after 600 ms more, 400 ms are left, which
        // gives 1. Counting from the end of the second would still give 2 there.
        write(R"({"failed_attempts": 5, "last_attempt_epoch_secs": 1800000010})");
        vault::GuardCell g;
        vault::load_brute_force(g, dir.path(), clock);
        auto t = vault::password_attempt_gate(g, clock);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().seconds, 2u);
        clock.advance(600ms);
        auto again = vault::password_attempt_gate(g, clock);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().seconds, 1u);
    }
    {
        // A time in the future (clock set back) counts as now and is written back.
        nt::TestClock clock;
        write(R"({"failed_attempts": 9, "last_attempt_epoch_secs": 1900000000})");
        vault::GuardCell g;
        vault::load_brute_force(g, dir.path(), clock);
        EXPECT_EQ(g.with([](vault::BruteForceGuard& b) { return b.failed_attempts; }), 9u);
        auto t = vault::password_attempt_gate(g, clock);
        ASSERT_FALSE(t);
        // Nine failures wait 2^4 = 16 s, counted in full from now, and 16 + 1 = 17.
        EXPECT_EQ(t.error().seconds, 17u);
        std::ifstream in(dir / ".securenotes/brute_force.json");
        std::string stored((std::istreambuf_iterator<char>(in)), {});
        // With the future time left in the file, each new start would take it as now again and
        // begin the wait anew until the clock had passed it.
        EXPECT_EQ(stored, "{\n  \"failed_attempts\": 9,\n  \"last_attempt_epoch_secs\": 1800000000\n}");
    }
    {
        // Before the monotonic clock's start: the count loads, no last attempt.
        nt::TestClock clock;
        // This second lies 100,000,000 s before the test clock's now, further back than its
        // monotonic side reaches. With no last attempt there is nothing to wait for, but the nine
        // failures still set the wait after the next one.
        write(R"({"failed_attempts": 9, "last_attempt_epoch_secs": 1700000000})");
        vault::GuardCell g;
        vault::load_brute_force(g, dir.path(), clock);
        EXPECT_FALSE(g.with([](vault::BruteForceGuard& b) { return b.last_attempt.has_value(); }).value());
    }
    {
        // An unusable file keeps the counters in memory.
        nt::TestClock clock;
        write("nonsense");
        vault::GuardCell g;
        // The count is set before the load, so finding 2 afterwards shows that unreadable text
        // does not reset it to zero.
        g.with([](vault::BruteForceGuard& b) { b.failed_attempts = 2; });
        vault::load_brute_force(g, dir.path(), clock);
        EXPECT_EQ(g.with([](vault::BruteForceGuard& b) { return b.failed_attempts; }), 2u);
    }
}

TEST(BruteForceGate, PoisonedGuardReportsTheLockError) {
    nt::TestClock clock;
    vault::GuardCell g;
    g.poison();
    // A guard that cannot be read refuses the attempt: without the count, the gate could not tell
    // whether a wait is due.
    auto t = vault::password_attempt_gate(g, clock);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), "internal lock error");
    vault::record_failed_attempt(g, clock);  // does nothing, never throws
}

TEST(VaultStateTest, StartsEmptyAndKeyLockLeavesTheFolder) {
    nt::TestClock clock;
    vault::VaultState s(clock);
    EXPECT_FALSE(s.get_vault_path());
    EXPECT_FALSE(s.get_master_key());
    // Zero stands for no activity recorded yet; after record_activity the value is the clock's
    // wall time in seconds.
    EXPECT_EQ(s.read_activity(*s.last_activity), 0u);
    ASSERT_TRUE(s.set_master_key(base::SecretBytes(32, 7)));
    ASSERT_TRUE(s.set_vault_path("/v"));
    s.record_activity(*s.last_activity);
    EXPECT_EQ(s.read_activity(*s.last_activity), 1800000000u);
    EXPECT_EQ(s.get_master_key()->at(0), 7);
    // Locking takes the key out of memory and nothing else, so the state still knows which folder
    // is open.
    ASSERT_TRUE(s.clear_keys());
    EXPECT_FALSE(s.get_master_key());
    EXPECT_EQ(s.get_vault_path(), fs::path("/v"));
}

TEST(VaultStateTest, PoisonedFieldsReadAsAbsentAndWritersFail) {
    vault::VaultState s;
    // The path is set before the poisoning, so the empty answer below comes from the poisoned
    // field and not from one never filled.
    ASSERT_TRUE(s.set_vault_path("/v"));
    s.vault_path.poison();
    s.master_key->poison();
    s.last_activity->poison();
    EXPECT_FALSE(s.get_vault_path());
    EXPECT_FALSE(s.get_master_key());
    // Recording activity has no result to report through, so on a poisoned field it simply
    // returns, while the two setters give an error.
    s.record_activity(*s.last_activity);
    EXPECT_EQ(s.set_master_key(base::SecretBytes(32, 1)).error().to_string(), "internal lock error");
    EXPECT_EQ(s.set_vault_path("/w").error().to_string(), "internal lock error");
}

TEST(VaultErrorText, DisplayTexts) {
    EXPECT_EQ(vault::VaultError::too_many_attempts(3).to_string(), "too many failed attempts \u2014 wait 3 seconds");
    EXPECT_EQ(vault::VaultError::recovery_key_write("disk full").to_string(),
              "could not write the recovery key: disk full");
    // Only the beginning is compared, as further text follows the colon.
    EXPECT_TRUE(vault::VaultError::recovery_key_inside_vault().to_string().starts_with(
        "a recovery key must not be saved inside the vault it unlocks: "));
    // The argument is put into the sentence as it is given, even when it is not a path.
    EXPECT_EQ(vault::VaultError::not_found("no vault open").to_string(), "vault not found at no vault open");
    EXPECT_EQ(vault::VaultError::already_exists("/x").to_string(), "vault already exists at /x");
}
