#include "shell/ipc.hpp"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "commands/dispatcher.hpp"
#include "platform/cpus.hpp"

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

namespace {

// The length of a character at `p` (`left` bytes there), and its code point; none when the
// bytes are not one whole UTF-8 character.
int utf8_char(const unsigned char* p, std::size_t left, unsigned& cp) {
    const unsigned c = p[0];
    const int n = c >= 0xf8 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (n == 0 || left < static_cast<std::size_t>(n)) return 0;
    cp = c & (0x7fu >> n);
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    return n;
}

// `in` with each character outside ASCII written as its escape, into `out` when given, else
// only counted: the escaped length.
std::size_t escape_ascii(std::string_view in, char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t size = 0;
    const auto put = [&](const char* p, std::size_t n) {
        if (out) std::memcpy(out + size, p, n);
        size += n;
    };
    const auto escape = [&](unsigned u) {
        const char e[6] = {'\\', 'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
        put(e, sizeof e);
    };
    const auto wide = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
    auto from = in.begin();
    for (auto at = std::find_if(from, in.end(), wide); at != in.end(); at = std::find_if(from, in.end(), wide)) {
        put(&*from, static_cast<std::size_t>(at - from));
        unsigned cp = 0;
        const int n =
            utf8_char(reinterpret_cast<const unsigned char*>(&*at), static_cast<std::size_t>(in.end() - at), cp);
        if (n == 0) {  // not UTF-8, which the replies never hold: passed on as it is
            put(&*at, 1);
            from = at + 1;
            continue;
        }
        if (cp >= 0x10000) {
            escape(0xd800 + ((cp - 0x10000) >> 10));
            escape(0xdc00 + ((cp - 0x10000) & 0x3ff));
        } else {
            escape(cp);
        }
        from = at + n;
    }
    put(&*from, static_cast<std::size_t>(in.end() - from));
    return size;
}

}  // namespace

std::string ascii_json_text(std::string text) {
    // A listing of tens of megabytes goes on the way to the page: in pieces on a few threads,
    // each cut before a character's first byte, counted first and then written in place.
    constexpr std::size_t kPieceBytes = 4 << 20;
    const std::size_t threads =
        std::clamp<std::size_t>(text.size() / kPieceBytes, 1, std::min<std::size_t>(8, platform::usable_cpus()));
    std::vector<std::string_view> pieces;
    for (std::size_t t = 0, from = 0; t < threads; ++t) {
        std::size_t to = t + 1 == threads ? text.size() : std::max(from, text.size() * (t + 1) / threads);
        while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xc0) == 0x80) ++to;
        pieces.push_back(std::string_view(text).substr(from, to - from));
        from = to;
    }
    std::vector<std::size_t> at(threads + 1, 0);
    platform::on_threads(threads, [&](std::size_t i) { at[i + 1] = escape_ascii(pieces[i], nullptr); });
    for (std::size_t i = 0; i < threads; ++i) at[i + 1] += at[i];
    if (at[threads] == text.size()) return text;  // ASCII already: an escape is longer than its character
    std::string out;
    // Reserved first: the standard library of GCC 12 gives a string that resize_and_overwrite
    // grows the length of its new capacity.
    out.reserve(at[threads]);
    out.resize_and_overwrite(at[threads], [&](char* p, std::size_t n) {
        platform::on_threads(threads, [&](std::size_t i) { escape_ascii(pieces[i], p + at[i]); });
        return n;
    });
    return out;
}

}  // namespace nuvrel::shell
