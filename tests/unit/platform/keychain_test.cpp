// The keychain layer against a real Secret Service (gnome-keyring-daemon in this D-Bus session),
// and its answer when no Secret Service can be reached.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/keychain.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::platform {
namespace {

using nuvrel::testing::run_command;
using nuvrel::testing::shell_quote;

class SecretServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus) return;
        bus_ = true;
        store_ = new nuvrel::testing::TempDir("nuvrel-keyring");
        // A login keyring unlocked with a throw-away password, kept in a temporary data folder.
        std::string env = "XDG_DATA_HOME=" + shell_quote(store_->path().string());
        if (!std::getenv("XDG_RUNTIME_DIR")) env += " XDG_RUNTIME_DIR=" + shell_quote(store_->path().string());
        auto r = run_command("printf %s keyring-test-pw | " + env +
                             " gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
        started_ = r.exit_code == 0;
        // The daemon registers on the bus shortly after it returns.
        for (int i = 0; started_ && i < 50; ++i) {
            if (secret_service_keychain().get("nuvrel-test-probe")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    static void TearDownTestSuite() {
        delete store_;
        store_ = nullptr;
    }
    void SetUp() override {
        if (!bus_) GTEST_SKIP() << "no D-Bus session bus";
        ASSERT_TRUE(started_) << "gnome-keyring-daemon did not start";
    }
    static inline bool bus_ = false;
    static inline bool started_ = false;
    static inline nuvrel::testing::TempDir* store_ = nullptr;
};

TEST_F(SecretServiceTest, StoresReplacesAndDeletesOneSecretPerEntryName) {
    Keychain& kc = secret_service_keychain();
    const std::string a = "nuvrel-test.roundtrip-a", b = "nuvrel-test.roundtrip-b";
    ASSERT_TRUE(kc.set(a, "first value"));
    ASSERT_TRUE(kc.set(b, "other entry"));
    ASSERT_TRUE(kc.set(a, "second value"));  // replaces, does not add

    auto got = kc.get(a);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->view(), "second value");
    auto other = kc.get(b);
    ASSERT_TRUE(other && other->has_value());
    EXPECT_EQ((*other)->view(), "other entry");

    auto removed = kc.remove(a);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_TRUE(*removed);
    auto again = kc.remove(a);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    auto gone = kc.get(a);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(kc.remove(b));
}

TEST_F(SecretServiceTest, EntriesAreFiledUnderTheApplicationIdentifier) {
    Keychain& kc = secret_service_keychain();
    ASSERT_TRUE(kc.set("nuvrel-test.attrs", "QUJD"));
    // Another Secret Service client finds the entry by the two attributes alone.
    auto r = run_command(
        "/usr/bin/python3 -c \"import sys\n"
        "try:\n"
        "    import gi\n"
        "except ImportError:\n"
        "    sys.exit(77)\n"
        "gi.require_version('Secret', '1')\n"
        "from gi.repository import Secret\n"
        "print(Secret.password_lookup_sync(Secret.Schema.new('any', Secret.SchemaFlags.DONT_MATCH_NAME, "
        "{'service': Secret.SchemaAttributeType.STRING, 'entry': Secret.SchemaAttributeType.STRING}), "
        "{'service': '" NUVREL_APP_ID "', 'entry': 'nuvrel-test.attrs'}, None))\"");
    if (r.exit_code != 77) {
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "QUJD\n");
    }
    EXPECT_TRUE(kc.remove("nuvrel-test.attrs"));
}

TEST(SecretServiceUnreachable, EveryOperationAnswersTheStoresError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process whose session bus points nowhere.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nuvrel-bus", 1);
            Keychain& kc = secret_service_keychain();
            auto g = kc.get("x");
            auto s = kc.set("x", "y");
            auto d = kc.remove("x");
            bool all_failed = !g && !s && !d && !g.error().message.empty() && !s.error().message.empty();
            std::_Exit(all_failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(MemoryKeychainTest, BehavesLikeTheStoreAndFailsOnRequest) {
    MemoryKeychain kc;
    ASSERT_TRUE(kc.set("e", "v1"));
    ASSERT_TRUE(kc.set("e", "v2"));
    EXPECT_EQ(kc.size(), 1u);
    EXPECT_EQ((*kc.get("e"))->view(), "v2");
    EXPECT_TRUE(*kc.remove("e"));
    EXPECT_FALSE(*kc.remove("e"));
    kc.fail_with("store down");
    EXPECT_EQ(kc.get("e").error().message, "store down");
    EXPECT_EQ(kc.set("e", "v").error().message, "store down");
    EXPECT_EQ(kc.remove("e").error().message, "store down");
}

}  // namespace
}  // namespace nuvrel::platform
