/*
 * Gets the command line a session for the local API and sends its JSON requests. ensure_cli_client
 * settles port and token once; the cli_api_ wrappers then take that Session and go through
 * request, which reduces a client failure to its message text. The print routines write replies to
 * standard output, while the registration notice goes to standard error so that it cannot mix with
 * JSON a script reads.
 */
#include "cli/api.hpp"

#include <cstdio>
#include <cstdlib>

#include "api_client/client.hpp"
#include "base/expected.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "cli/vault_dir.hpp"
#include "vault/clients.hpp"
#include "vault/legacy_tokens.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::cli {

namespace {

// Text that is not valid UTF-8 counts as unset, so a garbled token falls through to the keychain
// instead of being sent.
const char* utf8_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !base::utf8::is_valid(v)) return nullptr;
    return v;
}

// A null body sends none, which is how GET and DELETE use it.
std::expected<Json, std::string> request(const Session& access, api_client::Method method, const std::string& path,
                                         const Json* body, const std::optional<std::string>& if_match = {}) {
    api_client::Request r = api_client::session_request(access, method, path);
    if (body) r.body = base::json::compact(*body);
    r.if_match = if_match;
    auto reply = api_client::call(r);
    if (!reply) return std::unexpected(reply.error().message);
    return std::move(*reply);
}

}  // namespace

std::expected<Session, std::string> ensure_cli_client(platform::Keychain& keychain) {
    Session access;
    access.port = api_client::api_port_from_environment();
    // With this token neither the vault directory nor the keychain is touched, so it also works
    // where there is no keychain.
    if (const char* t = utf8_env("NUVREL_API_TOKEN")) {
        access.token = base::SecretString(t);
        return access;
    }
    auto dir = find_vault_dir();
    NUVREL_CHECK(dir);
    auto vault_id = opened_vault_id(*dir);
    NUVREL_CHECK(vault_id);
    auto stored = vault::read_cli_token(*vault_id, vault::KeychainTokenSlot::Cli, keychain);
    // Two levels: a failed read ends here, while a successful read without an entry goes on to
    // register. Treating both alike would register another client on each run with the keychain
    // out of reach.
    if (!stored)
        return std::unexpected("Cannot reach the OS keychain (" + stored.error() +
                               "). Set NUVREL_API_TOKEN to a token created in Settings.");
    if (*stored) {
        access.token = std::move(**stored);
        return access;
    }
    const std::string name = vault::client_display_name("CLI");
    auto reg = vault::register_api_client(*dir, name, vault::ClientScope::Secrets, {}, std::nullopt);
    if (!reg) return std::unexpected("Cannot register this CLI as an API client: " + reg.error().to_string());
    const std::string entry = vault::keychain_api_token_entry(*vault_id, vault::KeychainTokenSlot::Cli);
    // Stored before the session is returned, since later runs look for the token there; a failed
    // write therefore wipes the token and fails the call.
    if (auto kept = keychain.set(entry, reg->token.view()); !kept) {
        reg->token.wipe();
        return std::unexpected("Registered the CLI but could not keep its token in the keychain: " +
                               kept.error().message);
    }
    const std::string notice =
        "Registered this CLI as API client \"" + reg->client.name + "\" (revocable in Settings).\n";
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    access.token = reg->token;
    reg->token.wipe();
    return access;
}

std::expected<Json, std::string> cli_api_get(const Session& access, const std::string& path) {
    return request(access, api_client::Method::Get, path, nullptr);
}

std::expected<Json, std::string> cli_api_post(const Session& access, const std::string& path, const Json& body) {
    return request(access, api_client::Method::Post, path, &body);
}

std::expected<Json, std::string> cli_api_put(const Session& access, const std::string& path, const Json& body) {
    return request(access, api_client::Method::Put, path, &body);
}

// Passes if_match on, which the plain POST and PUT wrappers leave unset.
std::expected<Json, std::string> cli_api_send(const Session& access, bool post, const std::string& path,
                                              const Json& body, const std::optional<std::string>& if_match) {
    return request(access, post ? api_client::Method::Post : api_client::Method::Put, path, &body, if_match);
}

std::expected<Json, std::string> cli_api_delete(const Session& access, const std::string& path) {
    return request(access, api_client::Method::Delete, path, nullptr);
}

void print_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_json(const Json& value) {
    print_out(base::json::pretty(value) + "\n");
}

std::expected<void, std::string> print_reply(std::expected<Json, std::string> reply) {
    NUVREL_CHECK(reply);
    print_json(*reply);
    return {};
}

}  // namespace nuvrel::cli
