#pragma once
// The messages of the front end's transport: {"cmd": NAME, "args": VALUE} or
// {"cmd": NAME, "bytes": BASE64} in, {"ok": BOOL, "value": VALUE} out; the same in the window
// and on the dev host. Names beginning "plugin:" are the window framework's own commands.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "commands/invocation.hpp"
#include "shell/builtins.hpp"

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
// The same text, built in the reply's own buffer: a listing of megabytes is not copied again.
std::string ipc_reply_text(commands::Reply&& reply);
// A JSON text with every character outside ASCII written as an escape: the same value once parsed,
// but one byte a character in the window's script engine, where a long reply parses twice as fast.
std::string ascii_json_text(std::string text);

}  // namespace nuvrel::shell
