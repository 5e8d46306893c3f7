#pragma once
// The tray entry: an indicator with the four-item menu, built once on the main thread.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace nuvrel::shell {

struct TrayActions {
    std::function<void()> open;  // show, un-minimise and focus window "main"
    std::function<void()> lock;  // "vault-lock-requested" to the interface
    std::function<void()> quit;  // end with status 0
};

std::expected<void, std::string> build_tray(TrayActions actions);
// Ids other than "tray_open", "tray_lock" and "tray_quit" do nothing.
void handle_tray_menu(std::string_view id, const TrayActions& actions);

}  // namespace nuvrel::shell
