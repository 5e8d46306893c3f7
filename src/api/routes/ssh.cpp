/*
 * Answers with the public side of the vault's SSH keys and the agent's state, loading the keys
 * with the master key and building the JSON from public fields only.
 */
#include "api/routes/ssh.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "platform/paths.hpp"
#include "ssh_keys/agent_keys.hpp"

namespace nuvrel::api {

Response list_ssh_identities(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    (void)who;
    const Response locked = vault_locked(ReplyForm::Text);
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, locked));
    NUVREL_ROUTE_TRY(key, master_key_or(in, locked));
    const bool running = in.ctx.host->ssh_agent_running();
    const auto keys = ssh_keys::load_agent_keys(dir, key);
    // Only the loading above needs the master key, so it is wiped before the reply is built.
    base::secure_zero(key.data(), key.size());

    using J = nlohmann::ordered_json;
    J items = J::array();
    for (const auto& k : keys) {
        J item;
        item["page"] = k.page;
        item["page_title"] = k.page_title;
        item["label"] = k.label;
        item["public_key"] = ssh_keys::public_key_line(k.public_key);
        item["fingerprint"] = ssh_keys::fingerprint_sha256(k.key_blob);
        items.push_back(std::move(item));
    }
    J j;
    j["agent_running"] = running;
    // A native path need not be valid UTF-8, which JSON text requires.
    j["socket"] = base::utf8::lossy(platform::ssh_agent_socket_path().native());
    j["items"] = std::move(items);
    return json_reply(j);
}

}  // namespace nuvrel::api
