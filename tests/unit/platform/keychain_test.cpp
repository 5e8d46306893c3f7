// The keychain layer against a real Secret Service (gnome-keyring-daemon in this D-Bus session),
// and its answer when no Secret Service can be reached.
#include "platform/keychain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/memory_keychain.hpp"
#include "support/run_command.hpp"
#include "support/wait.hpp"

namespace nuvrel::platform {
namespace {

using nuvrel::testing::run_command;
using nuvrel::testing::shell_quote;

class SecretServiceTest : public ::testing::Test {
protected:
    // Empty when an entry can be stored and removed, else the store's message.
    static std::string store_problem() {
        Keychain& kc = secret_service_keychain();
        if (auto s = kc.set("nuvrel-test-probe", "x"); !s) return s.error().message;
        if (auto r = kc.remove("nuvrel-test-probe"); !r) return r.error().message;
        return {};
    }
    static bool store_works() { return store_problem().empty(); }
    static void SetUpTestSuite() {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus) return;
        bus_ = true;
        // Test processes on one bus may start together: one at a time decides about the daemon.
        const auto folder = std::filesystem::temp_directory_path() /
                            ("nuvrel-keyring-" + std::to_string(std::hash<std::string>{}(bus)));
        std::filesystem::create_directories(folder);
        const int lock_fd = ::open((folder.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);
        set_up_daemon(bus, folder);
        if (lock_fd >= 0) ::close(lock_fd);
    }
    static void set_up_daemon(const char* bus, const std::filesystem::path& folder) {
        // Each test may run in a process of its own on the same bus: a daemon that an earlier one
        // started is used as it is. Asking the store itself would start one without a keyring.
        const bool running = name_owned();
        if (running) {
            const std::string problem = store_problem();
            if (problem.empty()) {
                started_ = true;
                return;
            }
            // A daemon started on demand by an earlier client has no keyring at all and cannot be
            // given one from here: take its place. A locked keyring is left to its owner.
            if (problem != "the keychain has no default collection") {
                why_ = problem;
                return;
            }
        }
        // A login keyring with a throw-away password, in folders named after this bus so that
        // later processes reach the same daemon (the bus session ends it).
        std::filesystem::create_directories(folder / "data");
        std::filesystem::create_directories(folder / "run");
        std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
        std::string command = "printf %s keyring-test-pw | XDG_DATA_HOME=" + shell_quote((folder / "data").string());
        if (!std::getenv("XDG_RUNTIME_DIR")) command += " XDG_RUNTIME_DIR=" + shell_quote((folder / "run").string());
        command += running ? " gnome-keyring-daemon --replace" : " gnome-keyring-daemon";
        auto r = run_command(command + " --unlock --components=secrets >/dev/null 2>&1");
        if (r.exit_code != 0) {
            why_ = "gnome-keyring-daemon failed";
            return;
        }
        // This process may still hold a session with the daemon just replaced.
        secret_service_disconnect();
        // The daemon registers on the bus shortly after it returns. Asking the store before that
        // would have the bus start a second daemon without a keyring, so wait for the name first.
        // Each look is a bus round trip: a tenth of a second apart, for a minute on a loaded machine.
        nuvrel::testing::wait_until(name_owned, std::chrono::seconds(60), std::chrono::milliseconds(100));
        started_ = nuvrel::testing::wait_until(store_works, std::chrono::seconds(60), std::chrono::milliseconds(100));
        if (!started_) why_ = store_problem();
    }
    static bool name_owned() {
        auto owner = run_command(
            "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
            "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null");
        return owner.out.find("true") != std::string::npos;
    }
    void SetUp() override {
        if (!bus_) GTEST_SKIP() << "no D-Bus session bus";
        ASSERT_TRUE(started_) << "no usable Secret Service: " << why_;
    }
    static inline bool bus_ = false;
    static inline bool started_ = false;
    static inline std::string why_;
};

TEST_F(SecretServiceTest, StoresReplacesAndDeletesOneSecretPerEntryName) {
    Keychain& kc = secret_service_keychain();
    const std::string a = "nuvrel-test.roundtrip-a", b = "nuvrel-test.roundtrip-b";
    auto first = kc.set(a, "first value");
    ASSERT_TRUE(first) << first.error().message;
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
    auto stored = kc.set("nuvrel-test.attrs", "QUJD");
    ASSERT_TRUE(stored) << stored.error().message;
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
    nuvrel::testing::MemoryKeychain kc;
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
