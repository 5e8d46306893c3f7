/*
 * Holds the checks and follow-up steps that page routes run around a read or a write. Before a
 * write, a route resolves its segment to a page path, then tests the client's namespaces, the
 * Notes limits, the If-Match value and the content; each check returns an empty optional to let
 * the request go on, or the error to send. After a write, the reply_once functions queue the index
 * change, record the history and park the reply until the index writer or flusher reports back.
 * With no search state they do the remaining steps at once and return the reply directly.
 */
#include "api/routes/page_guards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "api/log_targets.hpp"
#include "api/signal_wait.hpp"
#include "base/expected.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "history/git_state.hpp"
#include "pages/detector.hpp"
#include "pages/listing.hpp"
#include "pages/page_json.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"

namespace nuvrel::api {
namespace {

using J = nlohmann::ordered_json;
constexpr std::string_view kIfMatchMessage = "If-Match header doesn't match current ETag — re-fetch and retry";
constexpr std::string_view kMemoryRoot = "ai/memory/";

}  // namespace

// Kinds without a case of their own, InvalidFrontmatter among them, end in the default and answer
// 500. A route that wants such an error to count as the client's fault must test the kind before
// it comes here.
ApiError api_error_from_page_error(pages::PageError error) {
    switch (error.kind()) {
        case pages::PageErrorKind::PageNotFound:
            return {404, ApiErrorCode::NotFound, error.to_string(), std::nullopt};
        case pages::PageErrorKind::VaultNotOpen:
            return {403, ApiErrorCode::VaultLocked, "Vault is locked — unlock the desktop app", std::nullopt};
        default:
            return {500, ApiErrorCode::InternalError, error.to_string(), std::nullopt};
    }
}

TextError page_error_to_api_error(pages::PageError error) {
    switch (error.kind()) {
        case pages::PageErrorKind::PageNotFound:
            return {404, error.to_string()};
        case pages::PageErrorKind::VaultNotOpen:
            return {403, error.to_string()};
        default:
            return {500, error.to_string()};
    }
}

Response page_failure(pages::PageError error, ReplyForm form) {
    if (form == ReplyForm::Text) return text_error_response(page_error_to_api_error(std::move(error)));
    return api_error_response(api_error_from_page_error(std::move(error)));
}

void update_search_index(ApiHost& host, const pages::Page& page) {
    if (auto search = host.search_state()) search::refresh_page_in_index(page, *search);
}

// The notice goes last, so whoever reacts to it comes after the index and history calls.
void notify_page_written(ApiHost& host, const pages::Page& page) {
    update_search_index(host, page);
    if (auto git = host.git_state()) (void)history::record_git_change(*git, page.meta.title);
    host.notify_pages_changed();
}

namespace {

// The files a write left unflushed, flushed here: 0 or the first failure.
int flush_now(const std::vector<base::UnflushedFile>& files) {
    // Stops at the first file that fails and returns its errno; the files after it are not tried.
    for (const auto& f : files)
        if (const int e = base::flush_unflushed_file(f)) return e;
    return 0;
}

// `queue` hands the index its change with the `done` given; until that runs (on the writer thread,
// or the flusher's) the request waits on its connection, not on a thread of the pool. The history change is
// recorded at once (its commit comes after a quiet time anyway); once the index has the change,
// the pages-changed notice and `reply`, or the failure of a flush, on the connection's strand.
template <class Queue>
Response park_until_applied(const std::shared_ptr<ApiHost>& host, std::string_view title, Response reply,
                            ReplyForm form, Queue&& queue) {
    // Shared by the callback, which may run on another thread, and the parked wait, which reads it
    // later. Both hold it by shared_ptr, because this function has returned by the time the reply
    // is built.
    struct Outcome {
        std::atomic<bool> applied{false};
        std::atomic<int> flush_error{0};
    };
    auto signal = std::make_shared<browser::WakeSignal>();
    auto outcome = std::make_shared<Outcome>();
    queue([signal, outcome](int flush_error) {
        // The error is stored before the applied mark, so a reader that sees applied as true also
        // sees the error that belongs to it. Swapping the two could let a failed flush go out as a
        // success.
        outcome->flush_error.store(flush_error);
        outcome->applied.store(true);
        signal->notify();
    });
    // The title is only a view of the caller's string, so it is used here and not captured by the
    // wait, which outlives that string.
    if (auto git = host->git_state()) (void)history::record_git_change(*git, title);
    Response parked;
    parked.wait = std::make_shared<SignalWait>(SignalWait{
        signal,
        [] { return std::chrono::steady_clock::now(); },
        std::chrono::steady_clock::now() + std::chrono::minutes(5),
        [outcome] { return outcome->applied.load(); },
        [host, outcome, form, reply = std::move(reply)](bool) mutable {
            // The notice goes out even when the flush failed, since the page has been written by
            // then and listeners must look again.
            host->notify_pages_changed();
            if (const int e = outcome->flush_error.load())
                return page_failure(pages::PageError::io(base::IoError::from_errno(e)), form);
            return std::move(reply);
        },
        true,
        {},
    });
    return parked;
}

}  // namespace

Response reply_once_indexed(const std::shared_ptr<ApiHost>& host, const pages::Page& page, Response reply,
                            IndexedReply how) {
    // The title is taken into a string of its own first, because both ways below need it for the
    // history.
    std::string title = how.change_title ? std::move(*how.change_title) : page.meta.title;
    auto search = host->search_state();
    if (!search) {
        // Without an index there is no writer thread to flush the files, so it happens on this
        // thread. The result is looked at only after the history and the notice, which are due for
        // the written page either way.
        const int failed = flush_now(how.unflushed);
        if (auto git = host->git_state()) (void)history::record_git_change(*git, title);
        host->notify_pages_changed();
        if (failed) return page_failure(pages::PageError::io(base::IoError::from_errno(failed)), how.form);
        return reply;
    }
    // The writer thread commits this page with the others queued meanwhile.
    return park_until_applied(host, title, std::move(reply), how.form, [&](auto done) {
        search::queue_page_for_index(page, *search, std::move(done), std::move(how.unflushed));
    });
}

Response reply_once_indexed(const std::shared_ptr<ApiHost>& host, std::span<const pages::Page> written,
                            std::string title, Response reply) {
    auto search = host->search_state();
    // An empty span must turn off here, since back() below needs at least one page. Passing no
    // page id makes reply_once_removed record the history, send the notice and return the reply
    // without waiting.
    if (!search || written.empty()) return reply_once_removed(host, std::nullopt, std::move(title), std::move(reply));
    return park_until_applied(host, title, std::move(reply), ReplyForm::Text, [&](auto done) {
        // The writer takes them in order: the last one's commit is every one's.
        for (std::size_t i = 0; i + 1 < written.size(); ++i) search::queue_page_for_index(written[i], *search, {});
        // Only the last page carries the callback. With three pages, the first two are queued with
        // an empty one and the third wakes the request.
        search::queue_page_for_index(written.back(), *search, std::move(done));
    });
}

Response reply_once_removed(const std::shared_ptr<ApiHost>& host, std::optional<std::string> page_id, std::string title,
                            Response reply) {
    auto search = host->search_state();
    // Having no id counts the same as having no index: nothing will call back, so parking would
    // wait for a signal that never comes.
    if (!search || !page_id) {
        if (auto git = host->git_state()) (void)history::record_git_change(*git, title);
        host->notify_pages_changed();
        return reply;
    }
    // The lambda may capture page_id by reference because park_until_applied calls it before
    // returning.
    return park_until_applied(host, title, std::move(reply), ReplyForm::Text,
                              [&](auto done) { search::queue_removal_from_index(*page_id, *search, std::move(done)); });
}

std::optional<base::json::JsonError> check_secret_field_name(const base::json::Member& field) {
    if (pages::is_secret_field_name(field.key)) return std::nullopt;
    return base::json::JsonError{
        fmt::format("invalid value: {}, expected a field name of ASCII letters, digits, spaces, hyphens, full stops "
                    "and underscores",
                    base::json::describe(base::json::Found{base::json::Kind::String, field.key})),
        field.key_end};
}

std::optional<TextError> refuse_secret_like_content(std::string_view content) {
    const auto findings = pages::scan_plaintext_secrets(content);
    if (findings.empty()) return std::nullopt;
    std::string joined;
    for (const auto& f : findings) {
        if (!joined.empty()) joined += ", ";
        joined += fmt::format("line {}: {}", f.line, f.kind);
    }
    return TextError{422, fmt::format("Refused: the content contains what looks like a secret outside a :::secret "
                                      "block ({}). Move the value into a :::secret[Label] block, or store it with "
                                      "store_secret, so it is encrypted at rest.",
                                      joined)};
}

std::string page_etag(const pages::Page& page) {
    return pages::page_etag(page.meta);
}

std::optional<ApiError> check_if_match(const pages::Page& page, const std::optional<std::string>& if_match) {
    if (!if_match) return std::nullopt;
    const std::string etag = page_etag(page);
    // A header that is not visible ASCII is a value nobody could have been given, never "no header".
    if (is_visible_ascii(*if_match) && pages::etag_names(page.meta, *if_match)) return std::nullopt;
    // The current ETag goes along so that the client can tell which version it has to fetch before
    // trying again.
    J details;
    details["current_etag"] = etag;
    return ApiError{412, ApiErrorCode::PreconditionFailed, std::string(kIfMatchMessage), base::json::compact(details)};
}

// The caller passes its read result unopened, because a failed read is an answer too. A missing
// page with If-Match means the client refers to a version that is not there, so creating the page
// would be wrong; there is no current ETag to report in that case.
std::optional<ApiError> check_memory_if_match(pages::PageResult<pages::Page> read,
                                              const std::optional<std::string>& if_match) {
    if (read) return check_if_match(*read, if_match);
    if (read.error().kind() == pages::PageErrorKind::PageNotFound) {
        if (!if_match) return std::nullopt;
        return ApiError{412, ApiErrorCode::PreconditionFailed, std::string(kIfMatchMessage), std::nullopt};
    }
    return api_error_from_page_error(std::move(read).error());
}

std::optional<std::string> memory_namespace_of(std::string_view p) {
    if (!p.starts_with(kMemoryRoot)) return std::nullopt;
    p.remove_prefix(kMemoryRoot.size());
    // Without a further slash, find gives npos and the whole rest is the name. So
    // "ai/memory/bot/notes" and "ai/memory/bot" both give "bot", while "ai/memory/" leaves an
    // empty name and gives none.
    auto ns = p.substr(0, p.find('/'));
    if (ns.empty()) return std::nullopt;
    return std::string(ns);
}

// An empty list means the client has no limit, not that it may reach nothing. Names are compared
// whole, so permission for "bot" does not cover "bot2".
std::optional<TextError> check_memory_namespace(const AuthInfo& who, std::string_view ns) {
    if (who.namespaces.empty()) return std::nullopt;
    if (std::find(who.namespaces.begin(), who.namespaces.end(), ns) != who.namespaces.end()) return std::nullopt;
    return TextError{403, fmt::format("client '{}' is not allowed memory namespace '{}'", who.client_name, ns)};
}

std::optional<TextError> check_namespace_access(const AuthInfo& who, std::string_view path, std::string_view folder) {
    if (who.namespaces.empty()) return std::nullopt;
    // A page file directly in ai/memory/<ns> has that namespace by its path; so has a folder.
    std::optional<std::string> by_path;
    // The file name is cut off first, so that it is not taken for a namespace:
    // "ai/memory/bot/a.md" is judged as "ai/memory/bot", but "ai/memory/a.md" becomes "ai/memory",
    // which lacks the root's final slash and has no namespace.
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
        by_path = memory_namespace_of(path.substr(0, slash));
    // Path and folder are judged separately and either can refuse, so a page lying in an allowed
    // namespace is still refused if its folder names a forbidden one.
    for (const auto& ns : {by_path, memory_namespace_of(folder)})
        if (ns)
            if (auto no = check_memory_namespace(who, *ns)) return no;
    return std::nullopt;
}

bool namespace_allowed(const AuthInfo& who, std::string_view path, std::string_view folder) {
    return !check_namespace_access(who, path, folder);
}

std::optional<TextError> check_folder_path(std::string_view folder) {
    std::size_t start = 0;
    for (;;) {
        auto end = folder.find('/', start);
        // For "a/.b" the pieces are "a" and ".b", and the second is refused. A piece of ".."
        // starts with a dot too, so climbing out of the folder is refused by the same test.
        auto piece = folder.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.starts_with('.')) return TextError{400, "folder path cannot contain hidden (dot) segments"};
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

Response page_reply(const pages::Page& page) {
    std::string out;
    // A size guess to spare regrowth: content of 1000 bytes, a title of 20 and a path of 30
    // reserve 1434. Escaping may need more, and the string then grows as usual.
    out.reserve(page.content.size() + page.meta.title.size() + page.path.size() + 384);
    pages::append_page_json(out, page);
    return json_text_reply(std::move(out));
}

namespace {

bool names_a_path(std::string_view segment) {
    return segment.find_first_of("/.") != std::string_view::npos;
}

// Finding an id takes a listing of the vault. An entry that matches but does not load ends the
// search, and the client gets the same 404 as for an unknown id.
std::expected<PageRef, ApiError> page_of_id(const std::filesystem::path& vault_dir, std::string_view segment) {
    for (const auto& e : pages::list_vault_pages(vault_dir)) {
        if (e.meta.id != segment) continue;
        if (auto page = pages::load_page(vault_dir, e.path)) return PageRef{e.path, std::move(*page), std::nullopt};
        break;
    }
    return std::unexpected(
        ApiError{404, ApiErrorCode::NotFound, fmt::format("Page not found: {}", segment), std::nullopt});
}

}  // namespace

std::expected<std::string, ApiError> resolve_page_ref(const std::filesystem::path& vault_dir,
                                                      std::string_view segment) {
    if (names_a_path(segment)) {
        // A path reaches nothing a page read could not: no dot folder, no file but a page.
        NUVREL_CHECK_MAP(pages::resolve_page_path(vault_dir, segment), api_error_from_page_error);
        // The path goes back as the client sent it; the resolve call above serves only as a test.
        return std::string(segment);
    }
    auto ref = page_of_id(vault_dir, segment);
    NUVREL_CHECK(ref);
    return std::move(ref->path);
}

std::expected<PageRef, ApiError> resolve_page_ref_read(const std::filesystem::path& vault_dir,
                                                       std::string_view segment) {
    if (!names_a_path(segment)) return page_of_id(vault_dir, segment);
    std::optional<base::FileStamp> stamp;
    if (auto page = pages::load_page(vault_dir, segment, stamp))
        return PageRef{std::string(segment), std::move(*page), stamp};
    // The read failed, so the path rules decide: a path that breaks them is an error now, while
    // one that passes goes back without a page, and the load error shows up when the caller loads
    // it after its own checks.
    NUVREL_CHECK_MAP(pages::resolve_page_path(vault_dir, segment), api_error_from_page_error);
    return PageRef{std::string(segment), std::nullopt, std::nullopt};
}

bool reads_one_page_by_path(std::string_view method, std::string_view path) {
    constexpr std::string_view kPages = "/api/pages/";
    if ((method != "GET" && method != "HEAD") || !path.starts_with(kPages)) return false;
    const std::string_view segment = path.substr(kPages.size());
    // The raw segment must hold no slash, but the decoded one may: "/api/pages/notes%2Fa.md" is a
    // read by path, "/api/pages/notes/a.md" is not, and "/api/pages/abc" is an id.
    return !segment.empty() && segment.find('/') == std::string_view::npos && names_a_path(percent_decode(segment));
}

std::optional<ApiError> check_namespace_api(const AuthInfo& who, std::string_view path, std::string_view folder) {
    auto no = check_namespace_access(who, path, folder);
    if (!no) return std::nullopt;
    return ApiError{no->status, ApiErrorCode::ScopeInsufficient, std::move(no->message), std::nullopt};
}

std::optional<ApiError> check_page_namespace(const std::filesystem::path& vault_dir, const AuthInfo& who,
                                             std::string_view path) {
    if (who.namespaces.empty()) return std::nullopt;
    // The path is judged before the page is read, so a refusal by path costs no load. The front
    // matter's folder needs the load and comes second.
    if (auto no = check_namespace_api(who, path, "")) return no;
    // An unreadable page fails in the operation itself, with its own error.
    if (auto page = pages::load_page(vault_dir, path)) return check_namespace_api(who, path, page->meta.folder);
    return std::nullopt;
}

std::optional<ApiError> refuse_notes_token_change(const std::filesystem::path& vault_dir, std::string_view page_path,
                                                  vault::ClientScope scope) {
    if (scope == vault::ClientScope::Secrets) return std::nullopt;
    auto page = pages::load_page(vault_dir, page_path);
    // Unlike check_page_namespace, which lets an unreadable page pass, this refuses it: without
    // the content nobody can tell whether secrets would be changed.
    if (!page) {
        base::log::warn(kRoutesTarget, "[api] refusing Notes-token mutation of unreadable page {}: {}", page_path,
                        page.error().to_string());
        return ApiError{403, ApiErrorCode::ScopeInsufficient,
                        "cannot verify whether this page contains secrets, so the change was refused", std::nullopt};
    }
    // Two separate tests, as a page encrypted as a whole need not show a secret block in its
    // stored content.
    if (page->meta.encrypted || pages::contains_secret_block(page->content))
        return ApiError{403, ApiErrorCode::ScopeInsufficient, "Notes token cannot modify a page containing secrets",
                        std::nullopt};
    return std::nullopt;
}

// The tag is computed from the page passed in, so after a change callers must hand over the page
// the write returned, or the client's next If-Match would name an old version.
Response page_reply_with_etag(const pages::Page& page) {
    Response r = page_reply(page);
    r.headers.emplace_back("etag", page_etag(page));
    return r;
}

}  // namespace nuvrel::api
