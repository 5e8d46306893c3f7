#pragma once
// The messages of the front end's transport: {"cmd": NAME, "args": VALUE} or
// {"cmd": NAME, "bytes": BASE64} in, {"ok": BOOL, "value": VALUE} out; the same in the window
// and on the dev host. Names beginning "plugin:" are the window framework's own commands.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "commands/invocation.hpp"

namespace nuvrel::shell {

// A 64 MiB image sent as a JSON array of numbers still fits.
inline constexpr std::size_t kMaxIpcMessageBytes = 320u * 1024 * 1024;

struct IpcRequest {
    std::string cmd;
    commands::Arguments args;
};

// "request too large" above the limit; otherwise the reason the message is not one.
std::expected<IpcRequest, std::string> parse_ipc_message(std::string_view text);

std::string ipc_reply_text(const commands::Reply& reply);

// What the framework's window commands act on.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual void toggle_maximize() = 0;
    virtual bool is_maximized() = 0;
    virtual void set_fullscreen(bool on) = 0;
    virtual void close() = 0;
};

bool is_builtin_command(std::string_view cmd);
// Answers a "plugin:" command: refused when window "main" is not granted it, not available
// when granted but not carried by this build. `window` null: no window (dev host).
commands::Reply answer_builtin(std::string_view cmd, const commands::Arguments& args, WindowControl* window);

}  // namespace nuvrel::shell
