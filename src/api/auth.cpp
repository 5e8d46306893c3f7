#include "api/auth.hpp"

#include <fmt/format.h>

#include <chrono>

#include "api/access_log.hpp"
#include "api/classify.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api {
namespace {

constexpr std::string_view kAuthTarget = "nuvrel_lib::local_api::auth";

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace

std::optional<vault::ClientToken> find_client_by_token(const std::vector<vault::ClientToken>& clients,
                                                       std::string_view token) {
    const std::string hash = vault::token_hash(token);
    const vault::ClientToken* found = nullptr;
    for (const auto& c : clients)
        if (base::ct_equal(c.token_hash, hash)) found = &c;
    if (!found) return std::nullopt;
    return *found;
}

Response api_auth_middleware(ApiHost& host, const Request& req, const Handler& next) {
    const auto start = std::chrono::steady_clock::now();
    const std::string path = target_path(req.target);
    const std::string log_path = decoded_or_raw(path);
    // HEAD reads what GET reads, so it is named, limited and asked for as the GET.
    const std::string_view class_method = req.method == "HEAD" ? std::string_view("GET") : req.method;
    const std::string action(classify_api_action(class_method, path));

    auto vault_state = host.vault_state();
    const auto folder_at_entry = vault_state ? vault_state->get_vault_path() : std::nullopt;

    std::optional<AuthInfo> who;
    std::optional<vault::VaultConfig> cfg_at_entry;
    auto reply = [&]() -> Response {
        if (!req.authorization || !visible_ascii(*req.authorization) || req.authorization->size() < 7 ||
            !req.authorization->starts_with("Bearer "))
            return plain_text(401, "Missing or invalid Authorization header");
        const std::string_view token = std::string_view(*req.authorization).substr(7);

        const auto folder = vault_state ? vault_state->get_vault_path() : std::nullopt;
        if (!folder) return plain_text(401, "Vault configuration unavailable");
        vault::VaultConfig cfg = vault::read_config(*folder);
        if (folder == folder_at_entry) cfg_at_entry = cfg;

        auto registry = vault::load_client_registry(*folder);
        if (!registry) return plain_text(401, "Client registry unavailable");
        auto client = find_client_by_token(registry->clients, token);
        if (!client) return plain_text(401, "Invalid token");
        who = AuthInfo{client->id, client->name, client->kind, client->scope, client->namespaces};

        const std::string target = request_target(path);
        const auto decision = host.authorize(*client, action, policy_target(target));
        if (auto* deny = std::get_if<PolicyDeny>(&decision)) return plain_text(403, deny->message);
        const bool allowed = std::holds_alternative<PolicyAllow>(decision);

        if (is_sensitive_action(action, client->scope)) {
            auto limiter = host.secret_read_limiter();
            auto r = limiter->record_secret_read(client->id, cfg.secret_read_rate_limit_per_minute,
                                                 vault_state->clock().steady_now());
            if (!r) {
                Response refused =
                    plain_text(429, fmt::format("Secret read limit reached ({} per minute); retry in {} s",
                                                cfg.secret_read_rate_limit_per_minute, r.error()));
                refused.headers.emplace_back("retry-after", std::to_string(r.error()));
                return refused;
            }
        }
        // Asking the user arrives with the approval manager; until then what needs it is refused.
        if (!allowed && needs_approval(action, client->scope, cfg.secret_access_mode))
            return plain_text(403, "Secret access denied or timed out");

        vault_state->record_activity(*vault_state->last_api_activity);
        return next(*who);
    }();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    if (folder_at_entry) {
        AccessEntry e;
        e.ts = base::UtcDateTime::now();
        e.status = reply.status;
        e.method = req.method;
        if (who) {
            e.client_id = who->client_id;
            e.client_name = who->client_name;
            e.scope = who->scope;
        } else {
            e.client_name = "(unauthenticated)";
        }
        e.action = action;
        e.duration_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        e.target = log_path;
        const auto retention = cfg_at_entry ? cfg_at_entry->access_log_retention_months
                                            : vault::read_config(*folder_at_entry).access_log_retention_months;
        if (auto r = append_access_entry(*folder_at_entry, e, retention); !r)
            base::log::warn(kAuthTarget, "[api] access log write failed: {}", r.error().to_string());
    }
    return reply;
}

}  // namespace nuvrel::api
