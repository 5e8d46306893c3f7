#pragma once
// The window framework's own commands ("plugin:" names) that the front end may call: one grant
// check for window "main", then the services that carry them (window, dialogs, clipboard,
// opener, process, updater). A service left null is not part of the host.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/invocation.hpp"

namespace nuvrel::updater {
class Updater;
}

namespace nuvrel::shell {

// Window geometry in physical (device) pixels, as the front end reads it.
struct PhysicalPosition {
    std::int32_t x = 0, y = 0;
};
struct PhysicalSize {
    std::uint32_t width = 0, height = 0;
};
struct MonitorInfo {
    std::optional<std::string> name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1;
};
// A size or a position as the front end sends it, in logical or physical pixels.
struct WindowExtent {
    bool physical = false;
    double a = 0, b = 0;  // width and height, or x and y
};

// The page learns of a close request through this event and ends it with `destroy`.
inline constexpr std::string_view kCloseRequestedEvent = "nuvrel://close-requested";

class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual void toggle_maximize() = 0;
    virtual bool is_maximized() = 0;
    virtual void set_fullscreen(bool on) = 0;
    // Asks to close, as the window manager's close button does.
    virtual void close() = 0;
    virtual void destroy() = 0;
    virtual double scale_factor() = 0;
    virtual PhysicalSize inner_size() = 0;
    virtual PhysicalSize outer_size() = 0;
    virtual PhysicalPosition inner_position() = 0;
    virtual PhysicalPosition outer_position() = 0;
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual std::optional<MonitorInfo> current_monitor() = 0;
    virtual std::optional<MonitorInfo> primary_monitor() = 0;
    virtual void set_size(const WindowExtent& size) = 0;
    virtual void set_position(const WindowExtent& position) = 0;
    // The page's event listeners; a close request waits for the page only while it listens for it.
    virtual std::uint32_t add_listener(std::string event) = 0;
    virtual void remove_listener(std::uint32_t id) = 0;
};

struct MessageDialog {
    std::string title;
    std::string message;
    std::string kind;                  // "info", "warning" or "error"
    std::vector<std::string> buttons;  // labels, the accepting one first
};

struct FileDialog {
    bool save = false;
    bool multiple = false;
    bool directory = false;
    std::string title;
    std::string default_path;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

class DialogService {
public:
    virtual ~DialogService() = default;
    // The label of the button chosen; the last one (cancel) when the dialog is dismissed.
    virtual std::string message(const MessageDialog& d) = 0;
    // The chosen paths; none when cancelled.
    virtual std::optional<std::vector<std::string>> choose(const FileDialog& d) = 0;
};

class ClipboardService {
public:
    virtual ~ClipboardService() = default;
    virtual std::expected<std::string, std::string> read_text() = 0;
    virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
};

class OpenerService {
public:
    virtual ~OpenerService() = default;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    virtual std::expected<void, std::string> reveal(const std::string& path) = 0;
};

class ProcessService {
public:
    virtual ~ProcessService() = default;
    virtual void exit(int code) = 0;
    virtual std::expected<void, std::string> restart() = 0;
};

struct BuiltinServices {
    WindowControl* window = nullptr;
    DialogService* dialogs = nullptr;
    ClipboardService* clipboard = nullptr;
    OpenerService* opener = nullptr;
    ProcessService* process = nullptr;
    updater::Updater* updater = nullptr;
};

bool is_builtin_command(std::string_view cmd);
// Whether window "main" is granted the command.
bool is_granted(std::string_view cmd);
// The opener's scope: the whole URL matches "mailto:*", "tel:*", "http://*" or "https://*".
bool opener_url_allowed(std::string_view url);
// Answers a "plugin:" command: refused, naming it, when window "main" is not granted it; not
// available, naming it, when granted but not carried by the services given.
commands::Reply answer_builtin(std::string_view cmd, const commands::Arguments& args, const BuiltinServices& services);

}  // namespace nuvrel::shell
