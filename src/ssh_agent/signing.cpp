/*
 * Lists the vault's SSH keys and carries out a signature in steps. decide() finds the key, counts
 * the request and asks the policy; after an Ask the connection waits for the user and calls
 * refused_by_user() or sign(). The steps share the attempt's fields: decide() fills the folder,
 * master key, kept keys and chosen key, and the others rely on them, so it must run first. Once a
 * key is found, the outcome is written to the vault's access log.
 */
#include "ssh_agent/signing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/access_log.hpp"
#include "base/log.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "ssh_agent/log_targets.hpp"
#include "ssh_keys/sign.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::ssh_agent {

api::AuthInfo agent_auth_info() {
    api::AuthInfo who;
    who.client_id = std::string(kAgentClientId);
    who.client_name = std::string(kAgentClientName);
    who.scope = vault::ClientScope::Secrets;
    return who;
}

vault::ClientToken agent_client() {
    vault::ClientToken c;
    c.id = std::string(kAgentClientId);
    c.name = std::string(kAgentClientName);
    c.scope = vault::ClientScope::Secrets;
    // Made anew on each call, so this is the time of the call.
    c.created_at = base::UtcDateTime::now();
    return c;
}

namespace {
// Hung on the vault's key_bound cell, which ties the opened keys to the master key in use.
struct KeptAgentKeys final : vault::KeyBound {
    ssh_keys::KeptKeys keys;
};
}  // namespace

std::shared_ptr<ssh_keys::KeptKeys> kept_agent_keys(vault::VaultState& vault) {
    auto kept = vault::key_bound_of<KeptAgentKeys>(*vault.key_bound);
    // A poisoned cell: keys for this signature alone.
    if (!kept) kept = std::make_shared<KeptAgentKeys>();
    // Points at the member but shares ownership of the whole object, so `keys` cannot outlive what
    // holds it.
    return {kept, &kept->keys};
}

std::vector<ssh_keys::AgentKey> load_agent_identities(api::ApiHost& host) {
    auto vault = host.vault_state();
    if (!vault) return {};
    auto kept = kept_agent_keys(*vault);
    auto dir = vault->get_vault_path();
    auto key = vault->get_master_key();
    // The client then gets a valid answer with no identities, not a failure.
    if (!dir || !key) return {};
    return ssh_keys::load_agent_keys(*dir, *key, kept.get());
}

SignAttempt::SignAttempt(api::ApiHost& host, AgentSignRequest request)
    : host_(host), request_(std::move(request)), start_(std::chrono::steady_clock::now()) {}

// Needs the label that decide() found.
std::string SignAttempt::tool_name() const {
    return fmt::format("ssh signature with '{}'", key_.label);
}

// Needs dir_ and key_, so refusals before the key is found write no line. A failed write is only
// warned about and does not change the outcome of the request.
void SignAttempt::log_access(std::uint16_t status) {
    api::AccessEntry e;
    e.ts = base::UtcDateTime::now();
    e.client_id = std::string(kAgentClientId);
    e.client_name = std::string(kAgentClientName);
    e.scope = vault::ClientScope::Secrets;
    e.action = "ssh.sign";
    e.method = "AGENT";
    e.target = key_.page;
    e.status = status;
    // Counted from the constructor, so the time spent waiting for the user is included.
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    e.duration_ms =
        elapsed.count() < 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const std::uint32_t retention = vault::read_config(dir_).access_log_retention_months;
    if (auto r = api::append_access_entry(dir_, e, retention); !r)
        base::log::warn(kServerTarget, "[ssh-agent] access log write failed: {}", r.error().to_string());
}

// The order sets what counts: an unknown key never reaches the read limiter, while a request that
// the policy then denies has already been counted.
SignAttempt::Decision SignAttempt::decide() {
    auto refuse = [](std::string reason) { return Decision{Next::Refuse, std::move(reason)}; };
    auto vault = host_.vault_state();
    if (vault) kept_ = kept_agent_keys(*vault);
    auto dir = vault ? vault->get_vault_path() : std::nullopt;
    master_key_ = vault ? vault->get_master_key() : std::nullopt;
    if (!dir || !master_key_) return refuse("vault is locked");
    dir_ = *dir;

    {
        auto keys = ssh_keys::load_agent_keys(dir_, *master_key_, kept_.get());
        auto it = std::find_if(keys.begin(), keys.end(),
                               [this](const ssh_keys::AgentKey& k) { return k.key_blob == request_.key_blob; });
        if (it == keys.end()) return refuse("no such key in the vault");
        key_ = std::move(*it);
    }

    const vault::VaultConfig cfg = vault::read_config(dir_);
    auto limiter = host_.secret_read_limiter();
    const auto now = vault->clock().steady_now();
    // The error value is the number of seconds until a retry makes sense.
    auto counted = limiter->record_secret_read(kAgentClientId, cfg.secret_read_rate_limit_per_minute, now);
    if (!counted) {
        log_access(429);
        return refuse(fmt::format("rate limit of {} signatures a minute reached; retry in {} s",
                                  cfg.secret_read_rate_limit_per_minute, counted.error()));
    }
    recent_reads_ = limiter->count_recent_secret_reads(kAgentClientId, now);

    // An Allow signs at once, even in "approve" mode, and a Deny refuses. When the policy gives
    // neither, the vault's setting decides: "approve" asks the user, while another value or none
    // signs.
    const api::PolicyDecision decision = host_.authorize(agent_client(), "ssh.sign", key_.page);
    if (std::holds_alternative<api::PolicyAllow>(decision)) return {Next::Sign, {}};
    if (const auto* deny = std::get_if<api::PolicyDeny>(&decision)) {
        log_access(403);
        return refuse(deny->message);
    }
    if (cfg.secret_access_mode && *cfg.secret_access_mode == "approve") return {Next::Ask, {}};
    return {Next::Sign, {}};
}

std::string SignAttempt::refused_by_user() {
    log_access(403);
    return "signature denied or not approved in time";
}

// Requires a decide() that answered Sign, or Ask with a yes from the user: master_key_ and kept_
// are used unchecked.
std::expected<std::vector<std::uint8_t>, std::string> SignAttempt::sign() {
    auto refuse = [this](std::string reason) -> std::unexpected<std::string> {
        log_access(500);
        return std::unexpected(std::move(reason));
    };
    auto page = pages::load_page(dir_, key_.page);
    if (!page) return refuse(page.error().to_string());
    std::string plain = pages::decrypt_secret_blocks(page->content, *master_key_);
    auto blocks = pages::parse_secret_blocks(plain);
    // Wipes the decrypted text and the page as soon as they are parsed. The blocks are read after
    // this, so they must not point into either.
    base::secure_zero(plain.data(), plain.size());
    base::secure_zero(page->content.data(), page->content.size());
    // The first block of the label whose private key is the one the client named: a lying
    // "public_key" field or a second block of that label must not sign with another key.
    std::shared_ptr<const ssh_keys::KeptKey> chosen;
    // Kept for the case that no block opens. A block that fails to open does not end the search,
    // as a later one of the same label may hold the key.
    std::optional<std::string> first_error;
    bool found = false, opened_any = false;
    for (const auto& block : blocks) {
        if (block.label != key_.label) continue;
        found = true;
        auto opened = kept_->open(key_.page, block.fields);
        if (!opened) {
            if (!first_error) first_error = opened.error();
            continue;
        }
        opened_any = true;
        if ((*opened)->public_key().blob == request_.key_blob) {
            chosen = std::move(*opened);
            break;
        }
    }
    if (!found) return refuse(fmt::format("no secret block '{}' on {}", key_.label, key_.page));
    if (!chosen) {
        // If one block fails to open and another opens with a different key, the answer is the
        // mismatch; the open error is told only when none opened.
        if (opened_any || !first_error)
            return refuse(
                fmt::format("private key of '{}' on {} does not match the requested key", key_.label, key_.page));
        return refuse(*first_error);
    }
    auto blob = chosen->sign(request_.data, request_.flags);
    if (!blob) return refuse(blob.error().to_string());
    // Written once the signature exists, so a failed signing logs 500 and not 200.
    log_access(200);
    return std::move(*blob);
}

}  // namespace nuvrel::ssh_agent
