// The group key an unlock leaves to a worker: the key it stores is the one the derivation gives,
// its readers wait for it, and a key lock, a stored key or another vault's unlock while it runs
// leave no key of it behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/key_files.hpp"
#include "history/git_state.hpp"
#include "search/search_state.hpp"
#include "support/fake_user_verifier.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "vault/biometric.hpp"
#include "vault/init.hpp"
#include "vault/keychain_entries.hpp"
#include "vault/lock.hpp"
#include "vault/unlock.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"
#include "vault_test_util.hpp"

namespace nuvrel::vault::late_group_key_test_detail {
namespace {

namespace fs = std::filesystem;
namespace nt = nuvrel::testing;
using namespace std::chrono_literals;
using test::kPassword;

// Generous: the derivation itself may take seconds on a loaded machine.
constexpr auto kLateGroupKeyLimit = 60s;

class LateGroupKey : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_default_keychain_for_test(&keychain);
        platform::set_user_verifier_for_test(&verifier);
        verifier.is_available = false;
        for (auto* d : {&dir, &other}) {
            auto made = init_vault(d->path(), kPassword, std::nullopt, clock);
            ASSERT_TRUE(made) << made.error().to_string();
        }
        services.search = &search;
        services.git = &git_state;
        services.app_data_dir = [this] { return std::optional<fs::path>(app_data.path() / "app"); };
        services.keychain = &keychain;
        services.verifier = &verifier;
        services.watchers.clock = &clock;
        services.watchers.spawn = [](std::function<void()>) {};
        services.jobs.clock = &clock;
        services.jobs.spawn = [](std::function<void()>) {};
        // The derivations are held here and run when a test says so.
        services.spawn_group_key = [this](std::function<void()> f) { held.push_back(std::move(f)); };
        // A vault the test opened last may still have a worker of its own: none is held here.
        ASSERT_TRUE(state.clear_keys());
    }
    void TearDown() override {
        platform::set_default_keychain_for_test(nullptr);
        platform::set_user_verifier_for_test(nullptr);
    }
    void unlock(const nt::TempDir& which) {
        auto r = unlock_with_password(state, base::SecretString(kPassword), which.path().string(), services);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    base::SecretBytes expected_group_key(const nt::TempDir& which) {
        auto id = read_config(which.path()).vault_id;
        EXPECT_TRUE(id);
        auto key = crypto::derive_sync_group_key(kPassword, id.value_or(""));
        EXPECT_TRUE(key);
        return key ? std::move(*key) : base::SecretBytes{};
    }
    // A reader started now; its answer once it has one.
    std::future<std::optional<base::SecretBytes>> start_reader() {
        return std::async(std::launch::async, [this] { return state.get_group_key(); });
    }

    nt::TempDir dir{"nuvrel-late-group"};
    nt::TempDir other{"nuvrel-late-group-other"};
    nt::TempDir app_data{"nuvrel-late-group-app"};
    nt::TestClock clock;
    VaultState state{clock};
    search::SearchState search;
    history::GitState git_state{history::GitStateOptions{&clock, false}};
    nt::MemoryKeychain keychain;
    nt::FakeUserVerifier verifier;
    std::vector<std::function<void()>> held;
    UnlockServices services;
};

TEST_F(LateGroupKey, ReadersWaitForTheKeyTheDerivationGives) {
    unlock(dir);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(state.get_master_key());  // the reply came with the master key open

    // Two users at once: a plain reader and the biometric enrolment, which copies the group key
    // into the keychain.
    verifier.is_available = true;
    auto reader = start_reader();
    auto enrol = std::async(std::launch::async, [this] {
        BiometricEnv env{&keychain, &verifier};
        return biometric_enroll(state, std::nullopt, env);
    });
    // A reader that did not wait would have answered by now, without a key.
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(enrol.wait_for(0ms), std::future_status::timeout);

    held.front()();
    ASSERT_EQ(reader.wait_for(kLateGroupKeyLimit), std::future_status::ready);
    ASSERT_EQ(enrol.wait_for(kLateGroupKeyLimit), std::future_status::ready);
    const base::SecretBytes want = expected_group_key(dir);
    auto got = reader.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(base::ct_equal(*got, want));
    auto enrolled = enrol.get();
    ASSERT_TRUE(enrolled) << enrolled.error().to_string();
    auto copy = read_group_key_entry(*read_config(dir.path()).vault_id, keychain);
    ASSERT_TRUE(copy && *copy);
    EXPECT_TRUE(base::ct_equal(**copy, want));
}

TEST_F(LateGroupKey, WhatHappensWhileItRunsDecidesWhetherItIsStored) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        bool key_left;                  // some group key is held at the end
        const nt::TempDir* key_of;      // the vault whose key it is; null: the one `meanwhile` set
        bool readers_released_at_once;  // a reader waiting before goes on without the worker
        bool other_worker_after;        // the other vault's worker runs after this one's
    };
    KeyLockServices ks;
    const Case cases[] = {
        {"key lock", [&] { ASSERT_TRUE(key_lock_vault(state, ks)); }, false, nullptr, true, false},
        {"the key-lock watcher's wipe",
         [&] {
             state.master_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
             state.group_key->with([](std::optional<base::SecretBytes>& k) { wipe_key(k); });
         },
         false, nullptr, false, false},
        {"keys cleared", [&] { ASSERT_TRUE(state.clear_keys()); }, false, nullptr, true, false},
        {"a key stored (password change)", [&] { ASSERT_TRUE(state.set_group_key(base::SecretBytes(32, 7))); }, true,
         nullptr, true, false},
        {"another vault opened, its worker done first",
         [&] {
             unlock(other);
             ASSERT_EQ(held.size(), 2u);
             held.back()();
         },
         true, &other, true, false},
        {"another vault opened, its worker done after", [&] { unlock(other); }, true, &other, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        held.clear();
        unlock(dir);
        ASSERT_EQ(held.size(), 1u);
        auto first = held.front();
        auto reader = start_reader();
        c.meanwhile();
        if (c.readers_released_at_once) {
            ASSERT_EQ(reader.wait_for(kLateGroupKeyLimit), std::future_status::ready);
        }
        first();
        if (c.other_worker_after) {
            // This vault's result went nowhere: the cell is still empty for the other's worker.
            auto in_cell = state.group_key->with([](std::optional<base::SecretBytes>& k) { return k.has_value(); });
            ASSERT_TRUE(in_cell);
            EXPECT_FALSE(*in_cell);
            ASSERT_EQ(held.size(), 2u);
            held.back()();
        }
        ASSERT_EQ(reader.wait_for(kLateGroupKeyLimit), std::future_status::ready);
        (void)reader.get();

        auto left = state.get_group_key();
        EXPECT_EQ(left.has_value(), c.key_left);
        if (left && c.key_of) {
            EXPECT_TRUE(base::ct_equal(*left, expected_group_key(*c.key_of)));
        } else if (left) {
            EXPECT_TRUE(base::ct_equal(*left, base::SecretBytes(32, 7)));
        }
        ASSERT_TRUE(state.clear_keys());
    }
}

// The group key's worker starts once the unlock's own steps are done, never beside them; a
// wrong password starts none.
TEST_F(LateGroupKey, StartsAfterTheUnlocksOwnSteps) {
    std::vector<std::string> order;
    services.app_data_dir = [&] {
        order.push_back("unlock's steps");
        return std::optional<fs::path>(app_data.path() / "app");
    };
    services.spawn_group_key = [&](std::function<void()> f) {
        order.push_back("group key worker");
        held.push_back(std::move(f));
    };

    auto wrong = unlock_with_password(state, base::SecretString("not the password"), dir.path().string(), services);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(order.empty());

    unlock(dir);
    EXPECT_EQ(order, (std::vector<std::string>{"unlock's steps", "group key worker"}));
    ASSERT_EQ(held.size(), 1u);
    held.front()();
    auto key = state.get_group_key();
    ASSERT_TRUE(key);
    EXPECT_TRUE(base::ct_equal(*key, expected_group_key(dir)));
}

}  // namespace
}  // namespace nuvrel::vault::late_group_key_test_detail
