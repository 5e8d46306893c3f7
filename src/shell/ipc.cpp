#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.hpp"
#include "commands/dispatcher.hpp"

namespace nuvrel::shell {
using nlohmann::json;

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

std::string ipc_reply_text(commands::Reply&& reply) {
    if (reply.json.empty()) return ipc_reply_text(std::as_const(reply));
    std::string out = std::move(reply.json);
    out.insert(0, reply.ok ? std::string_view(R"({"ok":true,"value":)") : std::string_view(R"({"ok":false,"value":)"));
    out += '}';
    return out;
}

}  // namespace nuvrel::shell
