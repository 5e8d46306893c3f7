/*
 * Builds the JSON entry with which an AI tool starts this program in --mcp mode, and works out
 * which port that entry carries. running_api_port probes for a live API and gives 0 when none
 * answers as expected; mcp_entry_port reads a bound port of 0 as "not running" and falls back to
 * the setting.
 */
#include "api_client/mcp_entry.hpp"

#include <string>

#include "api_client/client.hpp"
#include "api_client/session.hpp"
#include "base/utf8.hpp"
#include "vault/api_port.hpp"

namespace nuvrel::api_client {

nlohmann::ordered_json build_mcp_server_entry(bool without_type, const std::filesystem::path& exe,
                                              std::string_view token, std::uint16_t port) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (!without_type) entry["type"] = "stdio";
    // JSON strings must be UTF-8, while a Linux path may hold any bytes, so the path is converted
    // first.
    entry["command"] = base::utf8::lossy(exe.native());
    entry["args"] = nlohmann::ordered_json::array({"--mcp"});
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    env["NUVREL_API_TOKEN"] = std::string(token);
    if (port != vault::kDefaultApiPort) env["NUVREL_API_PORT"] = std::to_string(port);
    entry["env"] = std::move(env);
    return entry;
}

std::expected<std::uint16_t, std::string> mcp_entry_port(std::uint16_t bound, std::uint16_t setting) {
    if (bound != 0) return bound;
    if (setting != 0) return setting;
    return std::unexpected(
        "The local API is not running, and with local_api_port 0 its port is known only once it runs: start the "
        "local API (open Nuvrel and unlock the vault), then try again");
}

std::uint16_t running_api_port(std::uint16_t setting, std::string_view token, std::string_view client_id) {
    // A fixed setting already gives mcp_entry_port its answer, so no request is made.
    if (setting != 0) return 0;
    // The one port this command line reaches the API on; no other listener is sent the token.
    const std::uint16_t port = api_port_from_environment();
    if (port == 0) return 0;
    Request r;
    r.port = port;
    r.path = "/api/status";
    r.token = token;
    r.timeout_seconds = 2;
    auto reply = send(r);
    if (!reply || reply->status != 200) return 0;
    // Only the API that knows the token names its client.
    const auto status = nlohmann::json::parse(reply->body, nullptr, false);
    // A body that is not JSON parses to a discarded value, which is no object; contains() keeps
    // at() from throwing when the id is missing.
    const nlohmann::json::json_pointer id("/client/id");
    return status.is_object() && status.contains(id) && status.at(id) == client_id ? port : 0;
}

}  // namespace nuvrel::api_client
