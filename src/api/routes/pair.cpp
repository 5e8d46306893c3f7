#include "api/routes/pair.hpp"

#include <fmt/format.h>

#include <optional>

#include "api/errors.hpp"
#include "api/log_targets.hpp"
#include "api/signal_wait.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "platform/loopback_owner.hpp"
#include "vault/clients.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api {
namespace {

Response pairing_closed() {
    return api_error_response({403, ApiErrorCode::PairingClosed,
                               "pairing is not open \u2014 ask Nuvrel to connect an extension first", std::nullopt});
}

// The client the user accepted, and its token once.
Response issue_token(ApiHost& host, vault::ClientScope scope) {
    auto vault_state = host.vault_state();
    auto folder = vault_state ? vault_state->get_vault_path() : std::nullopt;
    if (!folder) return vault_locked(ReplyForm::Json);
    const std::string name = vault::client_display_name("Browser extension");
    auto reg = vault::register_api_client(*folder, name, scope, {}, std::string("extension"));
    if (!reg)
        return api_error_response({500, ApiErrorCode::InternalError,
                                   fmt::format("could not register the paired client: {}", reg.error().to_string()),
                                   std::nullopt});
    base::log::info(kRoutesTarget, "[pair] issued a {}-scope token to paired client {}", vault::scope_text(scope),
                    reg->client.name);
    // Built straight into the reply, room made first, so no other copy of the token is left behind.
    const std::string_view lower = scope == vault::ClientScope::Notes ? "notes" : "secrets";
    std::string text;
    text.reserve(96 + reg->token.view().size() + 6 * (reg->client.id.size() + reg->client.name.size()));
    text += R"({"token":)";
    base::json::append_json_string(text, reg->token.view());
    text += R"(,"scope":)";
    base::json::append_json_string(text, lower);
    text += R"(,"client_id":)";
    base::json::append_json_string(text, reg->client.id);
    text += R"(,"name":)";
    base::json::append_json_string(text, reg->client.name);
    text += '}';
    reg->token.wipe();
    Response r = json_text_reply(std::move(text));
    r.wipe_body = true;
    // A token nobody received leaves no client that someone could be taken for.
    r.undelivered = [folder = *folder, id = reg->client.id, name = reg->client.name] {
        base::log::info(kRoutesTarget, "[pair] the caller hung up before its token was sent; removed client {}", name);
        (void)vault::revoke_client_and_grants(folder, id);
    };
    return r;
}

// The calling program as far as it can be found, for the window to name beside the origin.
PairingRequest request_of(const Request& req) {
    PairingRequest r;
    r.origin = req.origin.value_or("");
    if (auto caller = platform::connection_peer_process(req.socket)) {
        r.program = std::move(caller->program);
        r.pid = caller->pid;
    }
    r.requested_at = base::UtcDateTime::now();
    return r;
}

}  // namespace

Response api_pair(const RouteInput& in) {
    // Another account of this machine is answered as a closed window is: it is never listed,
    // takes no place and learns nothing of an open window.
    if (!in.req.from_owner) {
        base::log::warn(kRoutesTarget, "[pair] refused a pairing request from another user of this machine");
        return pairing_closed();
    }
    auto pairing = in.ctx.host->pairing_state();
    auto ticket = pairing ? pairing->ask(request_of(in.req)) : std::nullopt;
    if (!ticket) return pairing_closed();
    auto vault_state = in.ctx.host->vault_state();
    if (!vault_state || !vault_state->get_vault_path()) {
        // A locked vault takes the window as a pairing would: the user opens a new one.
        pairing->cancel();
        pairing->take(ticket->request.id);
        return vault_locked(ReplyForm::Json);
    }
    const std::string id = ticket->request.id;
    if (!in.ctx.host->show_pairing_request(ticket->request)) {
        pairing->take(id);
        return pairing_closed();
    }
    // Answered once the user accepts or refuses it in the window, or the window ends.
    std::shared_ptr<ApiHost> host = in.ctx.host;
    Response parked;
    parked.wait = std::make_shared<SignalWait>(SignalWait{
        ticket->decided,
        [pairing] { return pairing->clock->steady_now(); },
        ticket->deadline,
        [pairing, id] { return pairing->decided(id); },
        [pairing, host, id](bool) {
            auto scope = pairing->take(id);
            return scope ? issue_token(*host, *scope) : pairing_closed();
        },
        false,
        // A caller that hung up leaves the window at once, accepted or not, and is given nothing.
        [pairing, id](bool) { pairing->take(id); },
    });
    return parked;
}

}  // namespace nuvrel::api
