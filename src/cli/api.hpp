#pragma once
// The command line as a client of the running application's local API: where the token and port
// come from, and the request routines the subcommands use.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/session.hpp"
#include "platform/keychain.hpp"

namespace nuvrel::cli {

using Json = nlohmann::ordered_json;
using api_client::Session;

// The port from NUVREL_API_PORT; the environment's token, else this vault's keychain entry, else
// a newly registered client (one notice on standard error).
std::expected<Session, std::string> ensure_cli_client(platform::Keychain& keychain = platform::default_keychain());

std::expected<Json, std::string> cli_api_get(const Session& access, const std::string& path);
std::expected<Json, std::string> cli_api_post(const Session& access, const std::string& path, const Json& body);
std::expected<Json, std::string> cli_api_put(const Session& access, const std::string& path, const Json& body);
// `post` false sends PUT.
std::expected<Json, std::string> cli_api_send(const Session& access, bool post, const std::string& path,
                                              const Json& body, const std::optional<std::string>& if_match);
// 204 gives {"deleted": true}.
std::expected<Json, std::string> cli_api_delete(const Session& access, const std::string& path);

// The reply printed the subcommands' way: pretty JSON and a line end on standard output.
void print_json(const Json& value);
// A reply printed with print_json; a failure passed on unprinted.
std::expected<void, std::string> print_reply(std::expected<Json, std::string> reply);
void print_out(std::string_view text);

}  // namespace nuvrel::cli
