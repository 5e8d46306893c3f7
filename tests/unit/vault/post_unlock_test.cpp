// The record of the last vault opened: written whole, and a failure said in the log.
#include "vault/post_unlock.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
namespace nt = nuvrel::testing;

namespace {

// The warnings logged so far, as "target message".
std::vector<std::string> warnings(const nt::LogCapture& logs) {
    return logs.targeted(base::log::Level::Warn);
}

TEST(LastVault, IsWrittenWholeAndAFailureIsLogged) {
    nt::TempDir t;
    const fs::path app = t / "app";
    {
        nt::LogCapture logs;
        vault::write_last_vault(app, t / "first");
        vault::write_last_vault(app, t / "second vault");
        EXPECT_TRUE(warnings(logs).empty());
    }
    EXPECT_EQ(nt::slurp(app / "last-vault.txt"), (t / "second vault").string());
    EXPECT_EQ(std::distance(fs::directory_iterator(app), fs::directory_iterator()), 1);

    const std::string want = "nuvrel_lib::commands::crypto [vault] Could not record the last vault: ";
    {
        nt::LogCapture logs;
        nt::ScopedWriteFault fault(nt::WriteFault::Fail, ENOSPC);
        vault::write_last_vault(app, t / "third");
        const auto lines = warnings(logs);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], want + "No space left on device (os error 28)");
    }
    EXPECT_EQ(nt::slurp(app / "last-vault.txt"), (t / "second vault").string());
    {
        // The folder cannot be made: a file stands in its place.
        nt::spit(t / "blocked", "");
        nt::LogCapture logs;
        vault::write_last_vault(t / "blocked", t / "first");
        const auto lines = warnings(logs);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(want)) << lines[0];
    }
}

}  // namespace
