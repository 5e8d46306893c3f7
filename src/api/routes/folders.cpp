/*
 * Answers the HTTP requests that list, create, rename and delete vault folders. A change is judged
 * by the guards first, then carried out by the pages layer, then followed up in the search index
 * where pages moved or went, in git where there is git state, and by a notice to the host. The
 * namespace guard judges a folder by its name, its place with links followed and the front matter
 * of the page files in it. The secrets guard reads listed pages and then files on disk, and
 * refuses when it cannot tell.
 */
#include "api/routes/folders.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "api/log_targets.hpp"
#include "api/routes/page_guards.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "history/git_state.hpp"
#include "pages/folder_ops.hpp"
#include "pages/listing.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/vault_files.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::api {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using vault::ClientScope;

Response bad_request(std::string message) {
    return api_error_response(ApiError{400, ApiErrorCode::BadRequest, std::move(message), std::nullopt});
}

ApiError holds_secrets() {
    return {403, ApiErrorCode::ScopeInsufficient, "Notes token cannot restructure a folder containing secrets",
            std::nullopt};
}

// The reason goes to the log in full, while the client gets a general sentence that does not tell
// which page or error stood in the way.
ApiError unverifiable(std::string_view folder, std::string_view why) {
    base::log::warn(kRoutesTarget, "[api] refusing Notes-token change of folder {}: {}", folder, why);
    return {403, ApiErrorCode::ScopeInsufficient,
            "cannot verify whether this folder contains secrets, so the change was refused", std::nullopt};
}

// The encrypted flag settles it alone; the body is searched for a secret block only when the flag
// is not set.
bool page_holds_secrets(const pages::PageMeta& meta, std::string_view body) {
    return meta.encrypted || pages::contains_secret_block(body);
}

// A page file the walk found, read where it lies: a file from the folder it was listed in, a link
// only where it leads to a file of the vault. None for a link to a folder.
std::optional<std::expected<std::string, std::string>> read_tree_page(const fs::path& vault_dir,
                                                                      const pages::TreeEntry& e) {
    base::FileHandle file;
    // O_NONBLOCK in both branches keeps the open from waiting when the name turns out to be a FIFO
    // with no writer.
    if (e.link) {
        auto reached = pages::reach_vault_entry(vault_dir, e.relative, O_RDONLY | O_NONBLOCK);
        if (!reached) return std::unexpected(reached.error().to_string());
        file = std::move(reached->opened);
        // The link was resolved, yet it may have brought no open file. No system call has failed
        // in that case, so errno is set here for the message built below; a failing fstat
        // overwrites it.
        errno = ENOENT;
    } else {
        // Opened relative to the folder descriptor of the walk, so a folder renamed meanwhile does
        // not lead elsewhere. O_NOFOLLOW makes the open fail if the file has been replaced by a
        // link since it was listed.
        file = base::FileHandle(
            ::openat(e.folder, std::string(e.name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    struct stat st {};
    if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0)
        return std::unexpected(base::IoError::from_errno(errno).to_string());
    // The outer optional is empty for a folder, which callers pass over; a read failure is the
    // inner error, which check_tree turns into a refusal.
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    auto bytes = base::read_to_end(file.fd());
    if (!bytes) return std::unexpected(bytes.error().to_string());
    return std::move(*bytes);
}

// The vault folder at `relative` opened as it is (no link), as the rename and the deletion open it;
// none where it is no folder.
base::FileHandle open_tree(const fs::path& vault_dir, std::string_view relative) {
    // O_PATH takes a descriptor for the place without opening it for reading; fstat works on such
    // a descriptor, which is how a file or a link is told from a folder.
    auto there = pages::reach_vault_entry(vault_dir, relative, O_PATH, false);
    struct stat st {};
    if (!there || there->opened.fd() < 0 || ::fstat(there->opened.fd(), &st) != 0 || !S_ISDIR(st.st_mode))
        return base::FileHandle();
    return std::move(there->opened);
}

// Every page file below the open folder `dir` (at `relative`), hidden and _media folders included,
// as the rename and the deletion reach them; a linked folder is not entered. Stops at the first
// refusal.
std::optional<ApiError> check_tree(const fs::path& vault_dir, int dir, const std::string& relative,
                                   std::string_view folder) {
    // Shared with the walk's callback: it is set by the first refusal, and the callback then
    // returns false to end the walk.
    std::optional<ApiError> no;
    const int failed = pages::walk_open_tree(dir, relative, [&](const pages::TreeEntry& e) {
        if (!pages::is_page_file_name(e.name)) return true;
        auto bytes = read_tree_page(vault_dir, e);
        if (!bytes) return true;
        // The order matters: the bytes must have been read before they are tested as UTF-8, and be
        // valid before they are parsed. Each step that fails refuses the change, because a page
        // that cannot be understood might hold a secret.
        if (!*bytes)
            no = unverifiable(folder, bytes->error());
        else if (!base::utf8::is_valid(**bytes))
            no = unverifiable(folder, "page file is not UTF-8");
        else if (auto parsed = pages::parse_page_text(**bytes); !parsed)
            no = unverifiable(folder, parsed.error().to_string());
        else if (page_holds_secrets(parsed->meta, parsed->body))
            no = holds_secrets();
        return !no;
    });
    // A walk that broke off with an errno value may have left pages unseen, so it counts as a
    // refusal too, unless a page has already given a more exact one.
    if (!no && failed != 0) no = unverifiable(folder, base::IoError::from_errno(failed).to_string());
    return no;
}

constexpr std::string_view kMemoryParents[] = {"ai", "ai/memory"};

// The parents are compared as whole names: "ai/memory" is refused here, while "ai/memory/x"
// matches neither entry and is left to check_namespace_access.
std::optional<TextError> foreign_by_name(const AuthInfo& who, std::string_view folder) {
    for (auto parent : kMemoryParents)
        if (folder == parent)
            return TextError{403, fmt::format("folder '{}' spans every namespace; this client is restricted", folder)};
    return check_namespace_access(who, "", folder);
}

// The folder's vault-relative place with links followed; none when it cannot be told or lies
// outside the vault or is the vault itself (the operation refuses those itself).
std::optional<std::string> real_place(const fs::path& vault_dir, std::string_view folder) {
    std::error_code ec;
    // The root is resolved as well, so that both paths compared below are free of links; a vault
    // that is itself reached through a link would otherwise seem to lie elsewhere.
    const fs::path root = fs::canonical(vault_dir, ec);
    if (ec) return std::nullopt;
    // The weak form accepts a path whose last parts do not exist yet, as with a folder about to be
    // created or the new name of a rename.
    const fs::path real = fs::weakly_canonical(vault_dir / fs::path(std::string(folder)), ec);
    if (ec) return std::nullopt;
    const fs::path rel = real.lexically_relative(root);
    // With the root at /v, /v/a/b gives "a/b", /v itself gives "." and /w gives "../w"; the last
    // two yield none. The whole first component is compared, so a folder called "..x" still counts
    // as inside.
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    return rel.generic_string();
}

// Page files below the open folder `dir` (at `relative`) as the rename and the deletion reach them
// (linked folders are not entered), judged by the folder their front matter names; a page that
// does not read is judged by its place alone, which the caller has judged.
std::optional<TextError> foreign_in_tree(const fs::path& vault_dir, int dir, const std::string& relative,
                                         const AuthInfo& who) {
    std::optional<TextError> no;
    (void)pages::walk_open_tree(dir, relative, [&](const pages::TreeEntry& e) {
        if (!pages::is_page_file_name(e.name)) return true;
        auto bytes = read_tree_page(vault_dir, e);
        if (!bytes || !*bytes || !base::utf8::is_valid(**bytes)) return true;
        // The answer is none for an allowed folder, which lets the walk go on; the first refusal
        // stops it.
        if (auto parsed = pages::parse_page_text(**bytes)) no = check_namespace_access(who, "", parsed->meta.folder);
        return !no;
    });
    return no;
}

// Carries a namespace refusal over to the JSON error form that rename and delete answer in; create
// sends the same TextError as plain text.
ApiError as_api_error(TextError no) {
    return {no.status, ApiErrorCode::ScopeInsufficient, std::move(no.message), std::nullopt};
}

}  // namespace

std::optional<TextError> refuse_foreign_namespace_folder(const fs::path& vault_dir, const AuthInfo& who,
                                                         std::string_view folder) {
    // An empty namespace list means the client is not restricted, so no disk access is spent on
    // it.
    if (who.namespaces.empty()) return std::nullopt;
    // The name as given comes first, as it costs no file access. The resolved place is judged
    // next, because a link with an allowed name may lead into another namespace.
    if (auto no = foreign_by_name(who, folder)) return no;
    const auto place = real_place(vault_dir, folder);
    if (!place) return std::nullopt;
    if (auto no = foreign_by_name(who, *place)) return no;
    // Opened by the resolved place and not by the given name: open_tree yields nothing for a link,
    // so a linked folder would go unread under its own name.
    const base::FileHandle dir = open_tree(vault_dir, *place);
    if (dir.fd() < 0) return std::nullopt;
    return foreign_in_tree(vault_dir, dir.fd(), *place, who);
}

std::optional<ApiError> refuse_notes_folder_change(const fs::path& vault_dir, std::string_view folder,
                                                   ClientScope scope) {
    // A client with the Secrets scope may change such folders, so the pages need not be read.
    if (scope == ClientScope::Secrets) return std::nullopt;
    // The slash keeps the prefix test to real subfolders: for "work" the prefix is "work/", which
    // takes in "work/a" but not "workshop".
    const std::string below = fmt::format("{}/", folder);
    for (const auto& e : pages::list_vault_pages(vault_dir)) {
        if (e.meta.folder != folder && !e.meta.folder.starts_with(below)) continue;
        // The listing gives the metadata, but a secret block can only be found in the content, so
        // each matching page is loaded. One that does not load is refused as unverifiable.
        auto page = pages::load_page(vault_dir, e.path);
        if (!page) return unverifiable(folder, page.error().to_string());
        if (page_holds_secrets(page->meta, page->content)) return holds_secrets();
    }
    // The operations act on the files on disk, whatever their front matter names.
    // Nothing there, or no folder, is nothing the operation could reach.
    const base::FileHandle dir = open_tree(vault_dir, folder);
    if (dir.fd() < 0) return std::nullopt;
    return check_tree(vault_dir, dir.fd(), std::string(folder), folder);
}

Response api_list_folders(const RouteInput& in) {
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Text)));
    auto names = pages::collect_folder_names(dir);
    if (!names) return page_failure(std::move(names).error(), ReplyForm::Text);
    // Names outside the caller's namespaces are left out without an error. The name is moved only
    // after it has been tested, as the move empties it.
    J out = J::array();
    for (auto& n : *names)
        if (!in.auth || namespace_allowed(*in.auth, "", n)) out.push_back(std::move(n));
    return json_reply(out);
}

Response api_create_folder(const RouteInput& in) {
    std::string name;
    NUVREL_ROUTE_CHECK(json_body(in.req, [&name](const base::json::Value& v) {
        base::json::ObjectReader r(v, "struct CreateFolderBody");
        r.required("name", name);
        return r.finish();
    }));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Text)));
    // The raw name is checked before it is turned into its checked form for the namespace guard,
    // and the guard comes before the directory is made.
    if (auto no = check_folder_path(name)) return text_error_response(std::move(*no));
    if (in.auth)
        if (auto no = refuse_foreign_namespace_folder(dir, *in.auth, pages::checked_folder_path(name)))
            return text_error_response(std::move(*no));
    auto created = pages::create_folder_dir(dir, name);
    if (!created) return page_failure(std::move(created).error(), ReplyForm::Text);
    // The git record is best effort: its result is dropped, and the folder counts as created
    // whether or not it could be written.
    if (auto git = in.ctx.host->git_state())
        (void)history::record_git_change(*git, fmt::format("Created folder: {}", *created));
    in.ctx.host->notify_pages_changed();
    J out;
    out["name"] = *created;
    return json_reply(out, 201);
}

// Both names pass the namespace guard, so a client can neither take pages out of a foreign
// namespace nor put its own into one. The secrets guard looks at the source alone, since that is
// the folder whose pages move. Git gets the checked names, while the reply repeats the names as
// the client sent them.
Response api_rename_folder(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "name"));
    std::string new_name;
    NUVREL_ROUTE_CHECK(json_body(in.req, [&new_name](const base::json::Value& v) {
        base::json::ObjectReader r(v, "struct RenameFolderBody");
        r.required("new_name", new_name);
        return r.finish();
    }));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Json)));
    const std::string folder = pages::checked_folder_path(segment);
    const std::string target = pages::checked_folder_path(new_name);
    for (const auto& f : {folder, target})
        if (auto no = refuse_foreign_namespace_folder(dir, *who, f)) return api_error_response(as_api_error(*no));
    if (auto no = refuse_notes_folder_change(dir, folder, who->scope)) return api_error_response(std::move(*no));
    for (const auto& f : {segment, new_name})
        if (auto no = check_folder_path(f)) return bad_request(std::move(no->message));
    // All refusals lie above this call; from here on files have moved, and what follows only
    // brings the index, git and the host up to date.
    auto renamed = pages::rename_folder_on_disk(dir, segment, new_name);
    if (!renamed) return page_failure(std::move(renamed).error(), ReplyForm::Json);
    // Search must answer the pages at their new paths, never the old ones.
    if (auto search = in.ctx.host->search_state()) {
        std::vector<pages::Page> moved;
        moved.reserve(renamed->size());
        for (auto& r : *renamed) moved.push_back(std::move(r.page));
        search::batch_index_pages(moved, *search);
    }
    if (auto git = in.ctx.host->git_state())
        (void)history::record_git_change(*git, fmt::format("Renamed folder: {} \u2192 {}", folder, target));
    in.ctx.host->notify_pages_changed();
    J out;
    out["old_name"] = segment;
    out["new_name"] = new_name;
    return json_reply(out);
}

// Deletes a folder after sending its pages to the trash or to another folder. The work may stop
// halfway, so what was done is collected apart from the result and followed up before a failure is
// answered.
Response api_delete_folder(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(segment, path_param(in, "name"));
    std::optional<std::string> action, move_to;
    QueryReader q(in.req);
    q.optional("action", action);
    q.optional("move_to", move_to);
    NUVREL_ROUTE_CHECK(q.finish());
    // Without move_to the pages go to the default folder.
    const std::string target = pages::checked_folder_path(move_to.value_or(std::string(pages::kDefaultFolder)));
    // Only the exact word "delete" sends pages to the trash; a missing action, or another word,
    // moves them.
    const bool trash = action.value_or("move") == "delete";
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(ReplyForm::Json)));
    if (auto no = check_folder_path(segment)) return bad_request(std::move(no->message));
    const std::string folder = pages::checked_folder_path(segment);
    if (auto no = refuse_foreign_namespace_folder(dir, *who, folder)) return api_error_response(as_api_error(*no));
    // The target matters only when pages are put there, so it is not judged for the trash.
    if (!trash)
        if (auto no = refuse_foreign_namespace_folder(dir, *who, target)) return api_error_response(as_api_error(*no));
    if (auto no = refuse_notes_folder_change(dir, folder, who->scope)) return api_error_response(std::move(*no));

    // The action travels as one string: with move_to=work it reads "move_pages:work".
    const std::string action_text = trash ? std::string("delete_pages") : "move_pages:" + target;
    // Filled by the call below as it goes along, so it can name finished pages even when the
    // result is an error.
    pages::FolderDeletion done;
    auto deleted =
        pages::delete_folder_pages(dir, segment, action_text, vault::read_config(dir).trash_retention_days, done);
    // Pages already trashed or moved are followed in the index whatever came after.
    if (auto search = in.ctx.host->search_state()) {
        for (const auto& id : done.trashed_ids) search::remove_from_search_index(id, *search);
        search::batch_index_pages(done.moved, *search);
    }
    // A failure that had already trashed or moved a page is still recorded and announced, because
    // the vault has changed; one that did nothing leaves neither trace.
    if (deleted || !done.trashed_ids.empty() || !done.moved.empty()) {
        if (auto git = in.ctx.host->git_state())
            (void)history::record_git_change(*git, fmt::format("Deleted folder: {}", folder));
        in.ctx.host->notify_pages_changed();
    }
    if (!deleted) return page_failure(std::move(deleted).error(), ReplyForm::Json);
    return empty_reply(204);
}

}  // namespace nuvrel::api
