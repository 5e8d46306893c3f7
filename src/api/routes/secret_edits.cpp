/*
 * Edits the secret blocks inside a page: delete one, change its fields, or rename it. Each handler
 * reads its body, turns away Notes tokens, and calls open_for_edit, which yields the page both
 * sealed and opened under a page lock. A pages function then edits the plain text, and store_edit
 * seals it, writes it and answers. Opened carries the key and the lock through these steps, so it
 * has to outlive the write. Deleting can instead move the whole page to the trash.
 */
#include "api/routes/secret_edits.hpp"

#include <map>
#include <string>
#include <vector>

#include "api/routes/page_guards.hpp"
#include "base/expected.hpp"
#include "history/git_state.hpp"
#include "pages/block_edit.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::api {
namespace {

using vault::ClientScope;

// Matches the error's text code against the four codes an edit may answer with. An unknown code
// goes out as InternalError, yet the status and message stay those of the error.
Response edit_failure(const pages::BlockEditApiError& e) {
    ApiErrorCode code = ApiErrorCode::InternalError;
    for (auto c : {ApiErrorCode::BadRequest, ApiErrorCode::BlockNotFound, ApiErrorCode::LabelConflict,
                   ApiErrorCode::InternalError})
        if (code_name(c) == e.code) code = c;
    return api_error_response(ApiError{static_cast<std::uint16_t>(e.status), code, e.message, std::nullopt});
}

Response scope_refusal(std::string message) {
    return api_error_response(ApiError{403, ApiErrorCode::ScopeInsufficient, std::move(message), std::nullopt});
}

// Field values read straight into wiped storage; a later member of the same name wins and the
// pairs come out in byte order of their names.
std::expected<std::map<std::string, base::SecretString>, base::json::JsonError> read_edited_fields(
    const base::json::Value& v) {
    // An empty object is accepted and gives an empty map; only a value that is not an object is
    // refused here.
    if (v.kind() != base::json::Kind::Object) return std::unexpected(base::json::invalid_type(v, "a map"));
    std::map<std::string, base::SecretString> out;
    for (const auto& m : v.members()) {
        // The name is checked before its value is read, so a bad name fails without the secret
        // being copied out.
        if (auto bad = check_secret_field_name(m)) return std::unexpected(std::move(*bad));
        auto s = base::json::read_as<std::string>(m.value);
        NUVREL_CHECK(s);
        // For example user=x, Pass=y, user=z comes out as Pass=y, user=z, since 'P' (80) sorts
        // before 'u' (117).
        out.insert_or_assign(m.key, base::SecretString(*s));
        base::secure_zero(s->data(), s->capacity());
    }
    return out;
}

// What every edit shares: the open page in plain form and the key to seal it again.
struct Opened {
    std::filesystem::path dir;
    base::SecretBytes key;
    // Kept beside the opened page because its path says where to write, its encrypted flag decides
    // how the edit is sealed, and trashing names its id and title.
    pages::Page stored;    // as read, body sealed
    pages::Page plain;     // body opened
    pages::PageLock lock;  // from the read to the write
};

// Goes from a path or id to an opened page, or to the JSON refusal to send. The folder and key
// come first, so a locked vault is reported before anything about the page.
RouteResult<Opened> open_for_edit(const RouteInput& in, const AuthInfo& who, const std::string& segment) {
    auto dir = vault_folder_or(in, vault_locked(ReplyForm::Json));
    NUVREL_CHECK(dir);
    auto key = master_key_or(in, vault_locked(ReplyForm::Json));
    NUVREL_CHECK(key);
    auto path = resolve_page_ref(*dir, segment);
    NUVREL_CHECK_MAP(path, api_error_response);
    // The folder is still unknown here, so this first check has only the path to go by; it turns a
    // client away before the page is locked or read.
    if (auto no = check_namespace_api(who, *path, "")) return std::unexpected(api_error_response(std::move(*no)));
    // Taken before the load, so that the page compared with If-Match is the one the edit is based
    // on and later overwrites.
    pages::PageLock lock = pages::lock_page(*dir, *path);
    auto stored = pages::load_page(*dir, *path);
    if (!stored) return std::unexpected(page_failure(std::move(stored).error(), ReplyForm::Json));
    // Repeated with the folder read from the page itself, which the first check could not know.
    if (auto no = check_namespace_api(who, stored->path, stored->meta.folder))
        return std::unexpected(api_error_response(std::move(*no)));
    // A header that is not visible ASCII never matches: an edit is never made unconditional by it.
    if (auto stale = check_if_match(*stored, in.req.if_match))
        return std::unexpected(api_error_response(std::move(*stale)));
    auto plain = pages::open_page_for_reply(*stored, std::optional<base::SecretBytes>(*key));
    if (!plain)
        return std::unexpected(api_error_response(
            ApiError{500, ApiErrorCode::InternalError, "Decrypt failed: " + plain.error().to_string(), std::nullopt}));
    // The lock moves out with the page; were it left behind, it would end on return, before the
    // edit is written.
    return Opened{std::move(*dir), std::move(*key), std::move(*stored), std::move(*plain), std::move(lock)};
}

// Seals the edited body, writes it over the page, and answers the page with the plain body.
Response store_edit(const RouteInput& in, Opened& o, const std::string& edited) {
    // The flag comes from the stored page, so an edit keeps the page's own encryption setting.
    auto sealed = pages::encrypt_body_for_storage(o.stored.meta.encrypted, edited, o.key);
    if (!sealed) return edit_failure(sealed.error());
    auto written = pages::store_page_file(o.dir, o.stored.path, *sealed);
    if (!written) return page_failure(std::move(written).error(), ReplyForm::Json);
    // The page was written from the sealed text, so the plain body is put back for the reply and
    // for the indexing call.
    written->content = edited;
    return reply_once_indexed(in.ctx.host, *written, page_reply_with_etag(*written));
}

}  // namespace

Response api_delete_secret(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    std::string label;
    // Stays false when the caller leaves it out, and then a page emptied by the edit is kept and
    // stored.
    bool delete_page_if_empty = false;
    NUVREL_ROUTE_CHECK(json_body(in.req, [&](const base::json::Value& v) {
        base::json::ObjectReader r(v, "struct DeleteSecretBody");
        r.required("label", label);
        r.optional("delete_page_if_empty", delete_page_if_empty);
        return r.finish();
    }));
    // Refused before the page is looked up, so a Notes token learns nothing of whether the page or
    // the label exists.
    if (who->scope == ClientScope::Notes) return scope_refusal("Notes token cannot delete secret blocks");
    NUVREL_ROUTE_TRY(o, open_for_edit(in, *who, segment));
    auto edited = pages::remove_secret_block(o.plain.content, label);
    if (!edited) return edit_failure(pages::secret_edit_error_to_api(edited.error()));
    if (delete_page_if_empty && edited->effectively_empty) {
        // The page goes as stored, block included, so restoring it brings the block back.
        const auto retention = vault::read_config(o.dir).trash_retention_days;
        auto trashed = pages::trash_emptied_page(o.dir, o.stored.path, retention);
        // The lock covers the move to the trash and is let go whether or not that worked, ahead of
        // the index update.
        o.lock.release();
        if (!trashed) return page_failure(std::move(trashed).error(), ReplyForm::Json);
        // Out of the index only once it is in the trash, so a failed move leaves it findable.
        return reply_once_removed(in.ctx.host, o.stored.meta.id, o.stored.meta.title, empty_reply(204));
    }
    return store_edit(in, o, edited->content);
}

Response api_patch_secret(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    std::string label;
    std::map<std::string, base::SecretString> fields;
    std::vector<std::string> delete_fields;
    bool upsert = false;
    NUVREL_ROUTE_CHECK(json_body(in.req, [&](const base::json::Value& v) {
        base::json::ObjectReader r(v, "struct PatchSecretBody");
        r.required("label", label);
        r.required("fields", fields, read_edited_fields);
        r.optional("delete_fields", delete_fields);
        r.optional("upsert", upsert);
        return r.finish();
    }));
    if (who->scope == ClientScope::Notes) return scope_refusal("Notes token cannot modify secret blocks");
    NUVREL_ROUTE_TRY(o, open_for_edit(in, *who, segment));
    std::vector<pages::SecretField> pairs;
    pairs.reserve(fields.size());
    // Values are moved, not copied, which leaves the map's own values spent; the pairs keep the
    // map's name order.
    for (auto& [name, value] : fields) pairs.push_back({name, std::move(value)});
    auto edited = pages::upsert_secret_block(o.plain.content, label, pairs, delete_fields, upsert);
    if (!edited) return edit_failure(pages::secret_edit_error_to_api(edited.error()));
    return store_edit(in, o, edited->body);
}

Response api_rename_secret(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    std::string old_label, new_label;
    NUVREL_ROUTE_CHECK(json_body(in.req, [&](const base::json::Value& v) {
        base::json::ObjectReader r(v, "struct RenameSecretBody");
        r.required("old_label", old_label);
        r.required("new_label", new_label);
        return r.finish();
    }));
    if (who->scope == ClientScope::Notes) return scope_refusal("Notes token cannot rename secret blocks");
    NUVREL_ROUTE_TRY(o, open_for_edit(in, *who, segment));
    // Unlike the other two edits this yields the new body itself, so it goes to store_edit as it
    // is.
    auto edited = pages::rename_secret_block_label(o.plain.content, old_label, new_label);
    if (!edited) return edit_failure(pages::secret_edit_error_to_api(edited.error()));
    return store_edit(in, o, *edited);
}

}  // namespace nuvrel::api
