#include "api/routes/pages.hpp"

#include <fcntl.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/routes/kept_page_replies.hpp"
#include "api/routes/page_guards.hpp"
#include "history/git_state.hpp"
#include "pages/listing.hpp"
#include "pages/page_json.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/trash.hpp"
#include "pages/vault_files.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::api {
namespace {

using J = nlohmann::ordered_json;
using vault::ClientScope;
constexpr std::string_view kRedactedPage = "[REDACTED — full-body encrypted page]";

Response encrypt_failed(const pages::PageError& e) {
    return plain_text(500, "Encrypt failed: " + e.to_string());
}

struct CreatePageBody {
    std::string title;
    std::string content;
    std::optional<std::vector<std::string>> tags;
    std::string folder = "general";
};

struct UpdatePageBody {
    std::string content;
};

// A new page's front matter must stay readable: refused before anything is created.
std::optional<TextError> refuse_oversized_front_matter(const CreatePageBody& b) {
    pages::PageMeta m;
    m.id = std::string(36, '0');
    m.title = b.title;
    m.created_at = m.updated_at = base::UtcDateTime::now();
    m.folder = b.folder;
    if (b.tags) m.tags = *b.tags;
    auto r = pages::render_page_text(m, "");
    if (!r && r.error().kind() == pages::PageErrorKind::InvalidFrontmatter)
        return TextError{400, r.error().to_string()};
    return std::nullopt;
}

// The page a segment names, by path or by id. These routes keep the page layer's own words for
// a page they cannot reach: 404 "page not found: <segment>".
template <class T>
RouteResult<T> page_ref_reply(std::expected<T, ApiError> ref, const std::string& segment) {
    if (ref) return std::move(*ref);
    if (ref.error().status == 404)
        return std::unexpected(page_failure(pages::PageError::page_not_found(segment), ReplyForm::Text));
    return std::unexpected(text_error_response({ref.error().status, std::move(ref.error().message)}));
}

// The page a reference read, or loads now, once the client may see it: its path judged first,
// then the folder its front matter names.
RouteResult<pages::Page> checked_page(const AuthInfo& who, const std::filesystem::path& dir, PageRef ref) {
    if (auto no = check_namespace_access(who, ref.path, ""))
        return std::unexpected(text_error_response(std::move(*no)));
    auto page = ref.page ? pages::PageResult<pages::Page>(std::move(*ref.page)) : pages::load_page(dir, ref.path);
    if (!page) return std::unexpected(page_failure(std::move(page).error(), ReplyForm::Text));
    if (auto no = check_namespace_access(who, page->path, page->meta.folder))
        return std::unexpected(text_error_response(std::move(*no)));
    return std::move(*page);
}

RouteResult<std::string> page_path_of(const std::filesystem::path& dir, const std::string& segment) {
    return page_ref_reply(resolve_page_ref(dir, segment), segment);
}

}  // namespace

Response api_get_page(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    NUVREL_ROUTE_TRY(folder, shared_vault_folder_or(in, ReplyForm::Text));
    const std::filesystem::path& dir = *folder;
    if (who->scope == ClientScope::Secrets) {
        NUVREL_ROUTE_TRY(key, master_key_or(in, ReplyForm::Text));
        NUVREL_ROUTE_TRY(ref, page_ref_reply(resolve_page_ref_read(dir, segment), segment));
        NUVREL_ROUTE_TRY(page, checked_page(*who, dir, std::move(ref)));
        auto opened = pages::open_page_for_reply(std::move(page), std::optional<base::SecretBytes>(std::move(key)));
        if (!opened) return plain_text(500, "Decrypt failed: " + opened.error().to_string());
        return page_reply(*opened);
    }
    // A Notes client needs the key held, never a copy of it.
    auto state = in.ctx.host->vault_state();
    if (!state || !state->has_master_key()) return vault_locked(ReplyForm::Text);
    KeptPageReplies* kept = kept_page_replies(*state);
    if (kept)
        if (auto hit = kept->find(dir.native(), segment))
            if (pages::stamp_plain_vault_file(dir, segment) == hit->stamp) {
                // The checks judge what the read would have given: the path, then the front matter's folder.
                for (std::string_view page_folder : {std::string_view(), std::string_view(hit->page_folder)})
                    if (auto no = check_namespace_access(*who, segment, page_folder))
                        return text_error_response(std::move(*no));
                return hit->reply;
            }
    const std::int64_t read_began = kept_reply_clock_ns();
    NUVREL_ROUTE_TRY(ref, page_ref_reply(resolve_page_ref_read(dir, segment), segment));
    const auto stamp = ref.stamp;
    NUVREL_ROUTE_TRY(page, checked_page(*who, dir, std::move(ref)));
    if (page.meta.encrypted) {
        page.content = std::string(kRedactedPage);
    } else if (!pages::redacts_to_itself(page.content)) {
        // Redaction rewrites line by line; the rest of the body stays as stored, final line feed included.
        const bool final_lf = page.content.ends_with('\n');
        page.content = pages::redact_secret_blocks(page.content);
        if (final_lf && !page.content.ends_with('\n')) page.content += '\n';
    }
    Response reply = page_reply(page);
    // Copied only where it may be kept: a page written in the last seconds is read the slow way.
    if (kept && stamp && settled_for_keeping(*stamp, read_began))
        kept->keep(dir.native(), segment, KeptPageReply{*stamp, page.meta.folder, reply}, read_began, [&] {
            const base::FileHandle file = pages::open_plain_vault_path(dir, segment, O_PATH);
            return file.fd() >= 0 && base::file_stamps_are_own(file.fd());
        });
    return reply;
}

Response api_list_pages(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    std::optional<std::string> folder, tag;
    QueryReader q(in.req);
    q.optional("folder", folder);
    q.optional("tag", tag);
    NUVREL_ROUTE_CHECK(q.finish());
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Text)));
    // Written as text, as the desktop's listing is: no tree of thousands of pages.
    std::string out = "[";
    for (const auto& e : pages::list_vault_pages(dir)) {
        if (folder && e.meta.folder != *folder) continue;
        if (tag && std::find(e.meta.tags.begin(), e.meta.tags.end(), *tag) == e.meta.tags.end()) continue;
        if (!namespace_allowed(*who, e.path, e.meta.folder)) continue;
        if (out.size() > 1) out += ',';
        pages::append_page_list_entry_json(out, e);
    }
    out += ']';
    return json_text_reply(std::move(out));
}

Response api_create_page(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    CreatePageBody body;
    NUVREL_ROUTE_CHECK(json_body(in.req, [&body](const base::json::Value& v) {
        base::json::ObjectReader r(v, "struct CreatePageBody");
        r.required("title", body.title);
        r.optional("content", body.content);
        r.optional("tags", body.tags);
        r.optional("folder", body.folder);
        return r.finish();
    }));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Text)));
    NUVREL_ROUTE_TRY(key, master_key_or(in, vault_locked(ReplyForm::Text)));
    if (auto no = check_folder_path(body.folder)) return text_error_response(std::move(*no));
    if (auto no = check_namespace_access(*who, "", pages::checked_folder_path(body.folder)))
        return text_error_response(std::move(*no));
    if (who->scope == ClientScope::Notes && pages::contains_secret_block(body.content))
        return plain_text(403, "Notes token cannot create pages containing :::secret blocks");
    if (auto no = refuse_secret_like_content(body.content)) return text_error_response(std::move(*no));
    if (auto no = refuse_oversized_front_matter(body)) return text_error_response(std::move(*no));
    // No plaintext secret is left outside blocks, so this only seals the blocks.
    auto sealed = pages::seal_clean_page_body(body.content, key);
    if (!sealed) return encrypt_failed(sealed.error());

    auto created = pages::create_new_page(dir, body.title, body.folder, sealed->stored, false);
    if (!created) return page_failure(std::move(created).error(), ReplyForm::Text);
    pages::Page page = std::move(*created);
    if (body.tags) {
        auto tagged = pages::set_page_tags(dir, page.path, *body.tags);
        if (!tagged) return page_failure(std::move(tagged).error(), ReplyForm::Text);
        page.meta = std::move(tagged->meta);
    }
    page.content = body.content;
    Response r = page_reply(page);
    r.status = 201;
    return reply_once_indexed(in.ctx.host, page, std::move(r));
}

Response api_update_page(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    UpdatePageBody body;
    NUVREL_ROUTE_CHECK(json_body(in.req, [&body](const base::json::Value& v) {
        base::json::ObjectReader r(v, "struct UpdatePageBody");
        r.required("content", body.content);
        return r.finish();
    }));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Text)));
    NUVREL_ROUTE_TRY(key, master_key_or(in, vault_locked(ReplyForm::Text)));
    const bool notes = who->scope == ClientScope::Notes;
    if (notes && pages::contains_secret_block(body.content))
        return plain_text(403, "Notes token cannot update pages with :::secret blocks");
    NUVREL_ROUTE_TRY(path, page_path_of(dir, segment));
    if (auto no = check_namespace_access(*who, path, "")) return text_error_response(std::move(*no));
    // From the read that the checks judge to the page queued for the index; held through no wait.
    pages::PageLock lock = pages::lock_page(dir, path);
    // Read once: the checks judge this read, and the write keeps its front matter.
    auto loaded = pages::load_page_file(dir, path);
    if (!loaded) return page_failure(std::move(loaded).error(), ReplyForm::Text);
    const pages::Page& stored = loaded->page;
    if (auto no = check_namespace_access(*who, stored.path, stored.meta.folder))
        return text_error_response(std::move(*no));
    // Replacing a version the client did not see would lose the other writer's change.
    if (auto stale = check_if_match(stored, in.req.if_match)) return api_error_response(std::move(*stale));

    const bool whole = stored.meta.encrypted;
    if (notes && (whole || pages::contains_secret_block(stored.content)))
        return plain_text(403, "Notes token cannot overwrite a page containing secrets");
    // A whole-body encrypted page takes the new content as one value, whatever it holds; any
    // other is refused with a plaintext secret, so only its blocks are sealed.
    if (!whole)
        if (auto no = refuse_secret_like_content(body.content)) return text_error_response(std::move(*no));
    auto sealed =
        whole ? pages::protect_page_body(body.content, true, key) : pages::seal_clean_page_body(body.content, key);
    if (!sealed) return encrypt_failed(sealed.error());

    // Flushed with the other writers' pages before the reply; the index's commit comes after it.
    std::vector<base::UnflushedFile> unflushed(1);
    auto written = pages::store_loaded_page(std::move(*loaded), sealed->stored, unflushed.front());
    if (!written) return page_failure(std::move(written).error(), ReplyForm::Text);
    forget_kept_page_reply(*in.ctx.host, path);
    written->content = body.content;
    IndexedReply how;
    how.unflushed = std::move(unflushed);
    return reply_once_indexed(in.ctx.host, *written, page_reply(*written), std::move(how));
}

Response api_delete_page(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Text)));
    NUVREL_ROUTE_TRY(path, page_path_of(dir, segment));
    if (auto no = check_namespace_access(*who, path, "")) return text_error_response(std::move(*no));
    auto page = pages::load_page(dir, path);
    if (!page) return page_failure(std::move(page).error(), ReplyForm::Text);
    if (auto no = check_namespace_access(*who, page->path, page->meta.folder))
        return text_error_response(std::move(*no));
    if (who->scope == ClientScope::Notes && (page->meta.encrypted || pages::contains_secret_block(page->content)))
        return plain_text(403, "Notes token cannot delete pages containing secrets");
    const auto retention = vault::read_config(dir).trash_retention_days;
    auto moved = pages::move_page_to_trash(dir, path, retention);
    if (!moved) return page_failure(std::move(moved).error(), ReplyForm::Text);
    forget_kept_page_reply(*in.ctx.host, path);
    // Out of the index only once it is in the trash, so a failed move leaves it findable.
    return reply_once_removed(in.ctx.host, page->meta.id, page->meta.title, empty_reply(204));
}

}  // namespace nuvrel::api
