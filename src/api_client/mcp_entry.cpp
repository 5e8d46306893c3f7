#include "api_client/mcp_entry.hpp"

#include <string>

#include "base/utf8.hpp"
#include "vault/api_port.hpp"

namespace nuvrel::api_client {

nlohmann::ordered_json build_mcp_server_entry(bool without_type, const std::filesystem::path& exe,
                                              std::string_view token, std::uint16_t port) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (!without_type) entry["type"] = "stdio";
    entry["command"] = base::utf8::lossy(exe.native());
    entry["args"] = nlohmann::ordered_json::array({"--mcp"});
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    env["NUVREL_API_TOKEN"] = std::string(token);
    if (port != vault::kDefaultApiPort) env["NUVREL_API_PORT"] = std::to_string(port);
    entry["env"] = std::move(env);
    return entry;
}

}  // namespace nuvrel::api_client
