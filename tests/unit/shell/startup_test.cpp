// The last vault, the web view's crash recovery and the set-up step's log and launch choices.
#include "shell/startup.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault_config.hpp"

namespace {

using namespace nuvrel;
namespace fs = std::filesystem;

// Makes a folder count as a vault by writing a config under `.securenotes`. A flag left false is
// not written to the config object, so VaultConfig's own default stands for it. The folder comes
// back so that a caller can put its path straight into last-vault.txt.
fs::path make_vault(const fs::path& dir, bool api = false, bool agent = false) {
    fs::create_directories(dir / ".securenotes");
    vault::VaultConfig cfg;
    if (api) cfg.local_api_enabled = true;
    if (agent) cfg.ssh_agent_enabled = true;
    EXPECT_TRUE(vault::write_config(dir, cfg));
    return dir;
}

TEST(LastVault, ReadsTheTrimmedFolderWhileItIsAVault) {
    nuvrel::testing::TempDir t;
    const auto vault = make_vault(t / "vault").string();
    // A folder sits where the config file belongs. The "folder-config" case then shows that the
    // mere presence of the name config.json does not make a vault.
    fs::create_directories(t / "folder-config" / ".securenotes" / "config.json");
    fs::create_directories(t / "no-config");
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    // Trimming covers Unicode blanks too: U+3000 in front and U+00A0 behind are both stripped. The
    // byte 0xff is not valid UTF-8 and is no blank either, so that text names no vault.
    const std::vector<Case> cases = {
        {vault, vault},
        {vault + "\n", vault},
        {"  \t" + vault + "\r\n ", vault},
        {"\u3000" + vault + "\u00a0", vault},
        {"", std::nullopt},
        {" \n\t", std::nullopt},
        {(t / "gone").string(), std::nullopt},
        {(t / "no-config").string(), std::nullopt},
        {(t / "folder-config").string(), std::nullopt},
        {vault + "\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        nuvrel::testing::spit(t / "last-vault.txt", c.text);
        EXPECT_EQ(shell::read_last_vault(t.path()), c.want) << c.text;
    }
    // With no file at all the answer is the same as for an empty one: no vault, and no error to
    // handle.
    fs::remove(t / "last-vault.txt");
    EXPECT_EQ(shell::read_last_vault(t.path()), std::nullopt);
}

// The phases share one folder, and each starts from what the last one left, so their order
// matters. No data gives no marker; data alone gives a marker; data with a marker loses both.
TEST(WebViewRecovery, MarkerLife) {
    nuvrel::testing::TempDir t;
    const auto data = shell::webview_data_dir(t.path());
    const auto marker = shell::webview_crash_marker(t.path());
    EXPECT_EQ(data, t / "EBWebView");
    EXPECT_EQ(marker, t / ".webview2-crash-marker");

    // First start ever: nothing written.
    shell::recover_webview_data(t.path());
    EXPECT_FALSE(fs::exists(marker));

    // Data present, no marker: the start marks itself; the set-up step removes it.
    fs::create_directories(data / "storage");
    shell::recover_webview_data(t.path());
    EXPECT_TRUE(fs::exists(marker));
    // The marker is an empty file: its being there is the whole message.
    EXPECT_EQ(fs::file_size(marker), 0u);
    shell::clear_webview_crash_marker(t.path());
    EXPECT_FALSE(fs::exists(marker));
    shell::clear_webview_crash_marker(t.path());  // a missing marker is no failure

    // Marker left over: the data folder and the marker go.
    shell::recover_webview_data(t.path());
    ::testing::internal::CaptureStderr();
    // The call before this one set the marker and nothing cleared it, as when a start never
    // reaches the set-up step. This call therefore finds data and marker together. Capturing
    // begins after the first call, so only this one's message is compared.
    shell::recover_webview_data(t.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Nuvrel: clearing corrupted WebView2 data after repeated crash\n");
    EXPECT_FALSE(fs::exists(data));
    // The marker must not be made again here, or the next start would take the fresh data folder
    // for a crashed one and delete it.
    EXPECT_FALSE(fs::exists(marker));
}

TEST(WebViewRecovery, AMarkerThatCannotBeMadeIsSaidOnStandardError) {
    nuvrel::testing::TempDir t;
    // A folder with room below it for the data folder's name but not for the marker's.
    fs::path app = t.path();
    while (app.native().size() + 201 < 4080) app /= std::string(200, 'a');
    // Brings the path to exactly 4080 bytes. From a 20-byte temp path the loop stops at 4040, and
    // a slash with 39 letters fills the rest. "/EBWebView" then gives 4090, within Linux's limit
    // of 4095, while "/.webview2-crash-marker" gives 4103 and fails. Each part stays at 200 bytes
    // or fewer, below the usual limit of 255 for one name.
    app /= std::string(4080 - app.native().size() - 1, 'b');
    fs::create_directories(shell::webview_data_dir(app));
    ::testing::internal::CaptureStderr();
    shell::recover_webview_data(app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Nuvrel: failed to write the WebView2 crash marker: File name too long (os error 36)\n");
    // Failing to write the marker is no sign of a crash, so the data folder stays.
    EXPECT_TRUE(fs::exists(shell::webview_data_dir(app)));
}

std::mutex g_mutex;
std::vector<std::string> g_lines;
// Joins level, target and text with single spaces, so a test can compare a whole log line as one
// string. The lock keeps the vector sound if lines arrive from several threads.
void capture(base::log::Level l, std::string_view target, std::string_view message) {
    std::lock_guard lock(g_mutex);
    g_lines.push_back(std::string(base::log::level_name(l)) + " " + std::string(target) + " " + std::string(message));
}

class SetupStep : public ::testing::Test {
protected:
    void SetUp() override {
        // g_lines is global and outlives each test, so the lines of an earlier one are dropped
        // here.
        g_lines.clear();
        base::log::set_capture(&capture);
    }
    void TearDown() override {
        base::log::set_capture(nullptr);
        // setup_app points the logger at a folder inside t_. The logger is set anew here because
        // t_ is destroyed, with its folder, only after TearDown.
        base::log::init(nullptr, false);
    }
    nuvrel::testing::TempDir t_;
};

TEST_F(SetupStep, LogsTheStartRemovesTheMarkerAndReportsMissingServers) {
    fs::create_directories(t_ / "data");
    nuvrel::testing::spit(shell::webview_crash_marker(t_ / "data"), "");
    const auto vault = make_vault(t_ / "vault", true, true);
    fs::create_directories(t_ / "config");
    nuvrel::testing::spit(t_ / "config" / "last-vault.txt", vault.string());

    std::vector<std::uint16_t> started;
    // Only three members are given, so no agent launcher is set; that is what leads to the "not
    // available in this build" line. The callback records the port instead of opening a server.
    ASSERT_TRUE(shell::setup_app({t_ / "data", t_ / "config", [&](std::uint16_t p) { started.push_back(p); }}));
    EXPECT_FALSE(fs::exists(shell::webview_crash_marker(t_ / "data")));
    // make_vault turns the API on but names no port, so 9315 is used without the vault asking for
    // it.
    EXPECT_EQ(started, std::vector<std::uint16_t>{9315});
    // The order is part of the check: the start line, then the API, then the agent. The agent's
    // failure is logged, yet the step as a whole still succeeds.
    EXPECT_EQ(g_lines, (std::vector<std::string>{
                           "INFO nuvrel_lib Nuvrel v4.2.0 started",
                           "INFO nuvrel_lib Local API auto-starting on port 9315 (app launch)",
                           "ERROR nuvrel_lib SSH agent auto-start on launch failed: the SSH agent is not available in "
                           "this build",
                       }));
    // The file is read back right away, so lines still waiting to be written must reach it first.
    base::log::flush();
    EXPECT_NE(
        nuvrel::testing::slurp(t_ / "data" / "logs" / "nuvrel.log").find("][nuvrel_lib][INFO] Nuvrel v4.2.0 started\n"),
        std::string::npos);
    EXPECT_FALSE(fs::exists(t_ / "data" / "logs" / "Nuvrel.log"));
    // The search engine's targets are held to warnings.
    EXPECT_FALSE(base::log::enabled(base::log::Level::Info, "xapian::indexer"));
    // Info is refused for a target below "xapian" while Warn passes for "xapian" itself, so the
    // limit reaches nested targets and does not silence the engine.
    EXPECT_TRUE(base::log::enabled(base::log::Level::Warn, "xapian"));
}

TEST_F(SetupStep, TheAgentItsSettingsAskForIsStartedAndOnlyItsFailureLogged) {
    const auto vault = make_vault(t_ / "vault", false, true);
    fs::create_directories(t_ / "config");
    nuvrel::testing::spit(t_ / "config" / "last-vault.txt", vault.string());
    struct Case {
        std::expected<std::string, std::string> answer;
        std::vector<std::string> lines;
    };
    // A successful launch adds no line of its own. A failed one adds a single error line that ends
    // with the launcher's text unchanged.
    const std::vector<Case> cases = {
        {"/run/user/1000/nuvrel/ssh-agent.sock", {"INFO nuvrel_lib Nuvrel v4.2.0 started"}},
        {std::unexpected(std::string("cannot create pipe x: in use")),
         {"INFO nuvrel_lib Nuvrel v4.2.0 started",
          "ERROR nuvrel_lib SSH agent auto-start on launch failed: cannot create pipe x: in use"}},
    };
    for (const auto& c : cases) {
        g_lines.clear();
        int launches = 0;
        // The port callback stays empty because this vault leaves the local API off.
        shell::SetupFolders folders{t_ / "data", t_ / "config", {}, {}};
        folders.launch_ssh_agent = [&] {
            ++launches;
            return c.answer;
        };
        ASSERT_TRUE(shell::setup_app(folders));
        EXPECT_EQ(launches, 1);
        EXPECT_EQ(g_lines, c.lines);
    }
}

TEST_F(SetupStep, NoVaultStartsNothing) {
    fs::create_directories(t_ / "config");
    nuvrel::testing::spit(t_ / "config" / "last-vault.txt", (t_ / "nowhere").string());
    // The default folder is the documents folder's "Nuvrel"; point it at an empty place.
    setenv("XDG_CONFIG_HOME", (t_ / "config").c_str(), 1);
    // Without these two settings the fallback would look in the real home of whoever runs the
    // test, and a vault found there could start servers.
    setenv("HOME", (t_ / "home").c_str(), 1);
    ASSERT_TRUE(shell::setup_app({t_ / "data", t_ / "config", {}}));
    EXPECT_EQ(g_lines, (std::vector<std::string>{"INFO nuvrel_lib Nuvrel v4.2.0 started"}));
}

TEST_F(SetupStep, LoggerThatCannotOpenItsFolderFailsTheStep) {
    // A plain file at the data path means that no "logs" folder can be made below it.
    nuvrel::testing::spit(t_ / "data", "a file where the folder would be");
    auto r = shell::setup_app({t_ / "data", std::nullopt, {}});
    EXPECT_FALSE(r);
    // The logger fails before the start line is written, so nothing is captured either.
    EXPECT_TRUE(g_lines.empty());
}

}  // namespace
