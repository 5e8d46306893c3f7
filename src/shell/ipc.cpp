#include "shell/ipc.hpp"

#include <algorithm>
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

std::string ascii_json_text(std::string text) {
    const auto wide = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
    auto at = std::find_if(text.begin(), text.end(), wide);
    if (at == text.end()) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 64);
    const auto escape = [&](unsigned u) {
        static constexpr char kHex[] = "0123456789abcdef";
        const char e[6] = {'\\', 'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
        out.append(e, sizeof e);
    };
    auto from = text.begin();
    while (at != text.end()) {
        out.append(from, at);
        const auto* p = reinterpret_cast<const unsigned char*>(&*at);
        const auto left = text.end() - at;
        const unsigned c = p[0];
        const int n = c >= 0xf8 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        unsigned cp = n ? c & (0x7fu >> n) : 0;
        bool whole = n > 0 && left >= n;
        for (int i = 1; whole && i < n; ++i) {
            whole = (p[i] & 0xc0) == 0x80;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        if (!whole) {  // not UTF-8, which the replies never hold: passed on as it is
            out += *at;
            from = at + 1;
        } else {
            if (cp >= 0x10000) {
                escape(0xd800 + ((cp - 0x10000) >> 10));
                escape(0xdc00 + ((cp - 0x10000) & 0x3ff));
            } else {
                escape(cp);
            }
            from = at + n;
        }
        at = std::find_if(from, text.end(), wide);
    }
    out.append(from, text.end());
    return out;
}

}  // namespace nuvrel::shell
