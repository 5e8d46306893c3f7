/*
 * Answers two audit requests for clients holding a Secrets-scope token. Both routes check the
 * token, then the scope, then the state of the vault before they look at a page. The rotation
 * report needs the vault path and the master key; the secret storage report needs the path alone,
 * because it reads page text as stored and passes over encrypted pages.
 */
#include "api/routes/audit.hpp"

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "pages/detector.hpp"
#include "pages/located_blocks.hpp"
#include "pages/page.hpp"
#include "pages/walk.hpp"
#include "utilities/rotation.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api::routes {
namespace {

namespace fs = std::filesystem;

}  // namespace

// A page that cannot be read or parsed is skipped without a finding, so an empty list does not
// show that every file was looked into.
std::vector<SecretStorageFinding> audit_secret_storage(const fs::path& vault_dir) {
    std::vector<SecretStorageFinding> findings;
    pages::walk_page_files(vault_dir, [&](const pages::WalkedFile& file) {
        auto text = pages::read_walked_file(file.absolute);
        if (!text) return;
        auto page = pages::parse_page_text(*text);
        if (!page || page->meta.encrypted) return;
        for (const auto& block : pages::locate_secret_blocks(page->body)) {
            // Only a filled block stored in the open is a finding; an empty one has nothing to
            // expose.
            if (block.encrypted || block.empty) continue;
            findings.push_back({file.relative, page->meta.title, "plaintext-secret-block", block.label, std::nullopt});
        }
        for (const auto& f : pages::scan_plaintext_secrets(page->body))
            findings.push_back({file.relative, page->meta.title, f.kind, std::nullopt, f.line});
    });
    return findings;
}

std::string secret_storage_json(const std::vector<SecretStorageFinding>& findings) {
    using J = nlohmann::ordered_json;
    J out = J::array();
    for (const auto& f : findings) {
        J j;
        j["page_path"] = f.page_path;
        j["page_title"] = f.page_title;
        j["kind"] = f.kind;
        // An absent label or line is written as null, so each object carries the same five keys.
        j["label"] = f.label ? J(*f.label) : J(nullptr);
        j["line"] = f.line ? J(*f.line) : J(nullptr);
        out.push_back(std::move(j));
    }
    return base::json::compact(out);
}

Response api_audit_rotation(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    if (who->scope != vault::ClientScope::Secrets) return plain_text(403, "Secrets token required to audit rotation");
    auto vault = in.ctx.host->vault_state();
    const auto dir = vault->get_vault_path();
    std::optional<base::SecretBytes> key = vault->get_master_key();
    if (!dir || !key) {
        // The key can be present while the path is missing, so this exit wipes it too.
        vault::wipe_key(key);
        return vault_locked(ReplyForm::Text);
    }
    const std::uint32_t limit = vault::read_config(*dir).rotation_reminder_days;
    const auto now = base::UtcDateTime::now(vault->clock());
    auto report = utilities::scan_rotation_due(*dir, *key, limit, now);
    // Wiped before the result is looked at, so the error reply and the report share this one wipe.
    vault::wipe_key(key);
    if (!report) {
        const auto& e = report.error();
        const std::uint16_t status = e.kind() == pages::PageErrorKind::PageNotFound   ? 404
                                     : e.kind() == pages::PageErrorKind::VaultNotOpen ? 403
                                                                                      : 500;
        return plain_text(status, e.to_string());
    }
    return json_text_reply(utilities::rotation_report_json(*report));
}

Response api_audit_secrets(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    if (who->scope != vault::ClientScope::Secrets)
        return plain_text(403, "Secrets token required to audit secret storage");
    const auto dir = in.ctx.host->vault_state()->get_vault_path();
    if (!dir) return vault_locked(ReplyForm::Text);
    return json_text_reply(secret_storage_json(audit_secret_storage(*dir)));
}

}  // namespace nuvrel::api::routes
