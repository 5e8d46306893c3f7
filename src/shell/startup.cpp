/*
 * Performs the parts of a desktop start that need no window, and uses a marker file to learn
 * whether the previous start got through. recover_webview_data has to run before setup_app: the
 * first creates the marker, the second removes it once the logger and tray are up. A marker found
 * by the next recovery therefore means the set-up was not reached or failed early, and the web
 * data is deleted. setup_app then picks the last vault or the default one and starts the services
 * its settings enable.
 */
#include "shell/startup.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "vault/settings.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nuvrel_lib";

// symlink_status looks at the link itself, so a link whose target is gone still counts as present.
bool exists_entry(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

}  // namespace

fs::path webview_data_dir(const fs::path& app_data_dir) {
    return app_data_dir / "EBWebView";
}
fs::path webview_crash_marker(const fs::path& app_data_dir) {
    return app_data_dir / ".webview2-crash-marker";
}

void recover_webview_data(const fs::path& app_data_dir) {
    const auto data = webview_data_dir(app_data_dir);
    const auto marker = webview_crash_marker(app_data_dir);
    // Without a data folder there is nothing to clear, so no marker is written and a failed first
    // start has no effect on the next.
    if (!exists_entry(data)) return;
    if (!exists_entry(marker)) {
        if (auto made = base::create_new_file(marker); !made)
            std::fprintf(stderr, "Nuvrel: failed to write the WebView2 crash marker: %s\n",
                         made.error().to_string().c_str());
        return;
    }
    // Example: start one creates the marker and dies, start two finds it and deletes both data and
    // marker. Start two leaves no new marker, so another clearing takes a further marked start
    // that fails.
    std::fputs("Nuvrel: clearing corrupted WebView2 data after repeated crash\n", stderr);
    std::error_code ec;
    fs::remove_all(data, ec);
    if (ec) std::fprintf(stderr, "Nuvrel: failed to clear WebView2 data: %s\n", ec.message().c_str());
    fs::remove(marker, ec);
}

void clear_webview_crash_marker(const fs::path& app_data_dir) {
    std::error_code ec;
    fs::remove(webview_crash_marker(app_data_dir), ec);
}

std::optional<std::string> read_last_vault(const fs::path& app_config_dir) {
    std::ifstream in(app_config_dir / "last-vault.txt", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = s.str();
    if (!base::utf8::is_valid(text)) return std::nullopt;
    // An editor's final line break does no harm: "/home/me/notes\n" is checked and returned as
    // "/home/me/notes".
    std::string trimmed(base::utf8::trim(text));
    if (trimmed.empty()) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(trimmed) / ".securenotes" / "config.json", ec)) return std::nullopt;
    return trimmed;
}

std::expected<void, std::string> setup_app(const SetupFolders& folders) {
    const fs::path logs = folders.app_data_dir / "logs";
    base::log::set_level(base::log::Level::Info);
    for (const char* t : {"xapian", "xapian::indexer", "xapian::directory"})
        base::log::set_target_level(t, base::log::Level::Warn);
    // A logger or tray failure returns before the marker is removed, so the next start still finds
    // it.
    if (auto r = base::log::init(&logs, true); !r) return std::unexpected(r.error().to_string());
    if (folders.build_tray) NUVREL_CHECK(folders.build_tray());

    base::log::info(kTarget, "Nuvrel v4.2.0 started");
    clear_webview_crash_marker(folders.app_data_dir);

    std::optional<std::string> last;
    if (folders.app_config_dir) last = read_last_vault(*folders.app_config_dir);
    const fs::path vault_dir = last ? fs::path(*last) : fs::path(vault::default_vault_dir());
    // No vault at the chosen place is a normal outcome: set-up succeeds and no service is started.
    if (!exists_entry(vault_dir / ".securenotes" / "config.json")) return {};

    const vault::VaultConfig cfg = vault::read_config(vault_dir);
    if (cfg.local_api_enabled.value_or(false)) {
        if (folders.spawn_local_api) {
            folders.spawn_local_api(cfg.local_api_port);
            base::log::info(kTarget, "Local API auto-starting on port {} (app launch)", cfg.local_api_port);
        } else {
            base::log::error(kTarget,
                             "Local API auto-start on launch failed: the local API is not available in this build");
        }
    }
    if (cfg.ssh_agent_enabled.value_or(false)) {
        // A host without a launcher yields the same error type as a failed launch, so one check
        // logs both and the start goes on.
        auto r = folders.launch_ssh_agent ? folders.launch_ssh_agent()
                                          : std::expected<std::string, std::string>(
                                                std::unexpected("the SSH agent is not available in this build"));
        if (!r) base::log::error(kTarget, "SSH agent auto-start on launch failed: {}", r.error());
    }
    return {};
}

}  // namespace nuvrel::shell
