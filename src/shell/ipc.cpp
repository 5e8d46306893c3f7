#include "shell/ipc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "commands/dispatcher.hpp"

namespace nuvrel::shell {
namespace {

using commands::Reply;
using nlohmann::json;

// The one capability of window "main": the framework's and the plugins' commands it may call.
constexpr auto kGranted = std::to_array<std::string_view>({
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:app|framework_version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|close",
    "plugin:window|destroy",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|maximize",
    "plugin:window|minimize",
    "plugin:window|set_fullscreen",
    "plugin:window|set_position",
    "plugin:window|set_size",
    "plugin:window|unmaximize",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:clipboard-manager|read_text",
    "plugin:clipboard-manager|write_text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
});

Reply json_reply(const json& v) {
    return Reply::success(v.dump());
}

}  // namespace

std::expected<IpcRequest, std::string> parse_ipc_message(std::string_view text) {
    if (text.size() > kMaxIpcMessageBytes) return std::unexpected(std::string("request too large"));
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(std::string("invalid IPC message"));
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_string()) return std::unexpected(std::string("invalid IPC message: no command"));
    IpcRequest r{cmd->get<std::string>(), commands::Arguments()};
    if (auto b = j.find("bytes"); b != j.end()) {
        if (!b->is_string()) return std::unexpected(std::string("invalid IPC message: bytes"));
        auto raw = base::base64_decode(b->get_ref<const std::string&>());
        if (!raw) return std::unexpected(std::string("invalid IPC message: bytes"));
        r.args = commands::Arguments::from_bytes(std::move(*raw));
        return r;
    }
    if (auto a = j.find("args"); a != j.end() && !a->is_null()) {
        auto parsed = commands::Arguments::from_json_text(a->dump());
        if (!parsed) return std::unexpected("invalid IPC message: " + parsed.error());
        r.args = std::move(*parsed);
    }
    return r;
}

std::string ipc_reply_text(const commands::Reply& reply) {
    std::string out = reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
    out += reply.json.empty() ? std::string_view("null") : std::string_view(reply.json);
    out += '}';
    return out;
}

bool is_builtin_command(std::string_view cmd) {
    return cmd.starts_with("plugin:");
}

Reply answer_builtin(std::string_view cmd, const commands::Arguments& args, WindowControl* window) {
    if (std::find(kGranted.begin(), kGranted.end(), cmd) == kGranted.end())
        return Reply::failure(fmt::format("{} not allowed on window \"main\"", cmd));
    if (cmd == "plugin:app|name") return json_reply("Nuvrel");
    if (cmd == "plugin:app|version") return json_reply(NUVREL_VERSION);
    if (cmd == "plugin:app|identifier") return json_reply(NUVREL_APP_ID);
    if (window && cmd.starts_with("plugin:window|")) {
        auto action = cmd.substr(std::string_view("plugin:window|").size());
        if (action == "minimize") {
            window->minimize();
        } else if (action == "maximize") {
            window->maximize();
        } else if (action == "unmaximize") {
            window->unmaximize();
        } else if (action == "internal_toggle_maximize") {
            window->toggle_maximize();
        } else if (action == "is_maximized") {
            return json_reply(window->is_maximized());
        } else if (action == "set_fullscreen") {
            const auto* j = args.json();
            bool on =
                j && j->is_object() && j->contains("value") && (*j)["value"].is_boolean() && (*j)["value"].get<bool>();
            window->set_fullscreen(on);
        } else if (action == "close" || action == "destroy") {
            window->close();
        } else {
            return Reply::failure(commands::not_available_text(cmd));
        }
        return Reply::success("null");
    }
    return Reply::failure(commands::not_available_text(cmd));
}

}  // namespace nuvrel::shell
