#include "api/routes/pair.hpp"

#include <fmt/format.h>

#include <optional>

#include "api/errors.hpp"
#include "api/log_targets.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "vault/clients.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api {

Response api_pair(const RouteInput& in) {
    auto pairing = in.ctx.host->pairing_state();
    std::optional<vault::ClientScope> scope;
    if (pairing) {
        std::lock_guard lk(pairing->mutex);
        // Taken under the lock: of two calls in one window exactly one gets it.
        if (pairing->deadline) {
            if (*pairing->deadline > pairing->now()) scope = pairing->scope;
            pairing->deadline.reset();
        }
    }
    if (!scope)
        return api_error_response({403, ApiErrorCode::PairingClosed,
                                   "pairing is not open \u2014 ask Nuvrel to connect an extension first",
                                   std::nullopt});
    auto vault_state = in.ctx.host->vault_state();
    auto folder = vault_state ? vault_state->get_vault_path() : std::nullopt;
    if (!folder) return vault_locked(ReplyForm::Json);
    const std::string name = vault::client_display_name("Browser extension");
    auto reg = vault::register_api_client(*folder, name, *scope, {}, std::string("extension"));
    if (!reg)
        return api_error_response({500, ApiErrorCode::InternalError,
                                   fmt::format("could not register the paired client: {}", reg.error().to_string()),
                                   std::nullopt});
    base::log::info(kRoutesTarget, "[pair] issued a {}-scope token to paired client {}", vault::scope_text(*scope),
                    reg->client.name);
    // Built straight into the reply, room made first, so no other copy of the token is left behind.
    const std::string_view lower = *scope == vault::ClientScope::Notes ? "notes" : "secrets";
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
    return r;
}

}  // namespace nuvrel::api
