/*
 * Carries out the small edits of a stored page: its archived and pinned flags, its tags, its title
 * and its folder. Each handler authenticates the client, reads the path parameter and the body,
 * and only then calls reach_page, which finds the page, locks it and applies the namespace and
 * Notes checks. The Target that comes back keeps the lock, so the page that was judged is the page
 * that gets changed. The changed page then goes to reply_once_indexed, except in the pin route,
 * which has nothing to queue for the index.
 */
#include "api/routes/page_attributes.hpp"

#include <optional>
#include <string>
#include <vector>

#include "api/routes/kept_page_replies.hpp"
#include "api/routes/page_guards.hpp"
#include "base/expected.hpp"
#include "history/git_state.hpp"
#include "pages/move.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/vault_files.hpp"

namespace nuvrel::api {
namespace {

using pages::PageResult;

// The steps before the change: the page a segment names, within the client's namespaces and,
// for a Notes client, free of secrets.
struct Target {
    std::filesystem::path dir;
    std::string path;
    pages::PageLock lock;  // from the checks' read to the write
};

// The order matters: the segment must become a path before there is something to lock, and both
// checks read the stored page, so they run under the lock. A refused check returns early and the
// local lock ends with it; otherwise the lock moves into the Target and lasts as long as the
// handler keeps it.
RouteResult<Target> reach_page(const RouteInput& in, const AuthInfo& who, const std::string& segment) {
    auto dir = vault_folder_or(in, vault_locked(ReplyForm::Json));
    NUVREL_CHECK(dir);
    auto path = resolve_page_ref(*dir, segment);
    NUVREL_CHECK_MAP(path, api_error_response);
    pages::PageLock lock = pages::lock_page(*dir, *path);
    if (auto no = check_page_namespace(*dir, who, *path)) return std::unexpected(api_error_response(std::move(*no)));
    if (auto no = refuse_notes_token_change(*dir, *path, who.scope))
        return std::unexpected(api_error_response(std::move(*no)));
    return Target{std::move(*dir), std::move(*path), std::move(lock)};
}

// A title or tags that the page reader could not take back are the client's fault: 400, and
// the file is untouched (the setter renders before it writes).
Response value_failure(const Target& t, pages::PageError e) {
    // Loading the stored page again tells the two causes apart. If it still reads, the new value
    // was at fault and the reply is 400; if it does not, the front matter was already unreadable
    // and the error takes the ordinary page_failure way, which gives 500.
    if (e.kind() == pages::PageErrorKind::InvalidFrontmatter && pages::load_page(t.dir, t.path))
        return api_error_response(ApiError{400, ApiErrorCode::BadRequest, e.to_string(), std::nullopt});
    return page_failure(std::move(e), ReplyForm::Json);
}

// {"archived"|"pinned": true, false or null}; null or absent flips the flag.
RouteResult<std::optional<bool>> read_flag_body(const Request& req, std::string_view record, std::string_view key) {
    // Three states leave here: true, false, or empty, which the handlers take as a request to
    // toggle.
    std::optional<bool> value;
    auto ok = json_body(req, [&](const base::json::Value& v) {
        base::json::ObjectReader r(v, std::string(record));
        r.optional(key, value);
        return r.finish();
    });
    NUVREL_CHECK(ok);
    return value;
}

}  // namespace

Response api_archive_page(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    NUVREL_ROUTE_TRY(archived, read_flag_body(in.req, "struct ArchiveBody", "archived"));
    NUVREL_ROUTE_TRY(t, reach_page(in, *who, segment));
    // The condition tests whether a value was sent, not what it is: a body with false sets the
    // flag to false, and only an empty optional toggles it.
    auto changed =
        archived ? pages::set_page_archived(t.dir, t.path, *archived) : pages::toggle_page_archived(t.dir, t.path);
    if (!changed) return page_failure(std::move(changed).error(), ReplyForm::Json);
    // The lock inside t is still held during this call, so two changes of one page enter the index
    // queue in the order they were written.
    return reply_once_indexed(in.ctx.host, *changed, page_reply(*changed));
}

Response api_pin_page(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    NUVREL_ROUTE_TRY(pinned, read_flag_body(in.req, "struct PinBody", "pinned"));
    NUVREL_ROUTE_TRY(t, reach_page(in, *who, segment));
    auto changed = pinned ? pages::set_page_pinned(t.dir, t.path, *pinned) : pages::toggle_page_pinned(t.dir, t.path);
    // Nothing is queued for the index here, so the lock has no order left to keep and is given up
    // before the history and the notice.
    t.lock.release();
    if (!changed) return page_failure(std::move(changed).error(), ReplyForm::Json);
    // The index holds nothing of the flag; the history does, as for the desktop toggle.
    if (auto git = in.ctx.host->git_state()) (void)history::record_git_change(*git, changed->meta.title);
    in.ctx.host->notify_pages_changed();
    return page_reply(*changed);
}

Response api_set_page_tags(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    std::vector<std::string> tags;
    NUVREL_ROUTE_CHECK(json_body(in.req, [&tags](const base::json::Value& v) {
        base::json::ObjectReader r(v, "struct UpdateTagsBody");
        r.required("tags", tags);
        return r.finish();
    }));
    NUVREL_ROUTE_TRY(t, reach_page(in, *who, segment));
    auto changed = pages::replace_page_tags(t.dir, t.path, tags);
    if (!changed) return value_failure(t, std::move(changed).error());
    return reply_once_indexed(in.ctx.host, *changed, page_reply_with_etag(*changed));
}

Response api_set_page_title(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    std::string title;
    NUVREL_ROUTE_CHECK(json_body(in.req, [&title](const base::json::Value& v) {
        base::json::ObjectReader r(v, "struct UpdateTitleBody");
        r.required("title", title);
        return r.finish();
    }));
    NUVREL_ROUTE_TRY(t, reach_page(in, *who, segment));
    auto changed = pages::set_page_title(t.dir, t.path, title);
    if (!changed) return value_failure(t, std::move(changed).error());
    return reply_once_indexed(in.ctx.host, *changed, page_reply_with_etag(*changed));
}

Response api_move_page(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "path_or_id"));
    std::string folder;
    NUVREL_ROUTE_CHECK(json_body(in.req, [&folder](const base::json::Value& v) {
        base::json::ObjectReader r(v, "struct MovePageBody");
        r.required("folder", folder);
        return r.finish();
    }));
    NUVREL_ROUTE_TRY(t, reach_page(in, *who, segment));
    if (auto no = check_folder_path(folder))
        return api_error_response(ApiError{400, ApiErrorCode::BadRequest, std::move(no->message), std::nullopt});
    // reach_page judged where the page is now; this judges where it would go. The page path is
    // left empty so that only the target folder counts, in the form checked_folder_path gives it.
    if (auto no = check_namespace_api(*who, "", pages::checked_folder_path(folder)))
        return api_error_response(std::move(*no));
    // The move never loses a page: one already in the folder stays in place, a taken name
    // gets the next free one.
    auto moved = pages::move_page_file(t.dir, t.path, folder);
    if (!moved) return page_failure(std::move(moved).error(), ReplyForm::Json);
    // The kept reply is filed under the path the page had before the move, hence t.path and not
    // the new one.
    forget_kept_page_reply(*in.ctx.host, t.path);
    return reply_once_indexed(in.ctx.host, *moved, page_reply_with_etag(*moved));
}

}  // namespace nuvrel::api
