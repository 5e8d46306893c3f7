/*
 * Answers the "plugin:name|action" commands that the front end sends. `answer_builtin` checks the
 * grant list, splits the command and routes it to one of the services passed in, any of which may
 * be null. The helpers before it turn loosely typed JSON arguments into dialog requests, window
 * extents and ids, and turn results back into JSON replies. A command can be granted and still
 * have no handler, in which case it gets the not-available failure.
 */
#include "shell/builtins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "commands/dispatcher.hpp"
#include "updater/updater.hpp"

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

// The plain `json` type sorts object keys, so this serves scalars and lists; objects whose key
// order matters go through `ordered_reply`.
Reply json_reply(const json& v) {
    return Reply::success(base::json::compact(v));
}

// Lets the callers look up keys without checking for missing arguments first. The fallback is
// static because a reference is returned; otherwise the result points into `args`, which must
// outlive it.
const json& object_args(const commands::Arguments& args) {
    static const json empty = json::object();
    const json* j = args.json();
    return j && j->is_object() ? *j : empty;
}

// A value of the wrong type is treated like a missing one and gives the fallback.
std::string text_of(const json& j, const char* key, std::string fallback = {}) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a JSON true counts: 1, "true" and a missing key all give false.
bool flag_of(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Accepts one string or a list of them. Elements that are not strings are skipped, and any other
// value gives an empty list.
std::vector<std::string> labels_of(const json& v) {
    std::vector<std::string> out;
    if (v.is_string()) {
        out.push_back(v.get<std::string>());
    } else if (v.is_array()) {
        for (const auto& e : v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

// The button sets the front end names: "Ok", "OkCancel", "YesNo", "YesNoCancel", or one of them
// with its own labels ({"OkCancelCustom": ["Delete", "Keep"]}).
MessageDialog message_dialog_of(const json& a) {
    // Starts with no buttons; the steps below fill them in, and an empty list at the end means
    // that no usable set was named.
    MessageDialog d{text_of(a, "title", "Nuvrel"), text_of(a, "message"), text_of(a, "kind", "info"), {}};
    const std::string ok = text_of(a, "okLabel"), cancel = text_of(a, "cancelLabel");
    if (auto b = a.find("buttons"); b != a.end()) {
        if (b->is_string()) {
            // "Ok" and unknown names match nothing here and are left to the default below.
            const auto s = b->get<std::string>();
            if (s == "OkCancel") d.buttons = {"Ok", "Cancel"};
            if (s == "YesNo") d.buttons = {"Yes", "No"};
            if (s == "YesNoCancel") d.buttons = {"Yes", "No", "Cancel"};
        } else if (b->is_object() && !b->empty()) {
            // Takes the first member's value without looking at its name, so {"OkCancelCustom":
            // ["Delete", "Keep"]} gives the buttons Delete and Keep. The emptiness test before it
            // is needed because `begin()` of an empty object has no value.
            d.buttons = labels_of(b->begin().value());
        }
    }
    // `okLabel` and `cancelLabel` count only when `buttons` gave nothing: "Save" and "Discard"
    // then make two buttons, and neither label makes a single "Ok". The dialog therefore has at
    // least one button.
    if (d.buttons.empty()) {
        d.buttons.push_back(ok.empty() ? "Ok" : ok);
        if (!cancel.empty()) d.buttons.push_back(cancel);
    }
    return d;
}

FileDialog file_dialog_of(const json& args, bool save) {
    // The settings may sit under "options" or directly in the arguments. `contains` has to come
    // first, because indexing a const object with a missing key is undefined.
    const json& a = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    FileDialog d;
    d.save = save;
    // A save dialog ignores both flags, whatever the arguments say.
    d.multiple = !save && flag_of(a, "multiple");
    d.directory = !save && flag_of(a, "directory");
    d.title = text_of(a, "title");
    d.default_path = text_of(a, "defaultPath");
    // A filter without "extensions" is kept with an empty list, since the null default yields no
    // labels. Entries that are not objects are dropped.
    if (auto f = a.find("filters"); f != a.end() && f->is_array())
        for (const auto& e : *f)
            if (e.is_object()) d.filters.emplace_back(text_of(e, "name"), labels_of(e.value("extensions", json())));
    return d;
}

// A negative or fractional number gives none. The bound is tested at 64 bits before narrowing,
// because 4294967296 would otherwise turn into 0.
std::optional<std::uint32_t> rid_of(const json& a) {
    auto it = a.find("rid");
    if (it == a.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    return it->get<std::uint32_t>();
}

// A call without a result still has to answer with JSON, hence the literal null.
Reply from(const std::expected<void, std::string>& r) {
    return r ? Reply::success("null") : Reply::failure(r.error());
}

using ordered = nlohmann::ordered_json;

Reply ordered_reply(const ordered& v) {
    return Reply::success(base::json::compact(v));
}

// The ordered type keeps width first; the plain one would sort height before it.
ordered size_json(PhysicalSize s) {
    return {{"width", s.width}, {"height", s.height}};
}
ordered position_json(PhysicalPosition p) {
    return {{"x", p.x}, {"y", p.y}};
}
// No monitor becomes a JSON null, and so does the name of a monitor that has none.
ordered monitor_json(const std::optional<MonitorInfo>& m) {
    if (!m) return nullptr;
    return {{"name", m->name ? ordered(*m->name) : ordered(nullptr)},
            {"size", size_json(m->size)},
            {"position", position_json(m->position)},
            {"scaleFactor", m->scale_factor}};
}

// Bounds every value so the pixel arithmetic after it stays well inside an int.
constexpr double kMaxExtent = 1 << 24;

// {"value": {"Logical": {W: .., H: ..}}} or {"value": {"Physical": {..}}}; physical values are whole pixels.
std::optional<WindowExtent> extent_of(const json& a, const char* first, const char* second, bool positive) {
    // Exactly one member is required, so its key alone says which unit the numbers are in.
    auto v = a.find("value");
    if (v == a.end() || !v->is_object() || v->size() != 1) return std::nullopt;
    const std::string& kind = v->begin().key();
    const json& body = v->begin().value();
    if ((kind != "Logical" && kind != "Physical") || !body.is_object()) return std::nullopt;
    WindowExtent e{kind == "Physical", 0, 0};
    // Each key is paired with a pointer to the member it fills, so both numbers pass through the
    // same checks.
    for (auto [key, out] : {std::pair{first, &e.a}, std::pair{second, &e.b}}) {
        auto it = body.find(key);
        // Under "Physical" 800 passes but 800.0 does not, because the parser keeps the latter as a
        // floating-point number. "Logical" takes either.
        if (it == body.end() || !it->is_number() || (e.physical && !it->is_number_integer())) return std::nullopt;
        const double d = it->get<double>();
        // Sizes must be at least 1, while positions may be negative. Either way the magnitude may
        // not exceed 16777216.
        if (!std::isfinite(d) || std::fabs(d) > kMaxExtent || (positive && d < 1)) return std::nullopt;
        *out = d;
    }
    return e;
}

// The two setters come first because they need a parsed argument. Queries return their own JSON,
// while the plain actions fall through to the shared null at the end. Granted names without a
// branch, such as "theme", end in the not-available failure.
Reply window_command(std::string_view action, const json& a, WindowControl& window, std::string_view cmd) {
    if (action == "set_size" || action == "set_position") {
        const bool size = action == "set_size";
        auto e = size ? extent_of(a, "width", "height", true) : extent_of(a, "x", "y", false);
        if (!e)
            return Reply::failure(fmt::format(
                "invalid args `value` for command `{}`: expected {{\"Logical\"|\"Physical\": {{\"{}\", \"{}\"}}}}",
                action, size ? "width" : "x", size ? "height" : "y"));
        size ? window.set_size(*e) : window.set_position(*e);
        return Reply::success("null");
    }
    if (action == "scale_factor") return ordered_reply(window.scale_factor());
    if (action == "inner_size") return ordered_reply(size_json(window.inner_size()));
    if (action == "outer_size") return ordered_reply(size_json(window.outer_size()));
    if (action == "inner_position") return ordered_reply(position_json(window.inner_position()));
    if (action == "outer_position") return ordered_reply(position_json(window.outer_position()));
    if (action == "current_monitor") return ordered_reply(monitor_json(window.current_monitor()));
    if (action == "primary_monitor") return ordered_reply(monitor_json(window.primary_monitor()));
    if (action == "available_monitors") {
        // Created as an array so that an empty monitor list is answered as [] and not as null.
        ordered out = ordered::array();
        for (const auto& m : window.monitors()) out.push_back(monitor_json(m));
        return ordered_reply(out);
    }
    if (action == "minimize") {
        window.minimize();
    } else if (action == "maximize") {
        window.maximize();
    } else if (action == "unmaximize") {
        window.unmaximize();
    } else if (action == "internal_toggle_maximize") {
        window.toggle_maximize();
    } else if (action == "is_maximized") {
        return json_reply(window.is_maximized());
    } else if (action == "set_fullscreen") {
        // A missing or non-boolean "value" counts as false and so leaves full screen.
        window.set_fullscreen(flag_of(a, "value"));
    } else if (action == "close") {
        window.close();
    } else if (action == "destroy") {
        window.destroy();
    } else {
        return Reply::failure(commands::not_available_text(cmd));
    }
    return Reply::success("null");
}

// Registrations only: every event reaches the page anyway; the window needs to know who listens.
Reply event_command(std::string_view action, const json& a, WindowControl& window, std::string_view cmd) {
    if (action == "listen") {
        auto event = a.find("event");
        if (event == a.end() || !event->is_string())
            return Reply::failure("invalid args `event` for command `listen`: missing or not a string");
        // The reply is the value `add_listener` returned, and "unlisten" expects an id back as
        // `eventId`.
        return json_reply(window.add_listener(event->get<std::string>()));
    }
    if (action == "unlisten") {
        auto id = a.find("eventId");
        // The same range rule as in `rid_of`: the id must be an unsigned integer that fits 32 bits
        // before it is narrowed.
        if (id == a.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > UINT32_MAX)
            return Reply::failure("invalid args `eventId` for command `unlisten`: missing or not a number");
        window.remove_listener(id->get<std::uint32_t>());
        return Reply::success("null");
    }
    // "emit" and "emit_to" are granted but have no branch here, so they end in this failure.
    return Reply::failure(commands::not_available_text(cmd));
}

// "check" is handled before the rid is read because it is the call that hands one out; the other
// actions need it.
Reply updater_command(std::string_view action, const json& a, updater::Updater& u) {
    if (action == "check") {
        auto r = u.check();
        if (!r) return Reply::failure(r.error());
        // Three outcomes are kept apart: a failed check is an error, no update is null, and an
        // update is an object.
        if (!*r) return Reply::success("null");
        const auto& m = (*r)->manifest;
        // The front end passes this `rid` back to download or install the update.
        nlohmann::ordered_json out = {{"rid", (*r)->rid},     {"currentVersion", (*r)->current_version},
                                      {"version", m.version}, {"date", m.pub_date},
                                      {"body", m.notes},      {"rawJson", json::parse(m.raw_json, nullptr, false)}};
        return Reply::success(base::json::compact(out));
    }
    auto rid = rid_of(a);
    if (!rid) return Reply::failure("invalid args `rid` for command `" + std::string(action) + "`");
    if (action == "download") return from(u.download(*rid));
    if (action == "install") return from(u.install(*rid));
    // Of the granted updater actions only "download_and_install" gets this far. The install runs
    // only after the download succeeded, and with the same rid.
    if (auto d = u.download(*rid); !d) return Reply::failure(d.error());
    return from(u.install(*rid));
}

}  // namespace

// Looks at the prefix alone; whether the command exists or is granted is settled in
// `answer_builtin`.
bool is_builtin_command(std::string_view cmd) {
    return cmd.starts_with("plugin:");
}

// Exact, case-sensitive comparison with no wildcards, so each new command needs its own entry in
// the list.
bool is_granted(std::string_view cmd) {
    return std::find(kGranted.begin(), kGranted.end(), cmd) != kGranted.end();
}

bool opener_url_allowed(std::string_view url) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
        if (url.starts_with(prefix)) return true;
    return false;
}

Reply answer_builtin(std::string_view cmd, const commands::Arguments& args, const BuiltinServices& s) {
    // This must stay ahead of the split below: each granted name starts with "plugin:" and
    // contains a bar, so `find` cannot fail afterwards.
    if (!is_granted(cmd)) return Reply::failure(fmt::format("{} not allowed on window \"main\"", cmd));
    const auto bar = cmd.find('|');
    // 7 is the length of "plugin:". In "plugin:window|set_size" the bar is at 13, so the plugin is
    // the 6 characters "window" and the action is "set_size".
    const std::string_view plugin = cmd.substr(7, bar - 7), action = cmd.substr(bar + 1);
    const json& a = object_args(args);
    // Shared by the branches below for a null service and for actions they do not handle.
    const Reply unavailable = Reply::failure(commands::not_available_text(cmd));

    if (plugin == "app") {
        if (action == "name") return json_reply("Nuvrel");
        if (action == "version") return json_reply(NUVREL_VERSION);
        if (action == "identifier") return json_reply(NUVREL_APP_ID);
        return unavailable;
    }
    if (plugin == "window") return s.window ? window_command(action, a, *s.window, cmd) : unavailable;
    if (plugin == "event") return s.window ? event_command(action, a, *s.window, cmd) : unavailable;
    if (plugin == "dialog") {
        if (!s.dialogs) return unavailable;
        if (action == "message") return json_reply(s.dialogs->message(message_dialog_of(a)));
        // Both "open" and "save" arrive here; only the flag differs.
        auto chosen = s.dialogs->choose(file_dialog_of(a, action == "save"));
        // No result and an empty list both answer null, which also makes `front()` below valid.
        if (!chosen || chosen->empty()) return Reply::success("null");
        // The reply's shape follows the request and not the number of files: with "multiple" set,
        // one chosen file still comes back as a list of one.
        if (action == "open" && flag_of(a.contains("options") ? a["options"] : a, "multiple"))
            return json_reply(*chosen);
        return json_reply(chosen->front());
    }
    if (plugin == "clipboard-manager") {
        if (!s.clipboard) return unavailable;
        if (action == "read_text") {
            auto t = s.clipboard->read_text();
            return t ? json_reply(*t) : Reply::failure(t.error());
        }
        // Only "write_text" is left at this point, since the grant list holds just two clipboard
        // commands.
        auto text = a.find("text");
        if (text == a.end() || !text->is_string())
            return Reply::failure("invalid args `text` for command `write_text`: missing or not a string");
        return from(s.clipboard->write_text(text->get<std::string>()));
    }
    if (plugin == "opener") {
        if (!s.opener) return unavailable;
        if (action == "open_url") {
            const std::string url = text_of(a, "url");
            // A missing "url" was read as an empty text, which matches no prefix and is refused
            // here too.
            if (!opener_url_allowed(url)) return Reply::failure(fmt::format("Not allowed to open url {}", url));
            return from(s.opener->open_url(url));
        }
        // "paths" may be a list or a single string; "path" is consulted only when that yields
        // nothing.
        std::vector<std::string> paths = labels_of(a.value("paths", json()));
        if (paths.empty() && a.contains("path")) paths = labels_of(a["path"]);
        if (paths.empty()) return Reply::failure("invalid args `paths` for command `reveal_item_in_dir`");
        // Stops at the first failure, so paths before it have already been revealed when the error
        // is returned.
        for (const auto& p : paths)
            if (auto r = s.opener->reveal(p); !r) return Reply::failure(r.error());
        return Reply::success("null");
    }
    if (plugin == "process") {
        if (!s.process) return unavailable;
        if (action == "exit") {
            auto code = a.find("code");
            // A missing or non-integer "code" means exit status 0.
            s.process->exit(code != a.end() && code->is_number_integer() ? code->get<int>() : 0);
            return Reply::success("null");
        }
        return from(s.process->restart());
    }
    if (plugin == "updater") return s.updater ? updater_command(action, a, *s.updater) : unavailable;
    // Granted commands of plugins without a branch above, such as menu, tray and path, end here.
    return unavailable;
}

}  // namespace nuvrel::shell
