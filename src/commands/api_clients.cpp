// API clients, standing approval grants, the extension pairing window and the answer to a
// secret-access request.
#include <fmt/format.h>

#include "api/approvals.hpp"
#include "base/expected.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/register.hpp"
#include "vault/approval_grants.hpp"
#include "vault/clients.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

using J = nlohmann::ordered_json;

// Exact, case-sensitive match: "notes" passes, "Notes" is an error that quotes the word. Creating
// a client and opening the pairing window both go through here, so they accept the same words.
std::expected<vault::ClientScope, std::string> scope_from(std::string_view s) {
    if (s == "notes") return vault::ClientScope::Notes;
    if (s == "secrets") return vault::ClientScope::Secrets;
    return std::unexpected(fmt::format("unknown scope '{}' \u2014 expected notes or secrets", s));
}

// Parses the serialised client back into a value so that it nests in the list as an object;
// pushing the text itself would give a quoted string.
J client_value(const vault::ClientToken& c) {
    return J::parse(vault::client_token_to_json(c));
}

// The keys come out in the order they are set here, because J is the ordered JSON type. The time
// is turned into RFC 3339 text.
J grant_value(const vault::Grant& g) {
    J o = J::object();
    o["client_id"] = g.client_id;
    o["client_name"] = g.client_name;
    o["target"] = g.target;
    o["action"] = g.action;
    o["granted_at"] = g.granted_at.to_rfc3339();
    return o;
}

}  // namespace

// Each handler answers with JSON text, or with a plain message as its error. Commands with nothing
// to report answer "null".
void register_api_client_commands(Bindings& b) {
    b.bind("list_api_clients", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        auto reg = vault::load_client_registry(v.dir);
        if (!reg) return std::unexpected("Could not read API clients: " + reg.error().to_string());
        // Starts as an explicit array so that a vault without clients answers [] and not null.
        J out = J::array();
        for (const auto& client : reg->clients) out.push_back(client_value(client));
        return base::json::compact(out);
    });

    b.bind("create_api_client", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(name, c.arg<std::string>("name"));
        NUVREL_TRY(scope_text, c.arg<std::string>("scope"));
        NUVREL_TRY(namespaces, c.arg<std::vector<std::string>>("namespaces"));
        auto dir = vault->get_vault_path();
        if (!dir) return std::unexpected("Vault not open");
        // Checked before anything is registered, so a bad scope creates no client.
        auto scope = scope_from(scope_text);
        NUVREL_CHECK(scope);
        auto reg = vault::register_api_client(*dir, name, *scope, namespaces, std::nullopt);
        if (!reg) return std::unexpected("Could not create API client: " + reg.error().to_string());
        // The one place the plain token is shown; its copy is wiped with `reg`.
        std::string reply =
            fmt::format(R"({{"token":"{}","client":{}}})", reg->token.view(), vault::client_token_to_json(reg->client));
        reg->token.wipe();
        return reply;
    });

    b.bind("revoke_api_client", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(id, c.arg<std::string>("id"));
        auto dir = vault->get_vault_path();
        if (!dir) return std::unexpected("Vault not open");
        // Two answers in one: the expected says whether the call worked, the bool inside is the
        // reply. A held false is therefore still a success and comes back as "false", not as an
        // error.
        auto removed = vault::revoke_client_and_grants(*dir, id);
        if (!removed) return std::unexpected("Could not revoke API client: " + removed.error().to_string());
        return std::string(*removed ? "true" : "false");
    });

    b.bind("list_approval_grants", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c, {.record_texts = true}));
        J out = J::array();
        // Unlike the client registry above, this load has no error to report, so its result is
        // looped over directly.
        for (const auto& g : vault::load_approval_grants(v.dir)) out.push_back(grant_value(g));
        return base::json::compact(out);
    });

    b.bind("revoke_approval_grant", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(client_id, c.arg<std::string>("clientId"));
        NUVREL_TRY(target, c.arg<std::string>("target"));
        auto dir = vault->get_vault_path();
        if (!dir) return std::unexpected("Vault not open");
        // The grant is picked by client and target alone; the action shown in the list plays no
        // part in the call.
        auto removed = vault::revoke_approval_grant(*dir, client_id, target);
        if (!removed) return std::unexpected("Could not revoke the standing approval: " + removed.error().to_string());
        return std::string(*removed ? "true" : "false");
    });

    b.bind("begin_extension_pairing", [](Call& c) -> Outcome {
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(pairing, c.state<PairingState>("pairing"));
        NUVREL_TRY(scope_text, c.arg<std::string>("scope"));
        // Only tests that a vault is open; the path itself is not passed on to the pairing window.
        if (!vault->get_vault_path()) return std::unexpected("Vault not open");
        auto scope = scope_from(scope_text);
        NUVREL_CHECK(scope);
        pairing->open(*scope);
        return std::string("null");
    });

    b.bind("extension_pairing_status", [](Call& c) -> Outcome {
        NUVREL_TRY(pairing, c.state<PairingState>("pairing"));
        // Taken once, so that the armed flag, the seconds and the requests in one reply all come
        // from the same call.
        const api::PairingStatus status = pairing->status();
        std::string out =
            fmt::format(R"({{"armed":{},"secondsLeft":{},"requests":[)", status.armed, status.seconds_left);
        for (std::size_t i = 0; i < status.waiting.size(); ++i) {
            // A comma goes before every request but the first. Armed with 42 seconds left and no
            // requests gives {"armed":true,"secondsLeft":42,"requests":[]}; two requests give
            // [a,b].
            if (i) out += ',';
            out += api::pairing_request_json(status.waiting[i]);
        }
        out += "]}";
        return out;
    });

    b.bind("answer_extension_pairing", [](Call& c) -> Outcome {
        NUVREL_TRY(pairing, c.state<PairingState>("pairing"));
        NUVREL_TRY(request_id, c.arg<std::string>("requestId"));
        NUVREL_TRY(accepted, c.arg<bool>("accepted"));
        // Nothing comes back from the answer here, so the reply is "null" whichever way the user
        // decided.
        pairing->answer(request_id, accepted);
        return std::string("null");
    });

    b.bind("approve_secret_access", [](Call& c) -> Outcome {
        NUVREL_TRY(approvals, c.state<ApprovalManager>("approvals"));
        NUVREL_TRY(vault, c.state<VaultState>("state"));
        NUVREL_TRY(request_id, c.arg<std::string>("requestId"));
        NUVREL_TRY(approved, c.arg<bool>("approved"));
        NUVREL_TRY(remember, c.arg<std::string>("remember"));
        // The vault path is handed over as it is, possibly empty, instead of being refused here
        // with "Vault not open" as in the other commands. The remember word is also passed on
        // unparsed, and an error from the call becomes the command's error.
        auto r = approvals->answer_approval_request(request_id, approved, remember, vault->get_vault_path());
        NUVREL_CHECK(r);
        return std::string("null");
    });
}

}  // namespace nuvrel::commands
