// The record of the last vault opened: written whole, and a failure said in the log.
#include "vault/post_unlock.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

namespace fs = std::filesystem;
using namespace nuvrel;
namespace nt = nuvrel::testing;

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;
void capture(base::log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(g_mutex);
    if (level == base::log::Level::Warn) g_lines.push_back(std::string(target) + " " + std::string(message));
}
struct LogCapture {
    LogCapture() {
        g_lines.clear();
        base::log::set_capture(&capture);
    }
    ~LogCapture() { base::log::set_capture(nullptr); }
};

TEST(LastVault, IsWrittenWholeAndAFailureIsLogged) {
    nt::TempDir t;
    const fs::path app = t / "app";
    {
        LogCapture logs;
        vault::write_last_vault(app, t / "first");
        vault::write_last_vault(app, t / "second vault");
        EXPECT_TRUE(g_lines.empty());
    }
    EXPECT_EQ(nt::slurp(app / "last-vault.txt"), (t / "second vault").string());
    EXPECT_EQ(std::distance(fs::directory_iterator(app), fs::directory_iterator()), 1);

    const std::string want = "nuvrel_lib::commands::crypto [vault] Could not record the last vault: ";
    {
        LogCapture logs;
        nt::ScopedWriteFault fault(nt::WriteFault::Fail, ENOSPC);
        vault::write_last_vault(app, t / "third");
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0], want + "No space left on device (os error 28)");
    }
    EXPECT_EQ(nt::slurp(app / "last-vault.txt"), (t / "second vault").string());
    {
        // The folder cannot be made: a file stands in its place.
        nt::spit(t / "blocked", "");
        LogCapture logs;
        vault::write_last_vault(t / "blocked", t / "first");
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_TRUE(g_lines[0].starts_with(want)) << g_lines[0];
    }
}

}  // namespace
