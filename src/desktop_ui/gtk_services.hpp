#pragma once
// What the window offers the commands besides itself: native dialogs, the clipboard, the default
// handlers and the process, on GTK.
#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/builtins.hpp"

namespace nuvrel::shell {

// Native dialogs, the clipboard, the default handlers and the process; all on the main thread.
class GtkServices final : public DialogService, public ClipboardService, public OpenerService, public ProcessService {
public:
    GtkWindow* parent = nullptr;
    std::vector<std::string> argv;
    std::filesystem::path executable;
    std::function<void()> before_restart;

    std::string message(const MessageDialog& d) override;
    std::optional<std::vector<std::string>> choose(const FileDialog& d) override;

    std::expected<std::string, std::string> read_text() override;
    std::expected<void, std::string> write_text(const std::string& text) override;

    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<void, std::string> reveal(const std::string& path) override;

    void exit(int code) override;
    std::expected<void, std::string> restart() override;

private:
    static std::unexpected<std::string> gerror_text(GError* err);
};

}  // namespace nuvrel::shell
