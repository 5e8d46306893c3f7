#pragma once
// What the page-reading and page-changing routes share: page errors as replies, keeping the
// index, the history and the host in step after a write, the plaintext-secret refusal, the
// page ETag with its If-Match check, the memory-namespace limit of a client, the folder-path
// guard and the page reply.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth.hpp"
#include "api/errors.hpp"
#include "api/host.hpp"
#include "api/http.hpp"
#include "api/routes/frame.hpp"
#include "base/file_stamp.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "pages/page.hpp"

namespace nuvrel::api {

// 404 NOT_FOUND with the error's text, 403 VAULT_LOCKED "Vault is locked — unlock the desktop
// app", 500 INTERNAL_ERROR with the error's text otherwise.
ApiError api_error_from_page_error(pages::PageError error);
// The same kinds as plain text: 404 and 403 and 500, each with the error's own text.
TextError page_error_to_api_error(pages::PageError error);
// The reply of a failed page operation in the route's form: the JSON error of
// api_error_from_page_error, or the text of page_error_to_api_error.
Response page_failure(pages::PageError error, ReplyForm form);

// Replaces the page's index entry with the page as given; a missing index, a poisoned lock or
// a failed write leave the caller's reply as it is.
void update_search_index(ApiHost& host, const pages::Page& page);
// After a stored write: the index, a change for the history under the page's title, then the
// host's pages-changed notice. Never fails.
void notify_page_written(ApiHost& host, const pages::Page& page);
// How a write's reply waits for the index.
struct IndexedReply {
    // The files the write left unflushed: flushed with the other writes' before the reply, which
    // then waits no longer for the index's commit; a failed flush answers as page_failure in `form`.
    std::vector<base::UnflushedFile> unflushed;
    ReplyForm form = ReplyForm::Text;
    std::optional<std::string> change_title;  // the history change's title, else the page's
};
// What notify_page_written does, then `reply`: the page is queued for the index at once (call
// it under the page's lock, so the index takes the writes of a page in their order) and the
// request waits for the commit, or with files for their flush, on its connection, holding no thread.
Response reply_once_indexed(const std::shared_ptr<ApiHost>& host, const pages::Page& page, Response reply,
                            IndexedReply how = {});
// The same for many pages in their order, with one history change under `title`.
Response reply_once_indexed(const std::shared_ptr<ApiHost>& host, std::span<const pages::Page> written,
                            std::string title, Response reply);
// The same for a page taken out of the index (none: nothing to take out): its removal is queued,
// the request waits for it, then the history change under `title` and the pages-changed notice.
Response reply_once_removed(const std::shared_ptr<ApiHost>& host, std::optional<std::string> page_id, std::string title,
                            Response reply);

// For a member of a body's "fields": none when a secret block's field line can carry its name,
// else "invalid value: string \"a:b\", expected a field name of ASCII letters, …" at the name,
// which the body reader answers with 422 before anything is written.
std::optional<base::json::JsonError> check_secret_field_name(const base::json::Member& field);

// 422 naming each plaintext secret found outside secret blocks; none when there is none.
std::optional<TextError> refuse_secret_like_content(std::string_view content);

// updated_at as RFC 3339 with "+00:00" and only the fraction digits it needs.
std::string page_etag(const pages::Page& page);
// None when `if_match` is absent or names the page's instant (any RFC 3339 offset, quotes
// around it dropped) or equals the ETag; otherwise 412 PRECONDITION_FAILED with
// {"current_etag": ETag}. A value that is not visible ASCII never matches.
std::optional<ApiError> check_if_match(const pages::Page& page, const std::optional<std::string>& if_match);
// For writes that may create the page: a missing page with If-Match is 412 without details,
// without it the write goes on; other read failures are passed on.
std::optional<ApiError> check_memory_if_match(pages::PageResult<pages::Page> read,
                                              const std::optional<std::string>& if_match);

// The memory namespace of a page path or a folder under "ai/memory/<ns>", none elsewhere.
std::optional<std::string> memory_namespace_of(std::string_view path_or_folder);
// 403 "client '{}' is not allowed memory namespace '{}'" when the client is limited to some
// namespaces and `ns` is not one of them.
std::optional<TextError> check_memory_namespace(const AuthInfo& who, std::string_view ns);
// The same when the path or the folder lies in such a namespace.
std::optional<TextError> check_namespace_access(const AuthInfo& who, std::string_view path, std::string_view folder);
bool namespace_allowed(const AuthInfo& who, std::string_view path, std::string_view folder);

// 400 "folder path cannot contain hidden (dot) segments" when a "/"-separated piece starts
// with ".". Empty pieces pass; validate_folder_path refuses them later.
std::optional<TextError> check_folder_path(std::string_view folder);

// 200 application/json {"meta","content","path"}.
Response page_reply(const pages::Page& page);

// The page path a segment names. A segment holding "/" or "." is a path and must pass the
// page-path rules (else 404 "page not found: …"); any other segment is a page id (404
// NOT_FOUND "Page not found: …" when no readable page has it).
std::expected<std::string, ApiError> resolve_page_ref(const std::filesystem::path& vault_dir, std::string_view segment);
// The same with the page read on the way where it reads (a page that reads passes the
// page-path rules); none otherwise, and the caller loads it after its checks as it would have.
struct PageRef {
    std::string path;
    std::optional<pages::Page> page;
    // Where the page was read by its path in one call: its file's stamp before the read.
    std::optional<base::FileStamp> stamp;
};
std::expected<PageRef, ApiError> resolve_page_ref_read(const std::filesystem::path& vault_dir,
                                                       std::string_view segment);
// A GET or HEAD of `/api/pages/<segment>` (`path` as received, without query) whose segment
// names a path: the read of that one file, never the look through every page an id needs.
bool reads_one_page_by_path(std::string_view method, std::string_view path);

// The namespace limit as an ApiError body: 403 SCOPE_INSUFFICIENT with the same text.
std::optional<ApiError> check_namespace_api(const AuthInfo& who, std::string_view path, std::string_view folder);
// The same for a page: by its path, then by the folder its front matter names when it reads.
std::optional<ApiError> check_page_namespace(const std::filesystem::path& vault_dir, const AuthInfo& who,
                                             std::string_view path);

// None for a Secrets client; for a Notes client 403 SCOPE_INSUFFICIENT when the stored page is
// encrypted, holds a secret block, or cannot be read (so it cannot be shown to hold none).
std::optional<ApiError> refuse_notes_token_change(const std::filesystem::path& vault_dir, std::string_view page_path,
                                                  vault::ClientScope scope);

// page_reply with the page's "etag" header.
Response page_reply_with_etag(const pages::Page& page);

}  // namespace nuvrel::api
