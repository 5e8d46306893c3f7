/*
 * Carries out the `tokens` subcommands on the vault's files and the keychain. tokens_command finds
 * the vault folder, checks it where the client registry is needed, and passes the parsed variant
 * to the matching handler. Handlers turn failures of the vault layer into message strings and
 * print their own result on success. Listing, creating and revoking work on the registry, while
 * the reset removes only a keychain entry.
 */
#include "cli/tokens.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "cli/shared.hpp"
#include "cli/vault_dir.hpp"
#include "vault/clients.hpp"
#include "vault/legacy_tokens.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::cli {

namespace {

// Widths count characters: hints hold a three-byte ellipsis.
void print_out(std::string_view s) {
    // Written by length, since a string_view need not end in a null byte.
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

std::expected<void, std::string> list(const std::filesystem::path& dir) {
    auto reg = vault::load_client_registry(dir);
    if (!reg) return std::unexpected(reg.error().to_string());
    if (reg->clients.empty()) {
        print_out("No API clients registered.\n");
        return {};
    }
    // The header and the rows below repeat the same widths, so they must change together. The
    // created column is 20 wide because its format gives ten characters of date, five of time,
    // `UTC` and two blanks.
    std::string out = pad("id", 36) + "  " + pad("scope", 8) + "  " + pad("hint", 12) + "  " + pad("created", 20) +
                      "  name  [namespaces]\n";
    for (const auto& c : reg->clients) {
        const std::string_view scope = c.scope == vault::ClientScope::Secrets ? "secrets" : "notes";
        out += pad(c.id, 36) + "  " + pad(scope, 8) + "  " + pad(c.hint, 12) + "  " +
               pad(c.created_at.format("%Y-%m-%d %H:%M UTC"), 20) + "  " + c.name;
        // The name and namespaces come last and unpadded, as their length is open. Two namespaces
        // print as `[a, b]`; a client without any gets no brackets.
        if (!c.namespaces.empty()) {
            out += "  [";
            for (std::size_t i = 0; i < c.namespaces.size(); ++i) out += (i ? ", " : "") + c.namespaces[i];
            out += "]";
        }
        out += "\n";
    }
    print_out(out);
    return {};
}

std::expected<void, std::string> create(const std::filesystem::path& dir, const cmd::TokensCreate& c) {
    // The command line names a bad namespace by the rule alone.
    if (auto bad = vault::refused_agent_namespace(c.namespaces)) return std::unexpected(std::move(*bad));
    // The refusal above comes first, so a bad namespace registers nothing.
    auto reg = vault::register_api_client(
        dir, c.name, c.secrets ? vault::ClientScope::Secrets : vault::ClientScope::Notes, c.namespaces, std::nullopt);
    if (!reg) return std::unexpected(reg.error().to_string());
    // Only the token on standard output, so it can be captured on its own.
    std::fwrite(reg->token.data(), 1, reg->token.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // Wiped as soon as it has been flushed; the note below needs only the client's name and id.
    reg->token.wipe();
    const std::string note = fmt::format("Created client \"{}\" (id {}). This token is shown once; it is not stored.\n",
                                         reg->client.name, reg->client.id);
    std::fwrite(note.data(), 1, note.size(), stderr);
    return {};
}

std::expected<void, std::string> revoke(const std::filesystem::path& dir, const std::string& id) {
    auto removed = vault::revoke_client_and_grants(dir, id);
    if (!removed) return std::unexpected(removed.error().to_string());
    // The call can succeed and still have removed nothing. Without this test an unknown id would
    // be reported as revoked.
    if (!*removed) return std::unexpected(fmt::format("No client with id {}", id));
    print_out(fmt::format("Revoked {}.\n", id));
    return {};
}

std::expected<void, std::string> reset_cli(const std::filesystem::path& dir, platform::Keychain& kc) {
    const vault::VaultConfig cfg = vault::read_config(dir);
    // The keychain entry is found by the vault's id, so a config without one is refused before the
    // keychain is touched. The registry keeps its client, which is why the message asks the user
    // to revoke it.
    if (!cfg.vault_id || cfg.vault_id->empty())
        return std::unexpected(std::string("This vault has not been opened in the app yet."));
    if (auto d = vault::delete_cli_token(*cfg.vault_id, vault::KeychainTokenSlot::Cli, kc); !d)
        return std::unexpected("keychain unavailable: " + d.error());
    print_out(
        "Forgot this CLI's token. Revoke the old \"CLI on …\" client in Settings; the next command registers a new "
        "one.\n");
    return {};
}

}  // namespace

std::expected<void, std::string> tokens_command(const cmd::TokensCommand& command, platform::Keychain& keychain) {
    // reset-cli skips the opened-vault check below because reset_cli tests the vault id itself and
    // writes nothing to the registry.
    auto dir = find_vault_dir();
    NUVREL_CHECK(dir);
    // The registry lives in the vault's private folder: a folder that holds no vault gets none.
    if (!std::holds_alternative<cmd::TokensResetCli>(command)) NUVREL_CHECK(opened_vault_id(*dir));
    // The branch is chosen at compile time for each alternative of the variant, so a new
    // subcommand type without a handler stops the build instead of being ignored at run time.
    return std::visit(
        [&](const auto& c) -> std::expected<void, std::string> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::TokensList>)
                return list(*dir);
            else if constexpr (std::is_same_v<T, cmd::TokensCreate>)
                return create(*dir, c);
            else if constexpr (std::is_same_v<T, cmd::TokensRevoke>)
                return revoke(*dir, c.id);
            else if constexpr (std::is_same_v<T, cmd::TokensResetCli>)
                return reset_cli(*dir, keychain);
            else
                static_assert(kNoHandler<T>, "a tokens subcommand without a handler");
        },
        command);
}

}  // namespace nuvrel::cli
