#include "api/auth.hpp"

#include <fmt/format.h>

#include <chrono>

#include "api/access_log.hpp"
#include "api/classify.hpp"
#include "api/http.hpp"
#include "api/log_targets.hpp"
#include "api/routes/page_guards.hpp"
#include "api/signal_wait.hpp"
#include "api/token_files.hpp"
#include "api/vault_files_watch.hpp"
#include "api/vault_folder.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api {
namespace {

// What the access-log line needs, kept past a wait for the user.
struct Layer {
    std::chrono::steady_clock::time_point start;
    std::string method;
    std::string action;
    std::string log_path;
    std::shared_ptr<vault::VaultState> vault_state;
    SharedFolder folder_at_entry;
    std::optional<AuthInfo> who;
    std::optional<std::uint32_t> retention_at_entry;  // of the settings read at the start
    // The vault files' look taken at the start, which serves the line too when it is written
    // without a wait between; a line written after a wait looks again.
    std::optional<std::uint64_t> look_at_entry;
};

Response logged(const std::shared_ptr<Layer>& layer, Response reply, bool after_wait = true) {
    // A waiting poll is logged once its wait has ended, with the time it took.
    if (reply.wait) {
        reply.wait->finish = [layer, inner = std::move(reply.wait->finish)](bool found) {
            return logged(layer, inner(found));
        };
        return reply;
    }
    const Layer& l = *layer;
    if (!l.folder_at_entry) return reply;
    const auto elapsed = std::chrono::steady_clock::now() - l.start;
    AccessEntry e;
    e.ts = base::UtcDateTime::now();
    e.status = reply.status;
    e.method = l.method;
    if (l.who) {
        e.client_id = l.who->client_id;
        e.client_name = l.who->client_name;
        e.scope = l.who->scope;
    } else {
        e.client_name = "(unauthenticated)";
    }
    e.action = l.action;
    e.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    e.target = l.log_path;
    const auto look = after_wait || !l.look_at_entry ? vault_files_look(*l.folder_at_entry) : l.look_at_entry;
    const auto retention = l.retention_at_entry
                               ? *l.retention_at_entry
                               : token_layer_settings(*l.folder_at_entry, look)->access_log_retention_months;
    if (auto r = append_access_entry(*l.folder_at_entry, e, retention, look); !r)
        base::log::warn(kAuthTarget, "[api] access log write failed: {}", r.error().to_string());
    return reply;
}

// A page is asked about, and granted, by its path however the request named it, so that one
// grant covers the page asked for by id and by path alike. A reference that names no readable
// page stays as sent: the route refuses it after the answer.
void name_the_page(ApprovalQuestion& q, std::string_view path) {
    if (!path.starts_with("/api/pages/") && q.action != "browser.login") return;
    auto ref = resolve_page_ref_read(q.vault_dir, q.target);
    if (!ref) return;
    q.target = std::move(ref->path);
    if (ref->page && !ref->page->meta.title.empty()) q.page_title = std::move(ref->page->meta.title);
}

Response run_route(Layer& l, const Handler& next) {
    // The extension polls for login jobs around the clock: that alone must not hold off the key lock.
    const bool job_poll = l.action == "browser.jobs" && l.method != "POST";
    if (!job_poll) l.vault_state->record_activity(*l.vault_state->last_api_activity);
    return next(*l.who);
}

}  // namespace

LayerReply api_auth_middleware(ApiHost& host, const Request& req, Handler next) {
    auto layer = std::make_shared<Layer>();
    Layer& l = *layer;
    l.start = std::chrono::steady_clock::now();
    l.method = req.method;
    const std::string path = target_path(req.target);
    l.log_path = decoded_or_raw(path);
    // HEAD reads what GET reads, so it is named, limited and asked for as the GET.
    const std::string_view class_method = req.method == "HEAD" ? std::string_view("GET") : req.method;
    l.action = std::string(classify_api_action(class_method, path));
    const std::string& action = l.action;

    l.vault_state = host.vault_state();
    auto& vault_state = l.vault_state;
    l.folder_at_entry = vault_state ? request_vault_folder(*vault_state) : nullptr;

    std::optional<ApprovalQuestion> ask;
    auto reply = [&]() -> Response {
        if (!req.authorization || !is_visible_ascii(*req.authorization) || req.authorization->size() < 7 ||
            !req.authorization->starts_with("Bearer "))
            return plain_text(401, "Missing or invalid Authorization header");
        const std::string_view token = std::string_view(*req.authorization).substr(7);

        // The folder read at entry: one read of the vault path serves the check and the log line.
        const auto& folder = l.folder_at_entry;
        if (!folder) return plain_text(401, "Vault configuration unavailable");
        l.look_at_entry = vault_files_look(*folder);
        const auto cfg = token_layer_settings(*folder, l.look_at_entry);
        l.retention_at_entry = cfg->access_log_retention_months;

        auto registry = token_layer_clients(*folder, l.look_at_entry);
        if (!registry) return plain_text(401, "Client registry unavailable");
        const vault::ClientToken* client = vault::find_client_in((*registry)->clients, token);
        if (!client) return plain_text(401, "Invalid token");
        l.who = AuthInfo{client->id, client->name, client->kind, client->scope, client->namespaces};

        const std::string target = request_target(path);
        const auto decision = host.authorize(*client, action, policy_target(target));
        if (auto* deny = std::get_if<PolicyDeny>(&decision)) return plain_text(403, deny->message);
        const bool allowed = std::holds_alternative<PolicyAllow>(decision);

        // Fetched only where a request needs it: each fetch counts a reference every thread shares.
        if (is_sensitive_action(action, client->scope)) {
            auto r = host.secret_read_limiter()->record_secret_read(client->id, cfg->secret_read_rate_limit_per_minute,
                                                                    vault_state->clock().steady_now());
            if (!r) {
                Response refused =
                    plain_text(429, fmt::format("Secret read limit reached ({} per minute); retry in {} s",
                                                cfg->secret_read_rate_limit_per_minute, r.error()));
                refused.headers.emplace_back("retry-after", std::to_string(r.error()));
                return refused;
            }
        }
        if (!allowed && needs_approval(action, client->scope, cfg->secret_access_mode)) {
            // The action leads what the user is shown: the path alone cannot tell a read from a delete.
            ApprovalQuestion q{
                *folder,
                client->id,
                client->name,
                action,
                target,
                fmt::format("{} {}", action, path),
                host.secret_read_limiter()->count_recent_secret_reads(client->id, vault_state->clock().steady_now())};
            name_the_page(q, path);
            auto approvals = host.approval_manager();
            if (!approvals) return plain_text(403, "Secret access denied or timed out");
            if (!approvals->approved_without_asking(q)) {
                ask = std::move(q);
                return Response{};
            }
        }
        return run_route(l, next);
    }();
    if (ask)
        return ParkedRequest{std::move(*ask), [layer, next = std::move(next)](bool approved) {
                                 if (!approved)
                                     return logged(layer, plain_text(403, "Secret access denied or timed out"));
                                 return logged(layer, run_route(*layer, next));
                             }};
    return logged(layer, std::move(reply), false);
}

}  // namespace nuvrel::api
