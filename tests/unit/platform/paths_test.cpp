/*
 * Checks which folders the path functions choose for configuration, data, logs and documents, and
 * what they report as the home folder, device name and hostname. The answers depend on
 * process-wide environment variables, so each test that changes one does it through a local
 * ScopedEnv, and no other thread may use the environment meanwhile. Where folders matter, HOME
 * points at a temporary folder, which keeps the expected paths independent of the account running
 * the tests.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace nuvrel::platform;
using nuvrel::testing::TempDir;

namespace {

// Sets or unsets variables for one test and puts the old values back.
class ScopedEnv {
public:
    void set(const char* name, std::optional<std::string> value) {
        // Only the value from before the first change is kept. A test may set XDG_CONFIG_HOME
        // three times; saving on each call would make the destructor restore the test's own second
        // value.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // Copied into a string before the change below, since setenv or unsetenv may
            // invalidate the pointer from getenv.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Runs also when a failed ASSERT returns early from the test, so later tests in the process
    // see the old environment.
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // An empty optional means the variable was not set, which differs from set to an empty string.
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(Paths, XdgVariablesDecideTheFolders) {
    TempDir home;
    // Declared after the folder and so destroyed first: HOME is restored before the folder object
    // goes.
    ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(home_dir().value(), home.path());
    EXPECT_EQ(config_home().value(), home / ".config");
    EXPECT_EQ(app_config_dir().value(), home / ".config" / "app.nuvrel.desktop");
    EXPECT_EQ(app_data_dir().value(), home / ".local/share/app.nuvrel.desktop");
    EXPECT_EQ(logs_dir().value(), home / ".local/share/app.nuvrel.desktop/logs");
    EXPECT_EQ(documents_dir().value(), home / "Documents");

    env.set("XDG_CONFIG_HOME", "/elsewhere/cfg");
    env.set("XDG_DATA_HOME", "/elsewhere/data");
    EXPECT_EQ(app_config_dir().value(), fs::path("/elsewhere/cfg/app.nuvrel.desktop"));
    EXPECT_EQ(logs_dir().value(), fs::path("/elsewhere/data/app.nuvrel.desktop/logs"));

    // Relative values are not valid base folders and are ignored.
    env.set("XDG_CONFIG_HOME", "relative/cfg");
    // Set but empty counts as not set here, unlike HOSTNAME in the device name test.
    env.set("XDG_DATA_HOME", "");
    EXPECT_EQ(config_home().value(), home / ".config");
    EXPECT_EQ(data_home().value(), home / ".local/share");
    EXPECT_TRUE(fs::is_empty(home.path()));  // nothing was created
}

TEST(Paths, DocumentsFolderFromTheUserDirsFile) {
    TempDir home;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(home / ".config");
    auto write_dirs = [&](std::string_view text) {
        ASSERT_TRUE(nuvrel::base::atomic_write(home / ".config" / "user-dirs.dirs", text));
    };
    // A value must be closed by its quote and be absolute or begin with $HOME as a whole name, so
    // $HOMEWORK falls back to Documents. "$HOME/" must give the home folder without a trailing
    // slash, because path comparison tells the two apart. Of two assignments the last wins.
    const std::pair<std::string, fs::path> cases[] = {
        {"# generated\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home / "Dokumente"},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Quoted\\\" Docs\"\n", home / "My \"Quoted\" Docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home.path()},
        {"XDG_DOCUMENTS_DIR=\"relative\"\n", home / "Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOMEWORK\"\n", home / "Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", home / "Documents"},
        {"XDG_DOCUMENTS_DIRX=\"/no\"\n", home / "Documents"},
        {"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/second\"\n", "/second"},
    };
    for (const auto& [text, want] : cases) {
        write_dirs(text);
        EXPECT_EQ(documents_dir().value(), want) << text;
    }
    // The file is looked for in the configuration home that is in force.
    TempDir cfg;
    // This folder has no user-dirs.dirs. The one left in .config still names /second, so getting
    // the default shows that it is no longer read.
    env.set("XDG_CONFIG_HOME", cfg.path().string());
    EXPECT_EQ(documents_dir().value(), home / "Documents");
}

TEST(Paths, HomeFallsBackToThePasswordDatabase) {
    ScopedEnv env;
    env.set("HOME", std::nullopt);
    auto h = home_dir();
    ASSERT_TRUE(h);
    // The folder depends on the account running the test, so only its form is checked.
    EXPECT_TRUE(h->is_absolute());
}

TEST(DeviceName, FirstSourceThatAnswers) {
    TempDir dir;
    ScopedEnv env;
    auto file = dir / "hostname";
    // Both variables are set, so the result shows that COMPUTERNAME goes before HOSTNAME.
    env.set("COMPUTERNAME", "WORKSTATION");
    env.set("HOSTNAME", "ignored");
    EXPECT_EQ(device_name(file), "WORKSTATION");
    env.set("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(device_name(file), "ignored");
    env.set("HOSTNAME", "");
    EXPECT_EQ(device_name(file), "");  // set but empty counts
    env.set("HOSTNAME", std::nullopt);
    EXPECT_EQ(device_name(file), "Desktop");  // no file either
    // The file counts only once neither variable is set, and the whitespace around the name is
    // dropped.
    ASSERT_TRUE(nuvrel::base::atomic_write(file, std::string_view("  laptop\n")));
    EXPECT_EQ(device_name(file), "laptop");
}

TEST(Hostname, MatchesTheSystemTool) {
    auto h = hostname();
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->empty());
    auto r = nuvrel::testing::run_command("cat /proc/sys/kernel/hostname");
    ASSERT_EQ(r.exit_code, 0);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    EXPECT_EQ(*h, out);
}
