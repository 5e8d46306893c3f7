/*
 * Runs the MCP server loop on standard input and output. The session is set up once from the
 * environment; after that each line is read, parsed, dispatched by method name and answered before
 * the next one is read. Replies are built as a JsonRpcReply and turned into text in one place.
 * Standard output carries nothing but replies, so the start-up message goes to standard error.
 */
#include "mcp/server.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/json_nlohmann.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/resources.hpp"

namespace nuvrel::mcp {
namespace {

using nlohmann::ordered_json;
namespace json = base::json;

constexpr std::string_view kLogTarget = "mcp";
// 16 * 1,048,576 = 16,777,216 bytes, not counting the line feed.
constexpr std::size_t kMaxLine = std::size_t{16} << 20;

// The id has three cases that handle_line tells apart: a value is answered, an explicit null is
// refused, and an absent one marks a notification.
struct JsonRpcRequest {
    std::string jsonrpc;
    std::optional<json::Value> id;  // absent or null: none
    bool id_null = false;           // given, as null
    std::string method;
    std::optional<json::Value> params;
};

std::expected<JsonRpcRequest, json::JsonError> read_request(std::string_view line) {
    return json::read_text(line, [](const json::Value& v) -> std::expected<JsonRpcRequest, json::JsonError> {
        JsonRpcRequest r;
        json::ObjectReader reader(v, "struct JsonRpcRequest", true);
        reader.required("jsonrpc", r.jsonrpc);
        reader.optional("id", r.id);
        // present() takes no key, so this line has to stay directly after the read of "id".
        r.id_null = reader.present() && !r.id;
        reader.required("method", r.method);
        reader.optional("params", r.params);
        NUVREL_CHECK(reader.finish());
        return r;
    });
}

// Leaves result empty, which is what makes write_jsonrpc_reply write an error object.
JsonRpcReply error_reply(ordered_json id, int code, std::string message) {
    JsonRpcReply r;
    r.id = std::move(id);
    r.error_code = code;
    r.error_message = std::move(message);
    return r;
}
JsonRpcReply result_reply(ordered_json id, ordered_json result) {
    JsonRpcReply r;
    r.id = std::move(id);
    r.result = std::move(result);
    return r;
}

ordered_json initialize_result(const ordered_json& params) {
    std::string version = "2025-06-18";
    if (params.is_object())
        if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
            const auto v = it->get<std::string>();
            // The client's version is echoed only if it is one of these three. Otherwise the
            // default is offered and the client decides whether to go on.
            if (v == "2025-06-18" || v == "2025-03-26" || v == "2024-11-05") version = v;
        }
    ordered_json caps = ordered_json::object();
    // An empty object announces the capability without its optional features, such as change
    // notices.
    caps["tools"] = ordered_json::object();
    caps["resources"] = ordered_json::object();
    caps["prompts"] = ordered_json::object();
    ordered_json info = ordered_json::object();
    info["name"] = "nuvrel";
    info["version"] = "4.2.0";
    ordered_json out = ordered_json::object();
    out["protocolVersion"] = version;
    out["capabilities"] = std::move(caps);
    out["serverInfo"] = std::move(info);
    return out;
}

// A failed tool still gives a JSON-RPC result, marked isError, so that the model can read the
// message and react. JSON-RPC errors are left to faults of the request itself.
ordered_json call_tool(const McpSession& s, const ordered_json& params) {
    std::string name;
    ordered_json args = ordered_json::object();
    if (params.is_object()) {
        if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
        if (auto it = params.find("arguments"); it != params.end()) args = *it;
    }
    auto outcome = dispatch_tool_call(s, name, args);
    ordered_json item = ordered_json::object();
    item["type"] = "text";
    ordered_json out = ordered_json::object();
    if (outcome) {
        item["text"] = base::json::pretty(*outcome);
        out["content"] = ordered_json::array({std::move(item)});
        // The protocol wants an object here, so an array or plain value goes out as text alone.
        if (outcome->is_object()) out["structuredContent"] = *outcome;
        // Logs the size of the answer and not its content, which may be private vault text.
        base::log::info(kLogTarget, "MCP tool completed: {} ({} bytes)", name, base::json::compact(*outcome).size());
    } else {
        item["text"] = "Error: " + outcome.error();
        out["content"] = ordered_json::array({std::move(item)});
        out["isError"] = true;
        base::log::info(kLogTarget, "MCP tool failed: {} ({})", name, outcome.error());
    }
    return out;
}

// Reads one line of at most kMaxLine bytes; a longer one is consumed and reported as too long.
enum class LineStatus { Line, TooLong, End };
// The bytes from pos_ to len_ have been read but not yet handed out. They survive between calls,
// so when one read brings three lines, three calls return them one by one.
class LineReader {
public:
    LineStatus next(std::string& line) {
        line.clear();
        bool too_long = false;
        for (;;) {
            if (pos_ == len_) {
                const auto n = ::read(STDIN_FILENO, buf_, sizeof buf_);
                // End of input and a read error are treated alike. What was gathered so far is
                // still reported first.
                if (n <= 0) {
                    if (too_long) return LineStatus::TooLong;
                    // A last line without a line feed is still delivered. Clearing partial_ makes
                    // the following call report End instead of an endless run of empty lines.
                    return line.empty() && !partial_ ? LineStatus::End : (partial_ = false, LineStatus::Line);
                }
                pos_ = 0;
                len_ = static_cast<std::size_t>(n);
            }
            const char* start = buf_ + pos_;
            const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
            const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
            if (!too_long) {
                // Tested before appending, so the buffer never exceeds the limit; a line of
                // exactly kMaxLine bytes passes. After an overflow the remaining bytes are skipped
                // up to the line feed, which keeps the next call at the start of a line.
                if (line.size() + take > kMaxLine) {
                    too_long = true;
                    line.clear();
                } else {
                    line.append(start, take);
                }
            }
            pos_ += take;
            partial_ = true;
            if (nl) {
                ++pos_;
                partial_ = false;
                return too_long ? LineStatus::TooLong : LineStatus::Line;
            }
        }
    }

private:
    char buf_[65536];
    std::size_t pos_ = 0, len_ = 0;
    bool partial_ = false;
};

// A write to a pipe may take only part of the data, so the loop goes on from where the last one
// stopped.
void write_line(const std::string& text) {
    std::string out = text + "\n";
    std::size_t done = 0;
    while (done < out.size()) {
        const auto n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) return;  // ignored: the client may have gone
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Writes either "result" or "error", never both. The id is written even when null, as in replies
// to lines that could not be parsed.
std::string write_jsonrpc_reply(const JsonRpcReply& reply) {
    ordered_json out = ordered_json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = reply.id;
    if (reply.result) {
        out["result"] = *reply.result;
    } else {
        ordered_json e = ordered_json::object();
        e["code"] = reply.error_code;
        e["message"] = reply.error_message;
        out["error"] = std::move(e);
    }
    return base::json::compact(out);
}

// The order of the checks decides who gets a reply: nothing for a blank line, an error with a null
// id while the id is unknown, and the client's own id from then on.
std::optional<JsonRpcReply> handle_line(const McpSession& s, std::string_view line) {
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
    auto req = read_request(line);
    if (!req) return error_reply(nullptr, -32700, "Parse error: " + req.error().to_string());
    // A request without an id is a notification and gets no reply of any kind.
    // An explicit null id is no id a client can match; it earns only the invalid-request error.
    if (req->id_null) return error_reply(nullptr, -32600, "Invalid Request: id must not be null");
    // Comes before the version check and the dispatch, so a message without an id runs nothing,
    // even if it names "tools/call".
    if (!req->id) return std::nullopt;
    const ordered_json id = json::to_nlohmann(*req->id);
    if (req->jsonrpc != "2.0") return error_reply(id, -32600, "Invalid JSON-RPC version");
    // Absent params become null. The handlers test is_object() and then treat null as having no
    // arguments.
    const ordered_json params = req->params ? json::to_nlohmann(*req->params) : ordered_json(nullptr);
    const std::string& m = req->method;
    if (m == "notifications/initialized" || m == "notifications/cancelled") return std::nullopt;
    if (m == "initialize") return result_reply(id, initialize_result(params));
    if (m == "ping") return result_reply(id, ordered_json::object());
    if (m == "tools/list") return result_reply(id, list_mcp_tools(s.connection.has_value()));
    if (m == "tools/call") return result_reply(id, call_tool(s, params));
    if (m == "resources/list") return result_reply(id, list_resources(s));
    if (m == "resources/templates/list") return result_reply(id, list_resource_templates());
    if (m == "prompts/list") return result_reply(id, list_prompts());
    // These two can fail with a code of their own, so they share the step that turns a
    // MethodResult into a reply.
    if (m == "resources/read" || m == "prompts/get") {
        auto r = m == "resources/read" ? read_resource(s, params) : get_prompt(s, params);
        if (!r) return error_reply(id, r.error().code, r.error().message);
        return result_reply(id, std::move(*r));
    }
    return error_reply(id, -32601, fmt::format("Method not found: {}", m));
}

// Judges by the prefix alone, without asking the API; a token of any other form counts as Notes.
vault::ClientScope scope_of_token(std::string_view token) {
    return token.starts_with("nvrs_") || token.starts_with("nvrp_") ? vault::ClientScope::Secrets
                                                                    : vault::ClientScope::Notes;
}

void run_mcp_server() {
    McpSession session;
    session.ns = memory::resolve_agent_namespace();
    const char* raw_token = std::getenv("NUVREL_API_TOKEN");
    // A token that is not UTF-8 is treated as none, but is still removed from the environment
    // below.
    if (raw_token && base::utf8::is_valid(raw_token)) {
        ApiConnection c;
        // Has to copy before unsetenv, since raw_token points into the environment. Removing the
        // variable keeps it from processes started later.
        c.session.token = base::SecretString(raw_token);
        ::unsetenv("NUVREL_API_TOKEN");
        c.scope = scope_of_token(c.session.token.view());
        c.session.port = api_client::api_port_from_environment();
        const std::uint16_t port = c.session.port;

        // This request serves only to choose the message for the log of the client. Whatever it
        // returns, the connection is kept.
        api_client::Request check = api_client::session_request(c.session, api_client::Method::Get, "/api/status");
        check.timeout_seconds = 3;
        // The messages name the token by this hint, so the full value does not reach standard
        // error.
        const auto hint = vault::token_hint(c.session.token.view());
        auto r = api_client::send(check);
        std::string line;
        if (!r) {
            line = fmt::format(
                "[mcp] Nuvrel is not reachable on port {}. Open the app and unlock the vault; tool calls retry on each "
                "request.",
                port);
        } else if (r->status >= 200 && r->status <= 299) {
            line = fmt::format("[mcp] Connected to Nuvrel on port {} as {} ({} scope)", port, hint,
                               c.scope == vault::ClientScope::Secrets ? "Secrets" : "Notes");
        } else if (r->status == 401) {
            line = fmt::format(
                "[mcp] Token {} is not one the vault open in Nuvrel knows; every tool call will be refused until it is "
                "replaced. Run `nuvrel mcp doctor` to see which config file holds a stale token, or `nuvrel mcp "
                "install <client>` to issue a fresh shared one.",
                hint);
        } else {
            line = fmt::format(
                "[mcp] Nuvrel answered {} on port {} for {}; the vault may be locked. Tool calls retry on each "
                "request.",
                r->status, port, hint);
        }
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        // Kept even when the check failed, so tool calls start to work once the app is open and
        // the vault unlocked, without restarting the server.
        session.connection = std::move(c);
    } else if (raw_token) {
        ::unsetenv("NUVREL_API_TOKEN");
    }

    LineReader reader;
    std::string line;
    for (;;) {
        const auto status = reader.next(line);
        if (status == LineStatus::End) return;
        if (status == LineStatus::TooLong) {
            // The id was in the discarded text, hence null. The reader has already passed the
            // whole line, so the loop can go on.
            write_line(write_jsonrpc_reply(error_reply(nullptr, -32700, "Parse error: line longer than 16 MiB")));
            continue;
        }
        // A line that is not UTF-8 ends the server without a reply.
        if (!base::utf8::is_valid(line)) return;
        // Accepts clients that end lines with "\r\n"; the reader removes only the line feed.
        if (line.ends_with('\r')) line.pop_back();
        if (auto reply = handle_line(session, line)) write_line(write_jsonrpc_reply(*reply));
    }
}

}  // namespace nuvrel::mcp
