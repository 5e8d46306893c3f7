// Either lock lets go of the page listings kept between calls.
#include <gtest/gtest.h>

#include <chrono>

#include "pages/listing.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "vault/lock.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::vault {
namespace {

TEST(LockKeptListing, EitherLockDropsTheKeptListings) {
    testing::TempDir dir("nuvrel-lock-listing");
    ASSERT_TRUE(testing::spit(dir.path() / "a.md",
                              "---\nid: a\ntitle: A\ncreated_at: 2026-01-01T00:00:00Z\n"
                              "updated_at: 2026-01-01T00:00:00Z\n---\nbody\n"));
    // Kept once its stamp has settled.
    const auto listed_and_kept = [&] {
        // The page was written a moment ago, so early listings may not be kept; the lambda lists
        // again every 20 ms until the count is 1, or gives up after 30 seconds.
        return testing::wait_until(
            [&] {
                (void)pages::list_vault_pages(dir.path());
                return pages::kept_listing_size(dir.path()) == 1;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(20));
    };
    VaultState vault;
    ASSERT_TRUE(listed_and_kept());
    lock_vault(vault);
    EXPECT_EQ(pages::kept_listing_size(dir.path()), 0u);

    // The first lock brought the count to 0, so a listing has to be kept afresh. Without this step
    // the zero after key_lock_vault would already hold and show nothing about that call.
    ASSERT_TRUE(listed_and_kept());
    KeyLockServices services;
    ASSERT_TRUE(key_lock_vault(vault, services));
    EXPECT_EQ(pages::kept_listing_size(dir.path()), 0u);
}

}  // namespace
}  // namespace nuvrel::vault
